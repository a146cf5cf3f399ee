#!/usr/bin/env bash
# RDP launches through the stand-in gateway: the RDP stream's handshake asks
# the console (a tmux pane) to pick one of two Active Directory identities and
# type its password; the RDP client gets the user "Ignored" and a placeholder
# password new for each launch; the proxy serves one local connection per
# gateway stream; the gateway's target-certificate requests are judged
# against the pins in the data folder.
#   rdp_gateway.sh <kxt-rdplaunch> <kxt-standin-gateway> <mkpki.sh> <kxt-mstsc-standin> <simhost>
set -uo pipefail
LAUNCH=$(realpath "$1") GATEWAY=$(realpath "$2") MKPKI=$(realpath "$3") MSTSC=$(realpath "$4") SIMHOST=$(realpath "$5")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for p in xrdp xfreerdp Xvfb openssl jq tmux; do
  command -v "$p" >/dev/null || { echo "SKIP: $p is not installed (scripts/install-deps)"; exit 77; }
done
tmp=$(mktemp -d /tmp/kxt-rdpgw-XXXXXX)
sock=kxt-rdpgw-$$
pids=()
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null
  stop_all
  [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"
}
trap cleanup EXIT
source "$here/../agent/testlib.sh"
source "$here/sshd_hop.sh"
free_port() { python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"; }
export KXSIM_ROOT=$tmp/host HOME=$tmp/home GRPC_VERBOSITY=NONE
isolate_from_host
mkdir -p "$tmp/bin" "$HOME"
ln -s "$MSTSC" "$tmp/bin/mstsc.exe"
export PATH=$tmp/bin:$PATH
"$SIMHOST" reset >/dev/null
"$MKPKI" "$tmp/pki"
cd "$tmp/pki" || exit 1
openssl req -x509 -newkey rsa:2048 -nodes -keyout xrdp.key -out xrdp.pem -subj /CN=rdp-host -days 2 2>/dev/null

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

# ---- the stand-in gateway: "hops-ad" asks two identities, "hops-quiet" none
jq -n --arg pki "$tmp/pki" --arg target "127.0.0.1:$rdp_port" '{
  cert: ($pki + "/gw.pem"), key: ($pki + "/gw.key"), client_ca: ($pki + "/ca.pem"), min_tls: "1.3",
  capabilities: {vaultedPasswordRDP: true},
  rdp_targets: {
    "hops-ad": {target: $target, certificate: ($pki + "/xrdp.pem"), ad_rounds: [["CORP\\alice", "CORP\\bob"]],
                verify_requests: 1},
    "hops-quiet": {target: $target, certificate: ($pki + "/xrdp.pem"), verify_requests: 1}}}' >"$tmp/gateway.json"
"$GATEWAY" --scenario "$tmp/gateway.json" --request-log "$tmp/gateway.log" --ready-file "$tmp/gateway.ready" \
  >/dev/null 2>"$tmp/gateway.err" &
pids+=($!)
wait_for 20 test -s "$tmp/gateway.ready" || { bad "stand-in gateway" "$(cat "$tmp/gateway.err")"; exit 1; }
gw=$(jq -r .address "$tmp/gateway.ready")

