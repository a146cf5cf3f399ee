#!/usr/bin/env bash
# A remote Remote Desktop connection end to end: the stand-in serves an RDP CA
# made with openssl (/server_certs and an "rdp" trust), xrdp listens on a
# loopback port that the simulated registry names, kxtd's broker child listens
# on another. Our tunnel client, holding ann's certificate, gets xrdp's
# thumbprint and a sealed password, and xfreerdp under Xvfb connects through
# it to xrdp's login window. Then the agent is killed with SIGKILL during two
# relays (they go on, the broker port closes, the child leaves when they end)
# and a restarted agent disables ann again from the stored session.
#   broker_rdp.sh <kxtd> <kxt-standin> <simhost> <kxt-tunnelclient>
set -uo pipefail
KXTD_BUILT=$(realpath "$1") STANDIN=$(realpath "$2") SIMHOST=$(realpath "$3") TUNNEL=$(realpath "$4")
for p in xrdp xfreerdp Xvfb xwd xwdtopnm openssl; do
  command -v "$p" >/dev/null || { echo "SKIP: $p is not installed (scripts/install-deps)"; exit 77; }
done
tmp=$(mktemp -d /tmp/kxtd-rdp-XXXXXX)
pids=()
standin_pid="" agent_pid=""
cleanup() {
  [[ -n "$agent_pid" ]] && kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  wait 2>/dev/null
  [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem HOME=$tmp/home
isolate_from_host
rdp_port=$(free_port) broker_port=$(free_port)
export KXT_BROKERLISTENHOST=127.0.0.1 KXT_BROKERLISTENPORT=$broker_port
mkdir -p "$tmp/bin" "$tmp/pki" "$HOME"
cp "$KXTD_BUILT" "$tmp/bin/kxtd"
cd "$tmp/pki" || exit 1

# ---- certificates: the platform's RDP CA and ann's client certificate
hex() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=rdp-ca -days 30 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
cat >ann.ext <<EOF
basicConstraints=critical,CA:FALSE
extendedKeyUsage=clientAuth
1.3.6.1.4.1.32473.2.4=DER:$(hex ann)
1.3.6.1.4.1.32473.3.2=DER:$(hex srv-demo-1)
1.3.6.1.4.1.32473.2.9=DER:$(hex client-7)
EOF
openssl req -newkey rsa:2048 -nodes -keyout ann.key -out ann.csr -subj /CN=ann 2>/dev/null
openssl x509 -req -in ann.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ann.ext -out ann.pem 2>/dev/null
# xrdp's own certificate; its SHA-1 is the host's RDP thumbprint
openssl req -x509 -newkey rsa:2048 -nodes -keyout xrdp.key -out xrdp.pem -subj /CN=rdp-host -days 30 2>/dev/null
thumb=$(openssl x509 -in xrdp.pem -noout -fingerprint -sha1 | cut -d= -f2 | tr -d : | tr A-F a-f)

# ---- xrdp on a loopback high port, named in the simulated registry
sed -e "s|^port=3389|port=tcp://127.0.0.1:$rdp_port|" -e "s|^certificate=|certificate=$tmp/pki/xrdp.pem|" \
  -e "s|^key_file=|key_file=$tmp/pki/xrdp.key|" -e "s|^LogFile=xrdp.log|LogFile=$tmp/xrdp.log|" \
  -e "s|^EnableSyslog=true|EnableSyslog=false|" -e "s|^fork=true|fork=false|" /etc/xrdp/xrdp.ini >"$tmp/xrdp.ini"
xrdp -n -c "$tmp/xrdp.ini" >"$tmp/xrdp.out" 2>&1 &
pids+=($!)
"$SIMHOST" reset >/dev/null
rdptcp='HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp'
"$SIMHOST" reg set --type dword "$rdptcp" PortNumber "$rdp_port"
"$SIMHOST" reg set --type binary "$rdptcp" SSLCertificateSHA1Hash "$thumb"

# ---- the stand-in: ann granted, the RDP CA as server certificate and "rdp" trust
scenario() {
  local ca_json
  ca_json=$(jq -Rs . "$1")
  cat <<EOF
{"team": "demo", "enrollment": [{"secret": "demo-enroll-secret", "server_id": "srv-demo-1"}],
 "users": [{"id": "u-ann", "attributes": {"windows_user_name": "ann", "user_status": "ACTIVE"}}],
 "grants": [{"user": "u-ann", "server": "srv-demo-1", "admin": false}],
 "trusts": [{"id": "t-rdp", "attributes": {"ca_type": "rdp", "x509_certificate": $ca_json}}],
 "server_certs": [$ca_json],
 "capabilities": {"AccountStateManager": false}, "refresh_by_seconds": 604800, "sync_next": 10}
EOF
}
scenario ca.pem >"$tmp/scenario.json"
"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
conf=$LOCALAPPDATA/Kestrix
mkdir -p -m 700 "$conf/state"
printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"

start_agent() {
  log=$tmp/kxtd.$1.out
  KXTD_FORCE_INTERACTIVE=1 KXT_LOGLEVEL=DEBUG "$tmp/bin/kxtd" >"$log" 2>&1 &
  agent_pid=$!
  wait_for 60 grep -q 'msg="Initialization Successful" peerchild=broker' "$log" ||
    { bad "broker child serving ($1)" "$(grep -i broker "$log" | tail -5)"; exit 1; }
}
start_agent first
check "ann created by OS sync" wait_for 30 quiet "$SIMHOST" user show ann

# ---- the tunnel client with ann's certificate
openssl s_client -connect "127.0.0.1:$broker_port" -cert ann.pem -key ann.key </dev/null 2>/dev/null |
  openssl x509 >broker.pem
"$TUNNEL" --broker "127.0.0.1:$broker_port" --server-cert broker.pem --cert ann.pem --key ann.key \
  >"$tmp/tunnel.json" 2>"$tmp/tunnel.err" &
pids+=($!)
wait_for 30 test -s "$tmp/tunnel.json" || { bad "tunnel client" "$(cat "$tmp/tunnel.err")"; exit 1; }
fp=$(jq -r .fingerprint "$tmp/tunnel.json")
pw=$(jq -r .password "$tmp/tunnel.json")
tport=$(jq -r .listen "$tmp/tunnel.json" | sed 's/.*://')
check "thumbprint is xrdp's" test "$fp" = "$thumb"
check "64-character password" test "${#pw}" = 64
check "ann enabled" bash -c "'$SIMHOST' user show ann | grep -q 'disabled: no'"
if "$SIMHOST" user --help 2>&1 | grep -q check-password; then
  check "the password logs ann on" bash -c "printf %s \"\$1\" | '$SIMHOST' user check-password ann" _ "$pw"
fi
check "the child's TLS log relayed" grep -q 'msg="TLS Connection".*Subject="CN=ann" peerchild=broker' "$log"

# ---- xfreerdp under Xvfb through the tunnel client's port
display=:$((100 + RANDOM % 400))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$tmp/xvfb.out" 2>&1 &
pids+=($!)
colon_fp=$(echo "$thumb" | sed 's/../&:/g; s/:$//')
tls_before=$(grep -c 'TLS connection established' "$tmp/xrdp.log" 2>/dev/null)
DISPLAY=$display xfreerdp /v:127.0.0.1:"$tport" /sec:tls /cert:deny,fingerprint:sha1:"$colon_fp" >"$tmp/rdp1.out" 2>&1 &
rdp1=$!
pids+=($rdp1)
check "xrdp: TLS connection established" wait_for 20 bash -c \
  "(( \$(grep -c 'TLS connection established' '$tmp/xrdp.log') > ${tls_before:-0} ))"
sleep 4
DISPLAY=$display xwd -root -silent | xwdtopnm 2>/dev/null >"$tmp/shot.ppm"
login_window() {
  python3 - "$1" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
header, body = data.split(b"\n", 3)[:3], data.split(b"\n", 3)[3]
seen = {body[i:i + 3] for i in range(0, len(body), 3 * 7)}
# xrdp's login screen: its teal background and grey dialog
sys.exit(0 if bytes.fromhex("009cb5") in seen and bytes.fromhex("dedede") in seen else 1)
EOF
}
check "screenshot shows xrdp's login window" login_window "$tmp/shot.ppm"
DISPLAY=$display timeout 20 xfreerdp /v:127.0.0.1:"$tport" /sec:tls \
  /cert:deny,fingerprint:sha1:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33 >"$tmp/rdpbad.out" 2>&1
check "wrong fingerprint: not trusted" grep -q 'certificate not trusted, aborting' "$tmp/rdpbad.out"

# ---- the platform's RDP CA switched on the stand-in while a relay runs: new
# handshakes follow it within the refresh (60 s) and the OS sync's interval
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -subj /CN=rdp-ca-2 -days 30 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout ann2.key -out ann2.csr -subj /CN=ann 2>/dev/null
openssl x509 -req -in ann2.csr -CA ca2.pem -CAkey ca2.key -CAcreateserial -days 2 -extfile ann.ext \
  -out ann2.pem 2>/dev/null
admits() {
  "$TUNNEL" --broker "127.0.0.1:$broker_port" --server-cert broker.pem --cert "$1.pem" --key "$1.key" \
    --no-session --once >/dev/null 2>&1
}
old_not_new() { admits ann && ! admits ann2; }
check "before the switch: the old CA admitted, the new refused" old_not_new
scenario ca2.pem | curl -fsS --cacert "$tmp/tls/ca.pem" -o /dev/null \
  -H "Authorization: Bearer $(jq -r .admin_token "$tmp/ready")" -X PUT --data-binary @- "$url/_admin/scenario"
switched=$(date +%s)
check "after the switch: the new CA admitted" wait_for 150 admits ann2
echo "# new CA admitted $(($(date +%s) - switched)) s after the switch"
check "after the switch: the old CA refused" eval '! admits ann'
check "the child's new configuration logged" grep -q 'Updated current TLS config with latest certs' "$log"
check "the running relay goes on" kill -0 "$rdp1"

# ---- SIGKILL of the agent during two relays
DISPLAY=$display xfreerdp /v:127.0.0.1:"$tport" /sec:tls /cert:deny,fingerprint:sha1:"$colon_fp" >"$tmp/rdp2.out" 2>&1 &
rdp2=$!
pids+=($rdp2)
wait_for 20 bash -c "(( \$(grep -c 'TLS connection established' '$tmp/xrdp.log') >= ${tls_before:-0} + 2 ))"
child=$(pgrep -P "$agent_pid" | head -1)
check "broker child found" test -n "$child"
kill -KILL "$agent_pid"
wait "$agent_pid" 2>/dev/null
agent_pid=""
check "broker port closed to new connections" wait_for 30 bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$broker_port) 2>/dev/null"
sleep 2
check "relays go on: both viewers connected" bash -c "kill -0 $rdp1 && kill -0 $rdp2 && kill -0 $child"
kill "$rdp1"
sleep 2
check "child waits for the second relay" kill -0 "$child"
kill "$rdp2"
check "child leaves after the last relay" wait_for 30 bash -c "! kill -0 $child 2>/dev/null"
check "no broker left" bash -c "! pgrep -f '$conf/state/broker/[K]estrix-Broker' >/dev/null"

# ---- the restarted agent disables ann from the stored session
start_agent restarted
check "ann disabled again from the stored session" wait_for 45 bash -c "'$SIMHOST' user show ann | grep -q 'disabled: yes'"

# Neither the password nor any private key (the helper CA's, the child's, the
# broker host key) reaches a log.
check "no password or private key in the logs" bash -c \
  "! grep -qF -- '$pw' '$tmp'/kxtd.*.out '$tmp/xrdp.log' && ! grep -q 'PRIVATE KEY' '$tmp'/kxtd.*.out"

echo "broker rdp e2e: $passed passed, $failed failed"
((failed == 0))
