#!/usr/bin/env bash
# Account state end to end: kxtd with the capability "AccountStateManager"
# against the stand-in, which answers access checks every 2 s (the agent's own
# intervals shortened tenfold, so its first check comes 6 s after start). A logged-on
# user is checked with her team user id and session; an answer of no access
# ends her session within one check while the account stays; access given back
# makes her active again; the platform's interval header re-times the checks;
# nobody logged on means no check is sent. The stored record has its five keys.
#   account_state.sh <kxtd> <kxt-standin> <simhost>
set -uo pipefail
KXTD=$1 STANDIN=$2 SIMHOST=$3
tmp=$(mktemp -d /tmp/kxtd-acctstate-XXXXXX)
standin_pid="" agent_pid=""

source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
trap stop_agent_and_standin EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
export KXTD_DEBUG_INTERVAL_SCALE=$kxtd_interval_scale
isolate_from_host
conf=$LOCALAPPDATA/Kestrix
state=$conf/state
log=$tmp/kxtd.out
"$SIMHOST" reset >/dev/null

# scenario <check interval> [alice's answer as JSON]
scenario() {
  cat <<EOF
{"team": "demo", "enrollment": [{"secret": "demo-enroll-secret", "server_id": "srv-demo-1"}],
 "users": [{"id": "u-alice", "attributes": {"windows_user_name": "alice", "team_user_id": "t-alice",
            "user_status": "ACTIVE", "windows_admin": true, "revoke_sessions": false}}],
 "grants": [{"user": "u-alice", "server": "srv-demo-1", "admin": true}],
 "capabilities": {"AccountStateManager": true}, "refresh_by_seconds": 604800, "sync_next": 10,
 "access_check_interval": $1${2:+, \"access_check_answers\": {\"t-alice\": $2\}}}
EOF
}
scenario 2 >"$tmp/scenario.json"
"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
admin_token=$(jq -r .admin_token "$tmp/ready")
put_scenario() { scenario "$@" | curl -fsS --cacert "$tmp/tls/ca.pem" -o /dev/null \
  -H "Authorization: Bearer $admin_token" -X PUT --data-binary @- "$url/_admin/scenario"; }
checks() { local n; n=$(grep -c '"path":"/v1/server_access_check"' "$tmp/requests.jsonl" 2>/dev/null); echo "${n:-0}"; }
# Seconds between the last n+1 access checks, one per line.
gaps() {
  grep '"path":"/v1/server_access_check"' "$tmp/requests.jsonl" | tail -n $(($1 + 1)) | jq -r .time |
    python3 -c 'import sys,datetime as d
ts=[d.datetime.fromisoformat(l.strip()[:26].rstrip("Z")) for l in sys.stdin]
print(" ".join("%.1f" % (b-a).total_seconds() for a,b in zip(ts,ts[1:])))'
}
# gaps_near <want> <gaps...>: every gap within a second of want (a loaded
# machine answers late; 2 s and 5 s stay apart).
gaps_near() {
  local want=$1 g; shift
  for g in "$@"; do python3 -c "import sys; sys.exit(abs($g - $want) > 1.0)" || return 1; done
}
wait_checks() {
  local want=$(($(checks) + $1)) end=$((SECONDS + $2))
  until (($(checks) >= want)); do
    ((SECONDS >= end)) && return 1
    nap 0.1
  done
}

mkdir -p -m 700 "$state"
printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
KXTD_FORCE_INTERACTIVE=1 KXT_LOGLEVEL=DEBUG "$KXTD" >"$log" 2>&1 &
agent_pid=$!
wait_for 60 grep -q 'Initialization Successful' "$log" || { bad "agent started" "$(tail -5 "$log")"; exit 1; }
check "alice created" wait_for 30 quiet "$SIMHOST" user show alice

# ---- alice logs on; the first check comes one default interval (60 s, scaled) after start
session=$("$SIMHOST" session add --user alice --protocol rdp)
has_session() { "$SIMHOST" sessions | grep -q '\\alice$'; }
check "first access check" wait_checks 1 75
check "checks every 2 s" wait_checks 3 10
body=$(grep '"path":"/v1/server_access_check"' "$tmp/requests.jsonl" | tail -1 | jq -c '.body | fromjson')
check "request carries her team user id" test "$(jq -c .team_user_ids <<<"$body")" = '["t-alice"]'
check "request carries her session info" test "$(jq -c '.session_info' <<<"$body")" = '[{"team_user_id":"t-alice","opaque_session_id":""}]'
g=$(gaps 2)
check "gaps of 2 s ($g)" gaps_near 2 $g

# ---- re-timing by the header: 5 s, then 2 s again
put_scenario 5
wait_checks 3 20
g=$(gaps 2)
check "header 5 re-times the checks ($g)" gaps_near 5 $g
put_scenario 2
wait_checks 3 20
g=$(gaps 2)
check "header 2 re-times them back ($g)" gaps_near 2 $g

# ---- no access: her session ends within one check, the account stays
lines=$(wc -l <"$log")
put_scenario 2 '{"has_access": false, "has_admin_access": false}'
if wait_for 6 bash -c "! '$SIMHOST' sessions | grep -q '\\\\alice\$'"; then ok "no access: session logged off within one interval"
else bad "no access: session logged off within one interval" "$(tail -20 "$log")"; fi
check "no access: account stays" quiet "$SIMHOST" user show alice
check "no access: ACCESS_REVOKED applied" bash -c "tail -n +$((lines + 1)) '$log' | grep -q 'ACCESS_REVOKED'"

# ---- nobody logged on: no check is sent
wait_for 30 bash -c "tail -n +$((lines + 1)) '$log' | grep -q 'AccountStateSyncTask: no currently logged-in users were detected'"
n=$(checks)
sleep 5
check "nobody logged on: no check sent" test "$(checks)" = "$n"
check "nobody logged on: logged" bash -c "tail -n +$((lines + 1)) '$log' | grep -q 'AccountStateSyncTask: no currently logged-in users were detected'"

# ---- access back: active again, her new session stays
put_scenario 2
session=$("$SIMHOST" session add --user alice --protocol rdp)
lines=$(wc -l <"$log")
wait_checks 3 15
check "access back: session stays" has_session
# The next pass may come a little after the checks on a loaded machine.
# The pass's per-user line is rate limited (a burst of 100, then one an hour): on
# a slow machine the earlier passes may have used the burst up, and then her
# session outliving two more checks is what shows the status.
if wait_for 20 bash -c "tail -n +$((lines + 1)) '$log' | grep 'osedit/goal: processing user' | tail -1 | grep -Eq 'user_status[^A-Z]*ACTIVE'"; then
  ok "access back: ACTIVE"
elif grep -q 'Logging suppression activated' "$log" && wait_checks 2 15 && has_session; then
  ok "access back: ACTIVE (per-user lines rate limited; the session outlived two more checks)"
else bad "access back: ACTIVE" "$(tail -20 "$log")"; fi
check "access back: no session ended" bash -c "! tail -n +$((lines + 1)) '$log' | grep -qi 'logging off\\|logged off'"

# ---- the stored record
kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
agent_pid=""
keys=$(sqlite3 "$state/internal.db" "select cast(value as text) from kv where cast(bucket as text)='account_state_manager' and cast(key as text)='data'" 2>/dev/null |
  jq -c 'keys_unsorted' 2>/dev/null)
check "stored record: five keys in order ($keys)" \
  test "$keys" = '["brokered_logins","downgraded_brokered_logins","removed_brokered_logins","server_sync_usernames","revocation_states"]'

echo "account_state: $passed passed, $failed failed"
((failed == 0))
