#!/usr/bin/env bash
# kxt ssh against the stand-in platform whose connection information names one
# gateway hop: the wrapper's ssh runs "kxt proxycommand", whose bridge reaches
# the stand-in gateway (pinned TLS) and through it a loopback sshd. The same
# path also carries OpenSSH's scp and sftp through the printed ssh-config
# block, the proxy command given to PuTTY, and a connection whose session had
# expired.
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
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"; }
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
printf 'ListenAddress 127.0.0.1\nHostKey %s\nPidFile none\nAuthorizedKeysFile %s\nStrictModes no\nPermitRootLogin yes\nUsePAM no\nSubsystem sftp internal-sftp\n' "$tmp/hostkey" "$tmp/authorized_keys" > "$tmp/sshd_config"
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
# in_home <command...>: runs it with the account's default key in a private
# home, bounded so that a hang fails the check instead of the whole run.
in_home() {
  timeout -k 10 180 unshare -m bash -c 'mount -t tmpfs none "$0" && mkdir -m 700 "$0/.ssh" && cp "$1" "$0/.ssh/id_ed25519" &&
    cp "$1.pub" "$0/.ssh/id_ed25519.pub" && shift && exec "$@"' "$home" "$tmp/id" "$@"
}
in_home "$KXT" ssh web1 --command 'echo ok' >"$tmp/ssh.out" 2>"$tmp/ssh.err" </dev/null
rc=$?

check "kxt ssh through the gateway hop: exit 0" test $rc -eq 0
check "kxt ssh through the gateway hop: echo ok" test "$(cat "$tmp/ssh.out")" == ok
check "the gateway's banner is shown" grep -qx "gateway says hello" "$tmp/ssh.err"
check "one SSH stream with the platform's hops" test "$(jq -s '[.[] | select(.method == "/gateway.SSH/Stream" and .init.req == "enc-hops" and .init.connectionType == 0)] | length' "$tmp/gw.jsonl")" -eq 1
check "TLS 1.3 with the user's client certificate" test "$(jq -rs '[.[] | select(.event == "tls")][0] | .version + " " + .client_subject' "$tmp/gw.jsonl")" == "TLSv1.3 CN=user@team"

in_home "$KXT" ssh web1 --command 'echo ok; exit 7' >"$tmp/ssh7.out" 2>"$tmp/ssh7.err" </dev/null
check "kxt ssh: the remote command's exit status 7 becomes kxt's" test "$?|$(cat "$tmp/ssh7.out")" == "7|ok"

# ---- OpenSSH's scp and sftp through the printed ssh-config block
"$KXT" ssh-config >"$tmp/ssh_config" 2>"$tmp/ssh-config.err"
head -c 10M /dev/urandom >"$tmp/big"
want=$(sha256sum <"$tmp/big")
same() { for f; do [[ -f $f && $(sha256sum <"$f") == "$want" ]] || return 1; done; }
# (scp -O: the scp protocol itself; sftp below covers SFTP)
in_home scp -O -q -B -F "$tmp/ssh_config" "$tmp/big" "web1:$tmp/scp.up" >"$tmp/scp.log" 2>&1 </dev/null
check "scp through the block: 10 MiB up, same sha256" same "$tmp/scp.up"
in_home scp -O -q -B -F "$tmp/ssh_config" "web1:$tmp/big" "$tmp/scp.down" >>"$tmp/scp.log" 2>&1 </dev/null
check "scp through the block: 10 MiB down, same sha256" same "$tmp/scp.down"
printf 'put %s %s\nget %s %s\n' "$tmp/big" "$tmp/sftp.up" "$tmp/big" "$tmp/sftp.down" >"$tmp/batch"
in_home sftp -q -F "$tmp/ssh_config" -b "$tmp/batch" web1 >"$tmp/sftp.log" 2>&1 </dev/null
check "sftp -b through the block: exit 0" test $? -eq 0
check "sftp -b through the block: 10 MiB up and down, same sha256" same "$tmp/sftp.up" "$tmp/sftp.down"

# ---- the line given to PuTTY, replayed with OpenSSH: its proxy command and pinned key reach sshd
mkdir -p "$tmp/pf/PuTTY"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\n' "$tmp/putty.args" >"$tmp/pf/PuTTY/putty.exe"
chmod +x "$tmp/pf/PuTTY/putty.exe"
ProgramFiles=$tmp/pf "$KXT" putty web1 >"$tmp/putty.out" 2>"$tmp/putty.err" </dev/null
mapfile -t pa <"$tmp/putty.args"
# -ssh -l <user> -hostkey <key> -proxycmd <line> <target>
echo "web1 ${pa[4]:-}" >"$tmp/putty_known_hosts"
in_home ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o GlobalKnownHostsFile=/dev/null \
  -o UserKnownHostsFile="$tmp/putty_known_hosts" -o ProxyCommand="${pa[6]:-}" -l "${pa[2]:-}" "${pa[7]:-}" 'echo ok' \
  >"$tmp/replay.out" 2>"$tmp/replay.err" </dev/null
check "the PuTTY line replayed: echo ok through the bridge" test "$?|$(cat "$tmp/replay.out")" == "0|ok"

# ---- an expired session: kxt ssh logs in through the browser first, then connects
logins() { cat "$BROWSER_LOG" 2>/dev/null | grep -c '/approve/'; }
before=$(logins)
jq '.teams[0].client_token_expires = "2020-01-01T00:00:00Z"' "$data/state.json" >"$tmp/s" && cat "$tmp/s" >"$data/state.json"
in_home "$KXT" ssh web1 --command 'echo ok' >"$tmp/exp.out" 2>"$tmp/exp.err" </dev/null
check "expired session: connected" test "$?|$(cat "$tmp/exp.out")" == "0|ok"
check "expired session: one browser login first" test "$(logins)" -eq $((before + 1))
[[ $failed -eq 0 ]] || { tail -20 "$tmp/ssh.err"; cat "$tmp/gw.jsonl"; tail -n 5 "$tmp"/{scp.log,sftp.log,replay.err,exp.err}; }
echo "passed $passed, failed $failed"
exit $((failed > 0))
