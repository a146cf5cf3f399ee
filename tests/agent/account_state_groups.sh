#!/usr/bin/env bash
# Platform groups with the capability "AccountStateManager": the users the OS
# sync sees then carry "team-user-id:" ids while the platform's groups list
# their platform ids. A listed user still joins the group and stays in it
# through quiet polls; a membership removed by hand comes back; when the
# platform moves the membership the new member joins and the old one leaves.
#   account_state_groups.sh <kxtd> <kxt-standin> <simhost>
set -uo pipefail
KXTD=$1 STANDIN=$2 SIMHOST=$3
tmp=$(mktemp -d /tmp/kxtd-asmgroups-XXXXXX)
standin_pid="" agent_pid=""
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
trap stop_agent_and_standin EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
isolate_from_host
conf=$LOCALAPPDATA/Kestrix
state=$conf/state
log=$tmp/kxtd.out
"$SIMHOST" reset --language fr >/dev/null

# scenario <platform ids of the members of devs, JSON list>
scenario() {
  cat <<EOF
{"team": "demo", "enrollment": [{"secret": "demo-enroll-secret", "server_id": "srv-demo-1"}],
 "users": [{"id": "u-alice", "attributes": {"windows_user_name": "alice", "team_user_id": "t-alice",
            "user_status": "ACTIVE", "windows_admin": false, "revoke_sessions": false}},
           {"id": "u-bob", "attributes": {"windows_user_name": "bob", "team_user_id": "t-bob",
            "user_status": "ACTIVE", "windows_admin": false, "revoke_sessions": false}}],
 "groups": [{"id": "g-devs", "attributes": {"windows_group_name": "devs", "group_status": "ACTIVE",
             "group_members": $1}}],
 "grants": [{"user": "u-alice", "server": "srv-demo-1"}, {"user": "u-bob", "server": "srv-demo-1"}],
 "capabilities": {"AccountStateManager": true}, "refresh_by_seconds": 604800, "sync_next": 10}
EOF
}
scenario '["u-alice"]' >"$tmp/scenario.json"

"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
admin_token=$(jq -r .admin_token "$tmp/ready")
put_scenario() { scenario "$@" | curl -fsS --cacert "$tmp/tls/ca.pem" -o /dev/null \
  -H "Authorization: Bearer $admin_token" -X PUT --data-binary @- "$url/_admin/scenario"; }
syncs() { grep -c '"path":"/v1/server_sync"' "$tmp/requests.jsonl" 2>/dev/null || echo 0; }
# wait_polls N: until the agent has polled N more times.
wait_polls() { local want=$(($(syncs) + $1)); wait_for $((12 * $1 + 5)) bash -c "(( \$(grep -c '\"path\":\"/v1/server_sync\"' '$tmp/requests.jsonl') >= $want ))"; }
# in_devs <user>: the user is a member of devs on the host.
in_devs() { "$SIMHOST" group show devs 2>/dev/null | grep -q "^member: .*\\\\$1	"; }
not_in_devs() { quiet "$SIMHOST" group show devs && ! in_devs "$1"; }
removals() { grep -c "Removing local user '$1' from local group 'devs'" "$log"; }

mkdir -p -m 700 "$state"
printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
KXTD_FORCE_INTERACTIVE=1 KXT_LOGLEVEL=DEBUG "$KXTD" >"$log" 2>&1 &
agent_pid=$!
wait_for 60 grep -q 'Initialization Successful' "$log" || { bad "agent started" "$(tail -5 "$log")"; exit 1; }

# ---- the listed user joins the platform group, the other does not
check "alice created" wait_for 30 quiet "$SIMHOST" user show alice
check "bob created" wait_for 30 quiet "$SIMHOST" user show bob
if wait_for 30 in_devs alice; then ok "alice joins devs"; else bad "alice joins devs" "$(grep -i devs "$log" | tail -5)"; fi
check "bob not in devs" not_in_devs bob

# ---- quiet polls keep her there: no removal planned
wait_polls 2
check "alice still in devs after two polls" in_devs alice
check "no removal of alice logged" test "$(removals alice)" = 0

# ---- a membership removed by hand comes back
"$SIMHOST" group del-member devs alice
check "removed membership restored" wait_for 25 in_devs alice

# ---- the platform moves the membership to bob
put_scenario '["u-bob"]'
check "bob joins devs" wait_for 25 in_devs bob
check "alice leaves devs" wait_for 25 not_in_devs alice
wait_polls 1
check "bob stays in devs" in_devs bob
check "bob never removed" test "$(removals bob)" = 0

echo "account state groups e2e: $passed passed, $failed failed"
((failed == 0))
