#!/usr/bin/env bash
# RDP launches end to end: the launcher (driven by kxt-rdplaunch against the
# stand-in platform) reaches xrdp through the stand-in broker tunnel, and the
# stand-in "mstsc.exe" hands the saved password and the trusted thumbprint to
# xfreerdp under Xvfb. Broker mode, password mode (the vaulted password sealed
# by python3-jwcrypto), an unpinned broker, a wrong thumbprint and a domain
# that would add .rdp settings.
#   rdp_launch.sh <kxt-rdplaunch> <kxt-standin-broker> <kxt-mstsc-standin> <simhost>
set -uo pipefail
LAUNCH=$(realpath "$1") BROKER=$(realpath "$2") MSTSC=$(realpath "$3") SIMHOST=$(realpath "$4")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for p in xrdp xfreerdp Xvfb openssl jq; do
  command -v "$p" >/dev/null || { echo "SKIP: $p is not installed (scripts/install-deps)"; exit 77; }
done
/usr/bin/python3 -c 'import jwcrypto' 2>/dev/null || { echo "SKIP: python3-jwcrypto is not installed"; exit 77; }
tmp=$(mktemp -d /tmp/kxt-rdplaunch-XXXXXX)
pids=()
cleanup() {
  stop_all
  [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"
}
trap cleanup EXIT
source "$here/../agent/testlib.sh"
source "$here/sshd_hop.sh"
free_port() { python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"; }
export KXSIM_ROOT=$tmp/host HOME=$tmp/home GRPC_VERBOSITY=NONE
isolate_from_host
mkdir -p "$tmp/bin" "$tmp/pki" "$HOME"
ln -s "$MSTSC" "$tmp/bin/mstsc.exe"
export PATH=$tmp/bin:$PATH
"$SIMHOST" reset >/dev/null
cd "$tmp/pki" || exit 1

# ---- certificates: xrdp's, the broker's (pinned) and the client's
selfsigned() { openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -subj "/CN=$1" -days 2 2>/dev/null; }
selfsigned xrdp
selfsigned broker
selfsigned other-broker
selfsigned client
thumb=$(openssl x509 -in xrdp.pem -noout -fingerprint -sha1 | cut -d= -f2 | tr -d : | tr A-F a-f)

# ---- xrdp on a loopback high port, TLS only, logging at debug level
rdp_port=$(free_port)
sed -e "s|^port=3389|port=tcp://127.0.0.1:$rdp_port|" -e "s|^certificate=|certificate=$tmp/pki/xrdp.pem|" \
  -e "s|^key_file=|key_file=$tmp/pki/xrdp.key|" -e "s|^LogFile=xrdp.log|LogFile=$tmp/xrdp.log|" \
  -e "s|^LogLevel=.*|LogLevel=DEBUG|" -e "s|^security_layer=.*|security_layer=tls|" \
  -e "s|^EnableSyslog=true|EnableSyslog=false|" -e "s|^fork=true|fork=false|" /etc/xrdp/xrdp.ini >"$tmp/xrdp.ini"
xrdp -n -c "$tmp/xrdp.ini" >"$tmp/xrdp.out" 2>&1 &
pids+=($!)
wait_for 20 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$rdp_port) 2>/dev/null" || { bad "xrdp listening" "$(cat "$tmp/xrdp.out")"; exit 1; }

# A display number of its own, so that parallel runs never share one.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/xvfb.display" >"$tmp/xvfb.out" 2>&1 &
pids+=($!)
wait_for 20 test -s "$tmp/xvfb.display" || { bad "Xvfb started" "$(cat "$tmp/xvfb.out")"; exit 1; }
export DISPLAY=:$(<"$tmp/xvfb.display")

# start_broker NAME CERT [--empty|--password PW] [--domain D]: port in bport, pid in broker_pid
start_broker() {
  local name=$1 cert=$2; shift 2
  "$BROKER" --cert "$cert.pem" --key "$cert.key" --target "127.0.0.1:$rdp_port" --fingerprint "$thumb" \
    --ready-file "$tmp/$name.ready" "$@" >/dev/null 2>"$tmp/$name.err" &
  broker_pid=$!
  pids+=($broker_pid)
  wait_for 20 test -s "$tmp/$name.ready" || { bad "broker $name" "$(cat "$tmp/$name.err")"; exit 1; }
  bport=$(jq -r .port "$tmp/$name.ready")
}

# scenario HOP_TYPE PORT CRED_JSON
scenario() {
  jq -n --arg cert "$(cat broker.pem)" --argjson port "$2" --arg type "$1" --argjson cred "$3" '{
    team: "acme",
    servers: [{id: "s1", hostname: "web", project_name: "p", broker_host_certs: [$cert]}],
    user_access_methods: [{identity: "user1", access_credential: "rdp-broker-certificate", server_id: "s1"}],
    connection_info: {hops: [{type: "rdp", hop_details: {type: $type, address: "127.0.0.1", broker_port: $port,
                                                         credential_key: "c1"}}],
                      credentials: {c1: $cred}}}'
}
client_cert=$(jq -n --arg c "$(cat client.pem)" --arg k "$(cat client.key)" '{certificate: $c, private_key: $k}')
broker_cred=$(jq -n --argjson d "$client_cert" '{type: "broker.rdp", details: ($d + {server_username: "user1"})}')