# scenario HOPS: the platform's gateway hop for "web"
scenario() {
  jq -n --arg gw "$gw" --arg hops "$1" --arg pin "$(cat gw.pem)" --arg c "$(cat client.pem)" --arg k "$(cat client.key)" '{
    team: "acme",
    servers: [{id: "s1", hostname: "web", project_name: "p"}],
    user_access_methods: [{identity: "CORP", access_credential: "managed", server_id: "s1"}],
    connection_info: {
      hops: [{type: "gateway", hop_details: {address: $gw, credential_key: "c1", host_certificates: [$pin],
                                             encrypted_hops: $hops}}],
      credentials: {c1: {type: "broker", details: {certificate: $c, private_key: $k}}}}}'
}
scenario hops-ad >"$tmp/ad.scenario"
scenario hops-quiet >"$tmp/quiet.scenario"
pins=$tmp/data/rdp_target_pins.json
xrdp_sha=$(openssl x509 -in xrdp.pem -outform DER | sha256sum | cut -d' ' -f1 | tr a-f A-F)
verify_answers() { jq -c 'select(.verify_target_x509_response) | .verify_target_x509_response' "$tmp/gateway.log"; }
# launch_ok NAME: the launch's answer says ok; else shows its error and log tail.
launch_ok() {
  [[ "$(jq -r .ok "$tmp/$1.json")" == true ]] && return 0
  echo "  $(cat "$tmp/$1.json")"; grep -v 'com.freerdp' "$tmp/$1.log" | tail -15 | sed 's/^/  /'
  return 1
}
# end_launch NAME: reaps the launch in $launch (bounded); no viewer it
# started may be left running.
end_launch() {
  local v
  reap 60 "$launch" "$1: the launch" "$tmp/$1.log"
  for v in $(jq -r .pid "$tmp/$1.mstsc" 2>/dev/null); do check "$1: the viewer was reaped" gone "$v"; done
}

# ---- first launch: the identity is chosen at the console
tmux -L "$sock" new-session -d -s rdp -x 200 -y 50 \
  "KXT_MSTSC_LOG='$tmp/one.mstsc' '$LAUNCH' --scenario '$tmp/ad.scenario' --tls-dir '$tmp/tls' --data '$tmp/data' --target web >'$tmp/one.json' 2>'$tmp/one.log'; echo done >'$tmp/one.done'; sleep 600"
pane() { tmux -L "$sock" capture-pane -p -t rdp; }
check "gateway: the console lists both identities" wait_for 30 bash -c "tmux -L '$sock' capture-pane -p -t rdp | grep -q '1: CORP.bob'"
tmux -L "$sock" send-keys -t rdp "1" Enter
check "gateway: the password is asked for the chosen user" wait_for 20 bash -c "tmux -L '$sock' capture-pane -p -t rdp | grep -q 'as user CORP.bob'"
tmux -L "$sock" send-keys -t rdp "AD-Secret-7" Enter
check "gateway: the gateway got the chosen identity" wait_for 20 bash -c \
  "grep -q '\"adIdentity\":\"CORP\\\\\\\\bob\",\"password_bytes\":11' '$tmp/gateway.log'"
check "gateway: xrdp sees the user Ignored" wait_for 30 grep -q 'Client supplied username: Ignored' "$tmp/xrdp.log"
check "gateway: TLS connection established" grep -q 'TLS connection established' "$tmp/xrdp.log"
check "gateway: first target certificate trusted and recorded" wait_for 20 bash -c \
  "[[ \$(jq -r .web '$pins' 2>/dev/null) == $xrdp_sha ]] && grep -q '\"trusted\":true' <(jq -c 'select(.verify_target_x509_response)' '$tmp/gateway.log')"
rdpfile=$(jq -r .rdp_file "$tmp/one.mstsc")
port=$(sed -n 's/^full address:s:127.0.0.1:\([0-9]*\)\r$/\1/p' "$rdpfile")
check "gateway: .rdp file names Ignored with authentication level 0" bash -c \
  "grep -q \$'^username:s:Ignored\r\$' '$rdpfile' && grep -q \$'^authentication level:i:0\r\$' '$rdpfile'"
