#!/usr/bin/env bash
# The RDP broker's agent side end to end: kxtd against the stand-in makes its
# broker copy in <state>/broker, starts the child, which dials the parent and
# listens on the broker port; its log is relayed, and when it is killed the
# broker parent is rebuilt 15 s later (the agent's own intervals shortened
# tenfold here: 1.5 s) on a new loopback port. A /server_certs failure on a fresh state keeps
# the broker down while it lasts; with a cached copy it starts. DisableBroker starts nothing.
#   broker.sh <kxtd> <kxt-standin> <simhost>
set -uo pipefail
KXTD_BUILT=$1 STANDIN=$2 SIMHOST=$3
tmp=$(mktemp -d /tmp/kxtd-broker-XXXXXX)
standin_pid="" agent_pid=""

stop_agent() {
  [[ -n "$agent_pid" ]] && kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  agent_pid=""
}
cleanup() {
  stop_agent
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
export KXTD_DEBUG_INTERVAL_SCALE=$kxtd_interval_scale
isolate_from_host
export KXT_BROKERLISTENHOST=127.0.0.1 KXT_BROKERLISTENPORT=$(free_port)
conf=$LOCALAPPDATA/Kestrix
state=$conf/state
mkdir -p "$tmp/bin"
cp "$KXTD_BUILT" "$tmp/bin/kxtd"
"$SIMHOST" reset >/dev/null

cat >"$tmp/scenario.json" <<EOF
{"team": "demo", "enrollment": [{"secret": "demo-enroll-secret", "server_id": "srv-demo-1"}],
 "capabilities": {"AccountStateManager": false}, "refresh_by_seconds": 604800, "sync_next": 10,
 "faults": {"/v1/server_certs": {"status": 503, "body_bytes": 1}}}
EOF
"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
admin_token=$(jq -r .admin_token "$tmp/ready")
admin() { curl -fsS --cacert "$tmp/tls/ca.pem" -o /dev/null -H "Authorization: Bearer $admin_token" -X "$1" --data-binary @- "$url/_admin/$2"; }

mkdir -p -m 700 "$state"
printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
start_agent() {
  log=$tmp/kxtd.$1.out
  KXTD_FORCE_INTERACTIVE=1 KXT_LOGLEVEL=DEBUG "${@:2}" "$tmp/bin/kxtd" >"$log" 2>&1 &
  agent_pid=$!
  wait_for 60 grep -q 'Initialization Successful' "$log" || { bad "agent started ($1)" "$(tail -5 "$log")"; exit 1; }
}

# ---- /server_certs failing on a fresh state: no broker, the agent runs on
start_agent nocache env
check "fresh state: task init failed" wait_for 30 grep -q 'Error refreshing CA certificates, and no cached copy was found' "$log"
check "fresh state: the agent runs on" kill -0 "$agent_pid"
check "fresh state: no broker directory" test ! -e "$state/broker"
stop_agent

# ---- a good start fills the cache and runs the broker
echo '{}' | admin DELETE faults
mkdir -p "$state/broker"
echo planted >"$state/broker/old.exe"
start_agent good env
hash=$(sha256sum "$tmp/bin/kxtd" | cut -c1-6)
exe=$state/broker/Kestrix-Broker-$hash.exe
check "broker copy made" wait_for 30 test -f "$exe"
check "broker copy equals kxtd" cmp -s "$exe" "$tmp/bin/kxtd"
check "broker directory 0700" test "$(stat -c %a "$state/broker")" = 700
check "broker copy 0755" test "$(stat -c %a "$exe")" = 755
check "planted file removed" test "$(ls "$state/broker")" = "Kestrix-Broker-$hash.exe"
check "planted file logged" grep -q 'Removing prior broker.*old.exe' "$log"
check "child log relayed" wait_for 30 grep -q 'msg="Broker: Starting" peerchild=broker' "$log"
check "child serving" wait_for 30 grep -q 'msg="Initialization Successful" peerchild=broker' "$log"
check "broker port open" bash -c "exec 3<>/dev/tcp/127.0.0.1/$KXT_BROKERLISTENPORT"
child=$(pgrep -P "$agent_pid" | head -1)
check "child found" test -n "$child"
[[ -n "$child" ]] && kill -KILL "$child"
check "parent ended logged" wait_for 30 grep -q 'Error in brokerparent.Run!' "$log"
check "rebuilt after the restart delay" wait_for 25 bash -c "(( \$(grep -c 'msg=\"Broker: Starting\"' '$log') >= 2 ))"
t1=$(grep 'Error in brokerparent.Run!' "$log" | sed -n 1p | grep -o 'time="[^"]*"' | head -1)
t2=$(grep 'Broker parent listening' "$log" | sed -n 2p | grep -o 'time="[^"]*"' | head -1)
echo "parent ended at $t1, next parent at $t2"
ports=$(grep 'Broker parent listening' "$log" | grep -o 'address="*127.0.0.1:[0-9]*' | sort -u | wc -l)
check "a new loopback port for each parent" test "$ports" -ge 2
stop_agent

# ---- /server_certs failing again: the cached copy is used
echo '{"path": "/v1/server_certs", "status": 503, "body_bytes": 1}' | admin POST fault
start_agent cached env
check "cached: warning" wait_for 30 grep -q 'Error refreshing CA certificates. Proceeding with previously retrieved version.' "$log"
check "cached: broker starts" wait_for 30 grep -q 'msg="Initialization Successful" peerchild=broker' "$log"
stop_agent
echo '{}' | admin DELETE faults

# ---- DisableBroker
rm -rf "$state/broker"
start_agent disabled env KXT_DISABLEBROKER=true
check "DisableBroker: warning" grep -q 'DisableBroker setting may prevent RDP' "$log"
sleep 3
check "DisableBroker: no broker directory" test ! -e "$state/broker"
stop_agent

echo "broker e2e: $passed passed, $failed failed"
((failed == 0))
