#!/usr/bin/env bash
# Disconnected mode end to end: a team enrolled with an offline credential
# reaches a loopback sshd through the stand-in gateway's disconnected-mode
# stream, with the platform out of the path.
#   kxt dm ssh: OpenSSH runs "kxt dm proxycommand", whose bridge opens the
#     stream with the offline credential; the first connection pins the
#     gateway's certificate (warning and fingerprint), the second is silent.
#   kxt dev dm connect: a client certificate minted from a test CA made by
#     kxt dev create-cert, an SSH session over the stream, then closed.
#   kxt_dm_check.sh <kxt> <kxt-standin> <kxt-standin-gateway>
set -uo pipefail
KXT=$(realpath "$1") STANDIN=$2 GW=$3
W=$(cd "$(dirname "$0")/../.." && pwd)
[[ -x /usr/sbin/sshd ]] || { echo "sshd not installed; skipped"; exit 0; }
# The internal SSH client finds the account's default key and known_hosts in
# the account's home: a tmpfs over it in a private mount namespace (root only).
[[ $(id -u) -eq 0 ]] && unshare -m true 2>/dev/null || { echo "needs root and mount namespaces; skipped"; exit 0; }
tmp=$(mktemp -d /tmp/kxt-dm-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"
}
trap cleanup EXIT
source $W/tests/agent/testlib.sh
export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
isolate_from_host
unset KXT_KEYRING KXT_TEAM KXT_INSTANCE KXT_ACCOUNT KXT_NO_BROWSER KXT_AUTH_SOCK KXT_PROFILE_FILE SSH_AUTH_SOCK
data=$LOCALAPPDATA/kxt
mkdir -p "$LOCALAPPDATA" && mkdir -m 700 "$data"
printf 'section "network" {\n  tls_use_bundled_cas = false\n}\nsection "beta" {\n  disconnected_mode = true\n}\n' >"$data/kxt.conf"
group=5f0c1d2e-3b4a-4c5d-8e6f-708192a3b4c5

# target sshd
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$tmp/id"; ssh-keygen -q -t ed25519 -N '' -f "$tmp/hostkey"
cp "$tmp/id.pub" "$tmp/authorized_keys"; mkdir -p /run/sshd
printf 'ListenAddress 127.0.0.1\nHostKey %s\nPidFile none\nAuthorizedKeysFile %s\nStrictModes no\nPermitRootLogin yes\nUsePAM no\n' \
  "$tmp/hostkey" "$tmp/authorized_keys" >"$tmp/sshd_config"
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" -p "$port" 2>"$tmp/sshd.log" & pids+=($!)
wait_for 30 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" || { echo "sshd did not start"; cat "$tmp/sshd.log"; exit 1; }

# The offline group's CA (a test CA of kxt's own) and the team's offline credential from it.
"$KXT" dev create-cert --output "$tmp/dmca" >"$tmp/createcert.out" 2>&1 || { echo "dev create-cert failed"; cat "$tmp/createcert.out"; }
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/dm.key" -out "$tmp/dm.csr" \
  -subj "/CN=alice offline" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=clientAuth\n' >"$tmp/dm.ext"
openssl x509 -req -in "$tmp/dm.csr" -CA "$tmp/dmca.pem" -CAkey "$tmp/dmca.key" -set_serial 7 -days 2 \
  -extfile "$tmp/dm.ext" -out "$tmp/dm.pem" 2>/dev/null

# gateway
$W/tests/standin_gateway/mkpki.sh "$tmp/pki"
jq -n --arg cert "$tmp/pki/gw.pem" --arg key "$tmp/pki/gw.key" --arg ca "$tmp/dmca.pem" --arg g "$group" \
  --arg target "127.0.0.1:$port" --arg hk "$tmp/hostkey.pub" \
  '{cert: $cert, key: $key, client_ca: $ca, min_tls: "1.3",
    offline_groups: {($g): {target: $target, hostname: "web1", host_key: $hk}}}' >"$tmp/gw.json"
"$GW" --scenario "$tmp/gw.json" --request-log "$tmp/gw.jsonl" --ready-file "$tmp/gw.ready" >"$tmp/gw.out" 2>&1 & pids+=($!)
wait_for 30 test -s "$tmp/gw.ready" || { echo "stand-in gateway did not start"; cat "$tmp/gw.out"; exit 1; }
gwaddr=$(jq -r .address "$tmp/gw.ready")

# platform: the enrollment's token carries the offline credential
jq -n --arg g "$group" --rawfile cert "$tmp/dm.pem" --rawfile key "$tmp/dm.key" \
  '{dm_credentials: [{group_id: $g, group_name: "offline", certificate: $cert, private_key: $key, fingerprint: "fp",
     not_valid_before: "2026-01-01T00:00:00Z", not_valid_after: "2036-01-01T00:00:00Z"}]}' >"$tmp/dm.json"
jq -s '.[0] * .[1]' $W/tests/kxt/scenario.json "$tmp/dm.json" >"$tmp/scenario.json"
"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" --ready-file "$tmp/ready" \
  >"$tmp/standin.out" 2>&1 & pids+=($!)
wait_for 30 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
export STANDIN_URL=$url STANDIN_ADMIN=$(jq -r .admin_token "$tmp/ready")
mkdir -p "$tmp/bin"
cat >"$tmp/bin/xdg-open" <<'SH'
#!/usr/bin/env bash
case "$1" in
  */enroll/*) curl -s --cacert "$SSL_CERT_FILE" -o /dev/null -H "Authorization: Bearer $STANDIN_ADMIN" -d "{\"id\":\"${1##*/enroll/}\"}" "$STANDIN_URL/_admin/complete_enrollment" ;;
  *) curl -s --cacert "$SSL_CERT_FILE" -o /dev/null "$1" ;;