tls_count() { local n; n=$(grep -c 'TLS connection established' "$tmp/xrdp.log" 2>/dev/null); echo "${n:-0}"; }
launch() {  # launch NAME [args...]: runs in the background, pid in launch_pid
  local name=$1; shift
  KXT_MSTSC_LOG=$tmp/$name.mstsc "$LAUNCH" --tls-dir "$tmp/tls" --data "$tmp/data" --target web "$@" \
    >"$tmp/$name.json" 2>"$tmp/$name.log" &
  launch_pid=$!
  pids+=($launch_pid)
}
# end_launch NAME: reaps the launch (bounded), its exit status in rc; no
# viewer it started may be left running.
end_launch() {
  local v
  reap 60 "$launch_pid" "$1: the launch" "$tmp/$1.log"
  rc=$reaped_rc
  for v in $(jq -r .pid "$tmp/$1.mstsc" 2>/dev/null); do check "$1: the viewer was reaped" gone "$v"; done
}
stop_broker() { kill -TERM "$broker_pid"; reap 30 "$broker_pid" "the stand-in broker"; }
sha256() { printf %s "$1" | sha256sum | cut -d' ' -f1; }

# ---- broker mode
start_broker broker broker --password Broker-Pw-1 --domain CORP
scenario brokered "$bport" "$broker_cred" >"$tmp/broker.scenario"
before=$(tls_count)
launch broker --scenario "$tmp/broker.scenario"
check "broker: xrdp TLS connection from the proxy" wait_for 30 bash -c "(( \$(grep -c 'TLS connection established' '$tmp/xrdp.log') > $before ))"
check "broker: domain CORP" wait_for 20 grep -q 'Client supplied domain: CORP' "$tmp/xrdp.log"
check "broker: username user1" wait_for 20 grep -q 'Client supplied username: user1' "$tmp/xrdp.log"
rdpfile=$(jq -r .rdp_file "$tmp/broker.mstsc")
check "broker: .rdp file 0600" test "$(stat -c %a "$rdpfile")" = 600
check "broker: kxt-rdp folder 0700" bash -c "[[ \$(basename \$(dirname '$rdpfile')) == kxt-rdp* && \$(stat -c %a \$(dirname '$rdpfile')) == 700 ]]"
expected=$(printf 'disable ctrl+alt+del:i:1\r\nauthentication level:i:2\r\nfull address:s:127.0.0.1:%s\r\nusername:s:CORP\\user1\r\nscreen mode id:i:1\r\ndesktopwidth:i:1024\r\ndesktopheight:i:768\r\nwinposstr:s:0,1,30,30,1144,888\r\n' \
  "$(sed -n 's/^full address:s:127.0.0.1:\([0-9]*\)\r$/\1/p' "$rdpfile")")
check "broker: .rdp file lines" test "$(cat "$rdpfile")" = "$expected"
check "broker: no password in the file" bash -c "! grep -q 'Broker-Pw-1' '$rdpfile'"
check "broker: the client got the broker's password" test "$(jq -r .password_sha256 "$tmp/broker.mstsc")" = "$(sha256 Broker-Pw-1)"
check "broker: credential saved while running" bash -c "'$SIMHOST' creds | grep -q 'TERMSRV/127.0.0.1'"
viewer=$(jq -r .pid "$tmp/broker.mstsc")
kill -TERM "$viewer"
end_launch broker
check "broker: xfreerdp ended by SIGTERM: the launch succeeds" test "$rc" = 0
check "broker: launch answered ok" test "$(jq -r .ok "$tmp/broker.json")" = true
check "broker: no TERMSRV/127.0.0.1 afterwards" bash -c "! '$SIMHOST' creds | grep -q 'TERMSRV/127.0.0.1'"
stop_broker
check "broker: the first chunk of each tunnel named the session, later ones none" \
  bash -c "grep -q '\"first_session_id\":\"sess-1\"' '$tmp/broker.err' && ! grep -q '\"later_with_session_id\":[1-9]' '$tmp/broker.err'"

