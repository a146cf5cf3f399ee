#!/usr/bin/env bash
# A task whose start fails is tried again with back-off while the others run:
# on a fresh state (no cached CA), /server_certs failing keeps the RDP broker
# from starting; a stop during the wait ends the agent at once; a single
# failed /server_certs at a host's first start delays the broker by one
# back-off wait instead of keeping it down until the process restarts.
#   task_retry.sh <kxtd> <kxt-standin> <simhost>
set -uo pipefail
KXTD_BUILT=$1 STANDIN=$2 SIMHOST=$3
tmp=$(mktemp -d /tmp/kxtd-taskretry-XXXXXX)
standin_pid="" agent_pid=""
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
trap stop_agent_and_standin EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
isolate_from_host
export KXT_BROKERLISTENHOST=127.0.0.1 KXT_BROKERLISTENPORT=$(free_port)
conf=$LOCALAPPDATA/Kestrix
state=$conf/state
mkdir -p "$tmp/bin"
cp "$KXTD_BUILT" "$tmp/bin/kxtd"
"$SIMHOST" reset >/dev/null

cat >"$tmp/scenario.json" <<EOF
{"team": "demo", "enrollment": [{"secret": "demo-enroll-secret", "server_id": "srv-demo-1"}],
 "users": [{"id": "u-alice", "attributes": {"windows_user_name": "alice", "user_status": "ACTIVE",
            "windows_admin": false, "revoke_sessions": false}}],
 "grants": [{"user": "u-alice", "server": "srv-demo-1"}],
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
certs() { grep -c '"path":"/v1/server_certs"' "$tmp/requests.jsonl" 2>/dev/null || echo 0; }
retry_logged() { grep 'task init failed' "$log" | grep -q 'task=rdpProxy.*retry_in=\|retry_in=.*task=rdpProxy'; }

mkdir -p -m 700 "$state"
printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
start_agent() {
  log=$tmp/kxtd.$1.out
  KXTD_FORCE_INTERACTIVE=1 KXT_LOGLEVEL=DEBUG "$tmp/bin/kxtd" >"$log" 2>&1 &
  agent_pid=$!
  wait_for 60 grep -q 'Initialization Successful' "$log" || { bad "agent started ($1)" "$(tail -5 "$log")"; exit 1; }
}

# ---- /server_certs failing: the broker waits for a retry, the others run
start_agent failing
check "failing: the failed start is logged with its retry delay" wait_for 30 retry_logged
check "failing: alice created meanwhile" wait_for 30 quiet "$SIMHOST" user show alice
check "failing: no broker directory" test ! -e "$state/broker"
# A stop during the back-off wait: the agent ends at once and tries no more.
n=$(certs)
t0=$SECONDS
kill -INT "$agent_pid"
reap 10 "$agent_pid" "agent stopped during the retry wait" "$log"
agent_pid=""
echo "stopped $((SECONDS - t0)) s after the interrupt"
check "failing: no further /server_certs after the stop" test "$(certs)" = "$n"

# ---- one failed /server_certs at a fresh start: the broker comes up on the retry
echo '{}' | admin DELETE faults
echo '{"method": "GET", "path": "/v1/server_certs", "status": 503, "body": "{\"type\": \"unavailable\"}", "times": 1}' |
  admin POST answers
n=$(certs)
start_agent once
check "once: the failed start is logged" wait_for 30 retry_logged
if wait_for 60 grep -q 'msg="Initialization Successful" peerchild=broker' "$log"; then ok "once: broker child serving"
else bad "once: broker child serving" "$(grep -e rdpProxy -e 'task init' "$log" | tail -5)"; fi
check "once: retry success logged" grep -q 'task started after a failed init.*task=rdpProxy\|task=rdpProxy.*task started after a failed init' "$log"
check "once: broker port open" bash -c "exec 3<>/dev/tcp/127.0.0.1/$KXT_BROKERLISTENPORT"
check "once: /server_certs asked twice" test "$(($(certs) - n))" = 2
# Object sync polled between the failed and the good /server_certs: the
# other tasks did not wait for the broker's start.
mapfile -t at < <(grep '"path":"/v1/server_certs"' "$tmp/requests.jsonl" | tail -2 | jq -r .time)
between=$(grep '"path":"/v1/server_sync"' "$tmp/requests.jsonl" | jq -r .time |
  awk -v a="${at[0]}" -v b="${at[1]}" '$0 > a && $0 < b' | wc -l)
check "once: object sync polled during the retry wait" test "$between" -ge 1

echo "task retry e2e: $passed passed, $failed failed"
((failed == 0))