esac
SH
chmod +x "$tmp/bin/xdg-open"; export PATH=$tmp/bin:$PATH
"$KXT" enroll --url "$url" >"$tmp/enroll.out" 2>&1 || { echo "enroll failed"; cat "$tmp/enroll.out"; }
"$KXT" dm list-groups >"$tmp/groups.out" 2>&1
check "the enrollment stored the offline credential" grep -q "$group" "$tmp/groups.out"
# dev dm connect mints the client certificate before it looks at its arguments.
for args in "" "web1 web2"; do
  "$KXT" dev dm connect --gateway "$gwaddr" --group $group --gwTrust "$tmp/dmca.pem" --gwTrustKey "$tmp/dmca.key" $args \
    >"$tmp/args.out" 2>&1
  n=$(wc -w <<<"$args")
  check "dev dm connect with $n arguments" grep -qxF "error: Expected 1 arg (destination), got $n" "$tmp/args.out"
done
"$KXT" dev dm connect --gateway "$gwaddr" --group $group --gwTrust "$tmp/nosuch.pem" --gwTrustKey "$tmp/dmca.key" \
  >"$tmp/args.out" 2>&1
check "dev dm connect: an unreadable gwTrust comes first" grep -q "^error: Error reading $tmp/nosuch.pem: " "$tmp/args.out"
# The platform is out of the path from here on.
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null; unset 'pids[-1]'

# Every client run in one namespace whose home holds the key and the target's host key.
home=$(getent passwd "$(id -un)" | cut -d: -f6)
cat >"$tmp/runs.sh" <<SH
mount -t tmpfs none '$home' && mkdir -m 700 '$home/.ssh' || exit 99
cp '$tmp/id' '$home/.ssh/id_ed25519' && cp '$tmp/id.pub' '$home/.ssh/id_ed25519.pub'
echo "web1 \$(cut -d' ' -f1,2 '$tmp/hostkey.pub')" >'$home/.ssh/known_hosts'
for n in 1 2; do
  '$KXT' dm ssh web1 --group $group --gateway '$gwaddr' --command 'echo ok' >"$tmp/ssh\$n.out" 2>"$tmp/ssh\$n.err" </dev/null
  echo \$? >"$tmp/ssh\$n.rc"
done
'$KXT' dev dm connect --gateway '$gwaddr' --group $group --gwTrust '$tmp/dmca.pem' --gwTrustKey '$tmp/dmca.key' \
  --userid alice web1 >'$tmp/connect.out' 2>'$tmp/connect.err' </dev/null
echo \$? >'$tmp/connect.rc'
SH
timeout 240 unshare -m bash "$tmp/runs.sh"
echo "namespace runs: exit $?"

fp=$(openssl x509 -in "$tmp/pki/gw.pem" -outform der | sha256sum | cut -d' ' -f1 | tr a-f A-F)
check "dm ssh: exit 0" test "$(cat "$tmp/ssh1.rc")" == 0
check "dm ssh: echo ok through the gateway" grep -qx ok "$tmp/ssh1.out"
check "dm ssh: the target is named" grep -qx "Connecting to: web1" "$tmp/ssh1.out"
check "dm ssh, first connection: the gateway's fingerprint is shown" grep -qx "Gateway host certificate SHA256 Fingerprint: $fp" "$tmp/ssh1.err"
check "dm ssh, first connection: pinned" grep -qx "$gwaddr $fp" "$data/gateway_known_certificates"
check "dm ssh, second connection: exit 0 and ok" test "$(cat "$tmp/ssh2.rc") $(grep -x ok "$tmp/ssh2.out")" == "0 ok"
check "dm ssh, second connection: no gateway warning" bash -c "! grep -q 'Gateway host certificate' '$tmp/ssh2.err'"
check "dm ssh: offline streams for the group" \
  test "$(jq -s --arg g "$group" '[.[] | select(.method == "/gateway.DisconnectedModeSSH/DMStream" and .dmInit.offlineGroupId == $g)] | length' "$tmp/gw.jsonl")" -ge 2
check "dm ssh: the target's host key accepted" \
  test "$(jq -s '[.[] | select(.hostKey.accepted == true and .hostKey.id == 41)] | length' "$tmp/gw.jsonl")" -ge 2
check "dm ssh: the offline credential presented" grep -q '"client_subject":"CN=alice offline"' "$tmp/gw.jsonl"
check "dev dm connect: exit 0" test "$(cat "$tmp/connect.rc")" == 0
check "dev dm connect: connected and closed" test "$(tr '\n' '|' <"$tmp/connect.out")" == "Connecting to: web1|Connected...|Closing|"
check "dev dm connect: the minted certificate presented" test "$(jq -rs '[.[] | select(.event == "tls")] | length' "$tmp/gw.jsonl")" -ge 4
check "dev dm connect: sshd accepted the key" test "$(grep -c 'Accepted publickey' "$tmp/sshd.log")" -ge 3
[[ $failed -eq 0 ]] || { for f in ssh1 ssh2 connect; do echo "== $f"; cat "$tmp/$f.out" "$tmp/$f.err"; done; cat "$tmp/gw.jsonl"; tail -20 "$tmp/sshd.log"; }
echo "passed $passed, failed $failed"
exit $((failed > 0))
