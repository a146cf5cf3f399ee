#!/usr/bin/env bash
# OS sync end to end: kxtd (copied beside its own hooks directory) on a French
# simulated host against the stand-in platform, polled every 2 s (the agent's
# own intervals shortened tenfold: the shortest period object sync takes from
# the platform is then 1 s). A grant
# becomes a local account with its group memberships, a revocation ends the
# user's sessions and processes, a disabled user is deleted, a membership
# removed by hand comes back, a steady state changes nothing, snapshots that
# arrive during a slow hook are dropped, and host faults are survived.
#   ossync.sh <kxtd> <kxt-standin> <simhost>
set -uo pipefail
KXTD_BUILT=$1 STANDIN=$2 SIMHOST=$3
tmp=$(mktemp -d /tmp/kxtd-ossync-XXXXXX)
standin_pid="" agent_pid=""
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
trap stop_agent_and_standin EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
export KXTD_DEBUG_INTERVAL_SCALE=$kxtd_interval_scale
isolate_from_host
conf=$LOCALAPPDATA/Kestrix
state=$conf/state
log=$tmp/kxtd.out
hooklog=$tmp/hooks.txt
admins="Administrateurs" rdp="Utilisateurs du Bureau à distance"

# The agent runs from its own directory, so its hooks are the ones below.
mkdir -p "$tmp/bin"
cp "$KXTD_BUILT" "$tmp/bin/kxtd"
logging_hooks "$tmp/bin" "$hooklog"
touch "$hooklog"

"$SIMHOST" reset --language fr >/dev/null

# scenario <alice's status> [extra groups as JSON objects, comma-separated]
scenario() {
  cat <<EOF
{"team": "demo", "enrollment": [{"secret": "demo-enroll-secret", "server_id": "srv-demo-1"}],
 "users": [{"id": "u-alice", "attributes": {"windows_user_name": "alice", "user_status": "$1",
            "windows_admin": true, "revoke_sessions": false}}],
 "groups": [{"id": "g-devs", "attributes": {"windows_group_name": "devs", "group_status": "ACTIVE",
             "group_members": ["u-alice"]}}${2:+, $2}],
 "grants": [$(granted && echo '{"user": "u-alice", "server": "srv-demo-1", "admin": true}')],
 "capabilities": {"AccountStateManager": false}, "refresh_by_seconds": 604800, "sync_next": 2}
EOF
}
grant=0
granted() { ((grant)); }
scenario ACTIVE >"$tmp/scenario.json"

"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
admin_token=$(jq -r .admin_token "$tmp/ready")
admin() { curl -fsS --cacert "$tmp/tls/ca.pem" -o /dev/null -H "Authorization: Bearer $admin_token" -X "$1" --data-binary @- "$url/_admin/$2"; }
put_scenario() { scenario "$@" | admin PUT scenario; }
syncs() { grep -c '"path":"/v1/server_sync"' "$tmp/requests.jsonl" 2>/dev/null || echo 0; }
# wait_polls N: until the agent has polled N more times.
wait_polls() { local want=$(($(syncs) + $1)); wait_for $((12 * $1 + 5)) bash -c "(( \$(grep -c '\"path\":\"/v1/server_sync\"' '$tmp/requests.jsonl') >= $want ))"; }
members() { "$SIMHOST" group show "$1" 2>/dev/null | grep -c "^member: .*\\\\alice	"; }
is_member() { [[ $(members "$1") == 1 ]]; }
not_member() { [[ $(members "$1") == 0 ]]; }
host_digest() { { sqlite3 "$KXSIM_ROOT"/host.db .dump; cat "$KXSIM_ROOT"/sessions.json; } 2>/dev/null | sha256sum; }

mkdir -p -m 700 "$state"
printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
KXTD_FORCE_INTERACTIVE=1 KXT_LOGLEVEL=DEBUG "$tmp/bin/kxtd" >"$log" 2>&1 &
agent_pid=$!
wait_for 60 grep -q 'Initialization Successful' "$log" || { bad "agent started" "$(tail -5 "$log")"; exit 1; }

# ---- before the grant: the platform group exists, alice does not
check "group devs created" wait_for 25 quiet "$SIMHOST" group show devs
check "devs carries kxt-managed" bash -c "'$SIMHOST' group show devs | grep -qx 'comment: kxt-managed'"
check "alice not created before the grant" bash -c "! '$SIMHOST' user show alice >/dev/null 2>&1"

# ---- the grant
grant=1
echo '{"user": "u-alice", "server": "srv-demo-1", "admin": true}' | admin POST grant
shows() { "$SIMHOST" user show alice 2>/dev/null | grep -qx "$1"; }
if wait_for 25 shows 'user comment: kxt-managed'; then ok "grant: alice created with user comment kxt-managed"
else bad "grant: alice created with user comment kxt-managed" "$(tail -20 "$log")"; fi
check "alice: disabled" shows 'disabled: yes'
check "alice in $admins" wait_for 30 is_member "$admins"
check "alice in $rdp" wait_for 30 is_member "$rdp"
check "alice in devs" wait_for 30 is_member devs
check "hook: group-created devs" grep -qx 'group-created  devs' "$hooklog"
check "hook: user-created alice" grep -qx 'user-created alice ' "$hooklog"
updated=$(grep '^group-updated ' "$hooklog" | sort)
expected=$(printf 'group-updated  %s\n' "$admins" "$rdp" devs | sort)
check "hook: one group-updated per membership, group name only" test "$updated" = "$expected"