# ---- hops [ssh, rdp]: the broker reached through a loopback forward over sshd
if start_sshd_hop; then
  start_broker hopbroker broker --password Hop-Pw-2 --domain CORP
  scenario brokered "$bport" "$broker_cred" |
    jq '.connection_info.hops = [{type: "ssh", hop_details: {address: "127.0.0.1", credential_key: "c1"}}] + .connection_info.hops' \
    >"$tmp/hop.scenario"
  before=$(tls_count)
  launch hop --scenario "$tmp/hop.scenario" --bastion hop --ssh-config "$ssh_config" --ssh-host hop
  check "hops [ssh, rdp]: xrdp reached through the forward" wait_for 30 bash -c "(( \$(grep -c 'TLS connection established' '$tmp/xrdp.log') > $before ))"
  check "hops [ssh, rdp]: the client got the broker's password" wait_for 20 bash -c \
    "[[ \$(jq -r .password_sha256 '$tmp/hop.mstsc' 2>/dev/null) == $(sha256 Hop-Pw-2) ]]"
  check "hops [ssh, rdp]: the tunnel runs over sshd" test "$(hop_sessions)" -ge 1
  kill -TERM "$(jq -r .pid "$tmp/hop.mstsc")"
  end_launch hop
  check "hops [ssh, rdp]: launch succeeds" test "$(jq -r .ok "$tmp/hop.json")" = true
  check "hops [ssh, rdp]: the forward ended with the launch" wait_for 30 test "$(hop_sessions)" = 0
  stop_broker
else
  echo "SKIP: hops [ssh, rdp]: no sshd"
fi

# ---- password mode: the vaulted password sealed by python3-jwcrypto
start_broker pwbroker broker --empty
pport=$bport
pw_cred=$(jq -n --argjson d "$client_cert" '{type: "rdp-password",
  details: {username: "Administrator", password: "unused-by-jwcrypto-run", broker_credential_details: $d}}')
scenario rdp-password "$pport" "$pw_cred" |
  jq '.user_access_methods[0].access_credential = "encrypted-rdp-password" | .user_access_methods[0].identity = "Administrator"' \
  >"$tmp/pw.scenario"
launch pw --scenario "$tmp/pw.scenario" --jwcrypto-password 'Vaulted-Pw-Ω7' --seal-script "$here/seal.py"
check "password: the viewer started" wait_for 30 test -s "$tmp/pw.mstsc"
check "password: the jwcrypto-sealed password reached the client" \
  test "$(jq -r .password_sha256 "$tmp/pw.mstsc")" = "$(sha256 'Vaulted-Pw-Ω7')"
check "password: username Administrator" wait_for 20 grep -q 'Client supplied username: Administrator' "$tmp/xrdp.log"
kill -TERM "$(jq -r .pid "$tmp/pw.mstsc")"
end_launch pw
check "password: launch succeeds" test "$(jq -r .ok "$tmp/pw.json")" = true
stop_broker

# ---- refusals
start_broker unpinned other-broker --password x
uport=$bport
scenario brokered "$uport" "$broker_cred" >"$tmp/unpinned.scenario"
launch unpinned --scenario "$tmp/unpinned.scenario"
end_launch unpinned
check "unpinned broker: the pin text" grep -q 'Host certificate mismatch: No match found' "$tmp/unpinned.json"
check "unpinned broker: no viewer" test ! -s "$tmp/unpinned.mstsc"

before=$(tls_count)
start_broker wrong broker --password Broker-Pw-1 --domain CORP
wport=$bport
scenario brokered "$wport" "$broker_cred" >"$tmp/wrong.scenario"
MSTSC_STANDIN_THUMBPRINT=0011223344556677889900112233445566778899 launch wrong --scenario "$tmp/wrong.scenario"
end_launch wrong
check "wrong thumbprint: the launch returns the client's exit failure" bash -c \
  "[[ $rc != 0 && \$(jq -r .exit_code '$tmp/wrong.json') == $rc && \$(jq -r .error '$tmp/wrong.json') == 'exit status $rc' ]]"
check "wrong thumbprint: no TLS connection in xrdp's log" test "$(tls_count)" = "$before"

start_broker inject broker --password x --domain $'CORP\r\nalternate shell:s:x'
iport=$bport
scenario brokered "$iport" "$broker_cred" >"$tmp/inject.scenario"
rm -rf "$tmp/data/rdp_config_cache"
launch inject --scenario "$tmp/inject.scenario"
end_launch inject
check "line break in the domain fails the launch" grep -q 'invalid character in RDP setting username' "$tmp/inject.json"
check "  no .rdp file written" test -z "$(find "$tmp/data/rdp_config_cache" -name '*.rdp' 2>/dev/null)"
check "  no credential written" bash -c "! '$SIMHOST' creds | grep -q TERMSRV"

echo "rdp launch e2e: $passed passed, $failed failed"
((failed == 0))