second_conn_closed() { timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port && cat <&3 >/dev/null"; }
check "gateway: a second local connection is closed at once" second_conn_closed
viewer=$(jq -r .pid "$tmp/one.mstsc")
sleep 2
check "gateway: the first connection goes on" kill -0 "$viewer"
kill -TERM "$viewer"
check "gateway: the launch ends with the viewer" wait_for 30 test -s "$tmp/one.done"
check "gateway: the viewer was reaped" gone "$viewer"
check "gateway: launch succeeds" launch_ok one

# ---- second launch, no identities asked (no console needed): a new placeholder
KXT_MSTSC_LOG=$tmp/two.mstsc "$LAUNCH" --scenario "$tmp/quiet.scenario" --tls-dir "$tmp/tls" --data "$tmp/data" \
  --target web >"$tmp/two.json" 2>"$tmp/two.log" </dev/null &
launch=$!
pids+=($launch)
check "gateway: second viewer started" wait_for 30 test -s "$tmp/two.mstsc"
check "gateway: two launches, two placeholder passwords" test \
  "$(jq -r .password_sha256 "$tmp/one.mstsc")" != "$(jq -r .password_sha256 "$tmp/two.mstsc")"
check "gateway: the same certificate trusted again" wait_for 20 bash -c "[[ \$(jq -c 'select(.verify_target_x509_response)' '$tmp/gateway.log' | grep -c '\"trusted\":true') == 2 ]]"
kill -TERM "$(jq -r .pid "$tmp/two.mstsc")"
end_launch two

# ---- a pin that differs: refused without a console, with the request's id
jq --arg h "0000000000000000000000000000000000000000000000000000000000000000" '.web = $h' "$pins" >"$pins.new" &&
  mv "$pins.new" "$pins"
KXT_MSTSC_LOG=$tmp/three.mstsc setsid "$LAUNCH" --scenario "$tmp/quiet.scenario" --tls-dir "$tmp/tls" --data "$tmp/data" \
  --target web >"$tmp/three.json" 2>"$tmp/three.log" </dev/null &
launch=$!
pids+=($launch)
check "gateway: another certificate refused (trusted false, same id)" wait_for 30 bash -c \
  "jq -c 'select(.verify_target_x509_response) | .verify_target_x509_response' '$tmp/gateway.log' | tail -1 | grep -q '{\"id\":100,\"trusted\":false}'"
check "gateway: the pin is kept" test "$(jq -r .web "$pins")" = 0000000000000000000000000000000000000000000000000000000000000000
wait_for 30 test -s "$tmp/three.mstsc" && kill -TERM "$(jq -r .pid "$tmp/three.mstsc")"
end_launch three

# ---- hops [ssh, gateway]: the gateway reached through a loopback forward over sshd
if start_sshd_hop; then
  jq '.connection_info.hops = [{type: "ssh", hop_details: {address: "127.0.0.1", credential_key: "c1"}}] + .connection_info.hops' \
    "$tmp/quiet.scenario" >"$tmp/hop.scenario"
  users_before=$(grep -c 'Client supplied username: Ignored' "$tmp/xrdp.log")
  KXT_MSTSC_LOG=$tmp/hop.mstsc setsid "$LAUNCH" --scenario "$tmp/hop.scenario" --tls-dir "$tmp/tls" --data "$tmp/data" \
    --target web --bastion hop --ssh-config "$ssh_config" --ssh-host hop >"$tmp/hop.json" 2>"$tmp/hop.log" </dev/null &
  launch=$!
  pids+=($launch)
  check "hops [ssh, gateway]: the viewer started" wait_for 30 test -s "$tmp/hop.mstsc"
  check "hops [ssh, gateway]: the gateway stream runs over sshd" wait_for 30 test "$(hop_sessions)" -ge 1
  check "hops [ssh, gateway]: xrdp reached" wait_for 30 bash -c "(( \$(grep -c 'Client supplied username: Ignored' '$tmp/xrdp.log') > $users_before ))"
  kill -TERM "$(jq -r .pid "$tmp/hop.mstsc")"
  end_launch hop
  check "hops [ssh, gateway]: launch succeeds" launch_ok hop
  check "hops [ssh, gateway]: the forward ended with the launch" wait_for 30 test "$(hop_sessions)" = 0
else
  echo "SKIP: hops [ssh, gateway]: no sshd"
fi

echo "rdp gateway e2e: $passed passed, $failed failed"
((failed == 0))
