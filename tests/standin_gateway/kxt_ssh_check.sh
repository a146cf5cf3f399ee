#!/usr/bin/env bash
# kxt ssh against the stand-in platform whose connection information names one
# gateway hop: the wrapper's ssh runs "kxt proxycommand", whose bridge reaches
# the stand-in gateway (pinned TLS) and through it a loopback sshd.
#   kxt_ssh_check.sh <kxt> <kxt-standin> <kxt-standin-gateway>
set -uo pipefail
KXT=$1 STANDIN=$2 GW=$3
W=$(cd "$(dirname "$0")/../.." && pwd)
[[ -x /usr/sbin/sshd ]] || { echo "sshd not installed; skipped"; exit 0; }
# The bridge's client reaches sshd with the account's default key, given to it
# in a private mount namespace (root only).
[[ $(id -u) -eq 0 ]] && unshare -m true 2>/dev/null || { echo "needs root and mount namespaces; skipped"; exit 0; }
tmp=$(mktemp -d /tmp/kxt-gwssh-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
source $W/tests/agent/testlib.sh
export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
isolate_from_host
unset KXT_KEYRING KXT_TEAM KXT_INSTANCE KXT_ACCOUNT KXT_NO_BROWSER KXT_AUTH_SOCK KXT_PROFILE_FILE SSH_AUTH_SOCK
data=$LOCALAPPDATA/kxt
mkdir -p "$LOCALAPPDATA" && mkdir -m 700 "$data"
printf 'section "network" {\n  tls_use_bundled_cas = false\n}\n' >"$data/kxt.conf"
# target sshd
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$tmp/id"; ssh-keygen -q -t ed25519 -N "" -f "$tmp/hostkey"
cp "$tmp/id.pub" "$tmp/authorized_keys"; mkdir -p /run/sshd
printf 'ListenAddress 127.0.0.1\nHostKey %s\nPidFile none\nAuthorizedKeysFile %s\nStrictModes no\nPermitRootLogin yes\nUsePAM no\n' "$tmp/hostkey" "$tmp/authorized_keys" > "$tmp/sshd_config"
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" -p "$port" 2>"$tmp/sshd.log" & pids+=($!)
# gateway
$W/tests/standin_gateway/mkpki.sh "$tmp/pki"
printf '{"cert":"%s","key":"%s","client_ca":"%s","ssh_targets":{"enc-hops":"127.0.0.1:%s"},"banners":["gateway says hello\\n"]}' \
  "$tmp/pki/gw.pem" "$tmp/pki/gw.key" "$tmp/pki/ca.pem" "$port" > "$tmp/gw.json"
"$GW" --scenario "$tmp/gw.json" --request-log "$tmp/gw.jsonl" --ready-file "$tmp/gw.ready" >/dev/null & pids+=($!)
wait_for 20 test -s "$tmp/gw.ready"
gwaddr=$(jq -r .address "$tmp/gw.ready")
# platform scenario with the gateway hop
jq -n --arg gw "$gwaddr" --rawfile pin "$tmp/pki/gw.pem" --rawfile cert "$tmp/pki/client.pem" --rawfile key "$tmp/pki/client.key" \
  '{connection_info: {hops: [{type: "gateway", hop_details: {address: $gw, credential_key: "gw-cred", host_certificates: [$pin],
     client_trust_forward: {target: "", user: ""}, insecure_forward_agent_enabled: false, encrypted_hops: "enc-hops", mode: "ssh"}}],
   credentials: {"gw-cred": {type: "broker", not_valid_after: "2030-01-01T00:00:00Z", not_valid_before: "2020-01-01T00:00:00Z",
     details: {type: "broker", public_key: "", private_key: $key, certificate: $cert}}},
   metadata: {user_name: "alice", team_name: "team"}}}' > "$tmp/ci.json"
jq -s '.[0] * .[1] * .[2]' $W/tests/kxt/scenario.json $W/tests/kxt/connect_scenario.json "$tmp/ci.json" > "$tmp/scenario.json"
"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 & pids+=($!)
wait_for 20 test -s "$tmp/ready"
url=$(jq -r .url "$tmp/ready")
export STANDIN_URL=$url STANDIN_ADMIN=$(jq -r .admin_token "$tmp/ready") BROWSER_LOG=$tmp/browser.log
mkdir -p "$tmp/bin"
cat >"$tmp/bin/xdg-open" <<'SH'
#!/usr/bin/env bash
echo "$1" >>"$BROWSER_LOG"
case "$1" in
  */enroll/*) curl -s --cacert "$SSL_CERT_FILE" -o /dev/null -H "Authorization: Bearer $STANDIN_ADMIN" -d "{\"id\":\"${1##*/enroll/}\"}" "$STANDIN_URL/_admin/complete_enrollment" ;;
  *) curl -s --cacert "$SSL_CERT_FILE" -o /dev/null "$1" ;;
esac
SH
chmod +x "$tmp/bin/xdg-open"; export PATH=$tmp/bin:$PATH
"$KXT" enroll --url "$url" >"$tmp/enroll.out" 2>&1 || { echo "enroll failed"; cat "$tmp/enroll.out"; }
"$KXT" login >"$tmp/login.out" 2>&1 || { echo "login failed"; cat "$tmp/login.out"; }
home=$(getent passwd "$(id -un)" | cut -d: -f6)
unshare -m bash -c "mount -t tmpfs none '$home' && mkdir -m 700 '$home/.ssh' && cp '$tmp/id' '$home/.ssh/id_ed25519' && cp '$tmp/id.pub' '$home/.ssh/id_ed25519.pub' && \
  exec '$KXT' ssh web1 --command 'echo ok'" >"$tmp/ssh.out" 2>"$tmp/ssh.err" </dev/null
rc=$?

check "kxt ssh through the gateway hop: exit 0" test $rc -eq 0
check "kxt ssh through the gateway hop: echo ok" test "$(cat "$tmp/ssh.out")" == ok
check "the gateway's banner is shown" grep -qx "gateway says hello" "$tmp/ssh.err"
check "one SSH stream with the platform's hops" test "$(jq -s '[.[] | select(.method == "/gateway.SSH/Stream" and .init.req == "enc-hops" and .init.connectionType == 0)] | length' "$tmp/gw.jsonl")" -eq 1
check "TLS 1.3 with the user's client certificate" test "$(jq -rs '[.[] | select(.event == "tls")][0] | .version + " " + .client_subject' "$tmp/gw.jsonl")" == "TLSv1.3 CN=user@team"
[[ $failed -eq 0 ]] || { tail -20 "$tmp/ssh.err"; cat "$tmp/gw.jsonl"; }
echo "passed $passed, failed $failed"
exit $((failed > 0))