# ---- revocation: sessions and processes end, the account stays
session=$("$SIMHOST" session add --user alice --protocol rdp)
"$SIMHOST" process add notepad.exe --user alice --session "$session" >/dev/null
alice_sid=$("$SIMHOST" user show alice | sed -n 's/^sid: //p')
has_session() { "$SIMHOST" sessions | grep -q '\\alice$'; }
has_process() { "$SIMHOST" processes | grep -q "	$alice_sid	"; }
check "alice has an RDP session" has_session
check "alice has a process" has_process
put_scenario ACCESS_REVOKED
check "revoked: session ended" wait_for 25 bash -c "! '$SIMHOST' sessions | grep -q '\\\\alice\$'"
check "revoked: process ended" wait_for 30 bash -c "! '$SIMHOST' processes | grep -q '	$alice_sid	'"
check "revoked: account stays" quiet "$SIMHOST" user show alice

# ---- a membership removed by hand comes back
put_scenario ACTIVE
wait_polls 1
"$SIMHOST" group del-member devs alice
check "removed membership restored at the next poll" wait_for 25 is_member devs

# ---- steady state: no changing host call, no hook
wait_polls 1
before=$(host_digest) hooks_before=$(wc -l <"$hooklog")
wait_polls 2
check "steady state: host unchanged" test "$(host_digest)" = "$before"
check "steady state: no hook ran" test "$(wc -l <"$hooklog")" = "$hooks_before"

# ---- faults
"$SIMHOST" fault add LookupAccountSid --code 1332 >/dev/null
lines=$(wc -l <"$log")
"$SIMHOST" group del-member devs alice
before=$(host_digest)
wait_polls 2
check "LookupAccountSid fault: sync users attempt failed" bash -c "tail -n +$((lines + 1)) '$log' | grep -q 'sync users attempt failed.'"
check "LookupAccountSid fault: host unchanged" test "$(host_digest)" = "$before"
"$SIMHOST" fault clear LookupAccountSid >/dev/null
check "after the fault: membership restored" wait_for 25 is_member devs

"$SIMHOST" fault add NetLocalGroupAddMembers --code 5 >/dev/null
lines=$(wc -l <"$log")
"$SIMHOST" group del-member devs alice
wait_polls 1
check "NetLocalGroupAddMembers fault: goal failed logged" wait_for 25 bash -c "tail -n +$((lines + 1)) '$log' | grep -q 'osedit: goal failed'"
check "NetLocalGroupAddMembers fault: no sync error" bash -c "! tail -n +$((lines + 1)) '$log' | grep -q 'sync users attempt failed.'"
"$SIMHOST" fault clear NetLocalGroupAddMembers >/dev/null
check "after the fault: membership restored" wait_for 25 is_member devs

# ---- disabled: account, profile directory and profile-list key go
profile=$("$SIMHOST" user profile alice)
profile_key="HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\$alice_sid"
check "alice has a profile" test -d "$profile"
put_scenario DISABLED
check "disabled: account deleted" wait_for 25 bash -c "! '$SIMHOST' user show alice >/dev/null 2>&1"
# The profile and the hook follow the account's deletion within the same pass.
check "disabled: profile directory removed" wait_for 25 test ! -e "$profile"
check "disabled: profile-list key removed" wait_for 25 bash -c "! '$SIMHOST' reg list '$profile_key' >/dev/null 2>&1"
check "hook: user-deleted alice" wait_for 25 grep -qx 'user-deleted alice ' "$hooklog"

# ---- snapshots offered during a slow hook are dropped; the newest one wins
# The hook notes where the agent's log and the platform's request log stood
# when it started and when it ended.
cat >"$tmp/bin/hooks/user-created.d/20-slow.bat" <<EOF
#!/bin/sh
echo \$(wc -l <"$log") \$(grep -c server_sync "$tmp/requests.jsonl") >"$tmp/slow.start"
sleep 8
echo \$(wc -l <"$log") \$(grep -c server_sync "$tmp/requests.jsonl") >"$tmp/slow.end"
EOF
chmod +x "$tmp/bin/hooks/user-created.d/20-slow.bat"
qa='{"id": "g-qa", "attributes": {"windows_group_name": "qa", "group_status": "ACTIVE", "group_members": ["u-alice"]}}'
ops='{"id": "g-ops", "attributes": {"windows_group_name": "ops", "group_status": "ACTIVE", "group_members": ["u-alice"]}}'
put_scenario ACTIVE
if wait_for 25 test -s "$tmp/slow.start"; then
  put_scenario ACTIVE "$qa"
  sleep 3
  put_scenario ACTIVE "$ops"
  check "slow hook ended" wait_for 20 test -s "$tmp/slow.end"
  read -r log_start polls_start <"$tmp/slow.start"
  read -r log_end polls_end <"$tmp/slow.end"
  check "a snapshot was offered while the hook ran" test "$polls_end" -gt "$polls_start"
  check "no collection while the hook ran" bash -c "! sed -n '$((log_start + 1)),${log_end}p' '$log' | grep -q 'osedit: running collector'"
  check "newest scenario applied" wait_for 25 is_member ops
  check "group ops created once" test "$(grep -cx 'group-created  ops' "$hooklog")" = 1
  check "dropped scenario never applied" bash -c "! '$SIMHOST' group show qa >/dev/null 2>&1"
else
  bad "slow hook started"
fi

echo "ossync: $passed passed, $failed failed"
((failed == 0))
