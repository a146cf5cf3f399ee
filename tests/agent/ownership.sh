#!/usr/bin/env bash
# Accounts the agent does not own, end to end: kxtd (beside its own hooks) on
# a French simulated host against the stand-in platform (the agent's own
# intervals shortened tenfold, polls every 2 s), one fresh host and
# agent per scenario of the table below. A foreign account found under another
# spelling gets no membership and a failing replace is not retried at every
# pass; built-in accounts are never targets (and the host refuses to delete
# them); two platform users whose names differ only in letter case leave one
# account; names Windows refuses are never created; hooks run only for changes
# made; and after a revocation a quiet host stays quiet: no change call, no
# change line. Waits count the agent's passes (a collection that plans
# nothing ends each one), never intervals.
#   ownership.sh <kxtd> <kxt-standin> <simhost>
set -uo pipefail
KXTD_BUILT=$1 STANDIN=$2 SIMHOST=$3
tmp=$(mktemp -d /tmp/kxtd-ownership-XXXXXX)
standin_pid="" agent_pid=""
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
trap stop_agent_and_standin EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
export KXTD_DEBUG_INTERVAL_SCALE=$kxtd_interval_scale
isolate_from_host
hooklog=$tmp/hooks.txt
admins="Administrateurs" rdp="Utilisateurs du Bureau à distance"

mkdir -p "$tmp/bin"
cp "$KXTD_BUILT" "$tmp/bin/kxtd"
logging_hooks "$tmp/bin" "$hooklog"

# platform <users as "id=name=status[=true]" ...>: every user granted (true:
# as an administrator); the group devs lists them all.
platform() {
  local users="" grants="" ids="" spec id name status admin rest
  for spec in "$@"; do
    id=${spec%%=*} rest=${spec#*=} admin=false
    if [[ $rest == *=true ]]; then admin=true rest=${rest%=true}; fi
    status=${rest##*=} name=${rest%=*}
    users+="${users:+,}{\"id\": \"$id\", \"attributes\": {\"windows_user_name\": $(jq -n --arg n "$name" '$n'),
      \"user_status\": \"$status\", \"windows_admin\": $admin, \"revoke_sessions\": false}}"
    grants+="${grants:+,}{\"user\": \"$id\", \"server\": \"srv-demo-1\", \"admin\": $admin}"
    ids+="${ids:+,}\"$id\""
  done
  cat <<EOF
{"team": "demo", "enrollment": [{"secret": "demo-enroll-secret", "server_id": "srv-demo-1"}],
 "users": [$users], "grants": [$grants],
 "groups": [{"id": "g-devs", "attributes": {"windows_group_name": "devs", "group_status": "ACTIVE",
             "group_members": [$ids]}}],
 "capabilities": {"AccountStateManager": false}, "refresh_by_seconds": 604800, "sync_next": 2}
EOF
}

platform >"$tmp/scenario.json"
"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
admin_token=$(jq -r .admin_token "$tmp/ready")
put_platform() {
  platform "$@" | curl -fsS --cacert "$tmp/tls/ca.pem" -o /dev/null -H "Authorization: Bearer $admin_token" \
    -X PUT --data-binary @- "$url/_admin/scenario"
}

log=""
# Changes the agent applied whose description holds this text.
tries() { grep -F 'msg="osedit: applying change to system"' "$log" | grep -c -F -- "$1"; }
# Error lines of the agent's log with this message.
errors_logged() { grep -F 'level=error' "$log" | grep -c -F -- "msg=\"$1\""; }
# Passes ended so far: a pass ends with a collection that plans nothing, with
# its fourth collection, or with an error.
passes() {
  awk '/osedit: goals prepared/ { n++; if ($0 ~ /goal_count=0( |$)/ || n == 4) { p++; n = 0 } }
       /sync users attempt failed/ { p++; n = 0 } END { print p + 0 }' "$log"
}
passes_at_least() { (($(passes) >= $1)); }
# wait_passes N: until N more passes have ended.
wait_passes() { wait_for $((20 * $1 + 10)) passes_at_least $(($(passes) + $1)); }
# Calls that changed (or tried to change) the host's accounts, groups,
# sessions or processes, one a line.
changes() { "$SIMHOST" changes; }
member_of() { "$SIMHOST" group show "$2" 2>/dev/null | grep -q "^member: .*\\\\$1	"; }
not_member_of() { ! member_of "$@"; }
sid_of() { "$SIMHOST" user show "$1" 2>/dev/null | sed -n 's/^sid: //p'; }
exists() { "$SIMHOST" user show "$1" >/dev/null 2>&1; }
absent() { ! exists "$1"; }
hooks_for() { grep -c -x -- "$1" "$hooklog"; }

# start_agent <scenario>: a fresh host and agent state, the scenario's
# platform, then the agent until its first pass ended.
start_agent() {
  stop_agent
  rm -rf "$KXSIM_ROOT" "$LOCALAPPDATA"
  "$SIMHOST" reset --language fr >/dev/null
  : >"$hooklog"
  log=$tmp/kxtd-$1.out
  "setup_$1"
  local users=()
  "platform_$1"
  put_platform "${users[@]}"
  local conf=$LOCALAPPDATA/Kestrix
  mkdir -p -m 700 "$conf/state"
  printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
  KXTD_FORCE_INTERACTIVE=1 KXT_LOGLEVEL=DEBUG "$tmp/bin/kxtd" >"$log" 2>&1 &
  agent_pid=$!
  wait_for 60 grep -q 'Initialization Successful' "$log" || { bad "$1: agent started" "$(tail -5 "$log")"; return 1; }
  wait_passes 1 || { bad "$1: first pass" "$(tail -20 "$log")"; return 1; }
}
stop_agent() {
  [[ -n "$agent_pid" ]] && kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  agent_pid=""
}

# ---- 1. A foreign Alice and the platform's alice, whose replace fails.
setup_foreign() {
  "$SIMHOST" user add Alice --password 'Her-own-pw1' >/dev/null
  "$SIMHOST" fault add NetUserDel --code 5 >/dev/null
}
platform_foreign() { users=(u-alice=alice=ACTIVE=true); }
check_foreign() {
  local replace="Replacing local user 'Alice'" before
  before=$(tries "$replace")
  check "foreign: the replace was tried" test "$before" -gt 0
  wait_passes 4
  check "foreign: Alice not in $admins" not_member_of Alice "$admins"
  check "foreign: Alice not in $rdp" not_member_of Alice "$rdp"
  check "foreign: Alice not in devs" not_member_of Alice devs
  check "foreign: Alice still enabled with her own password" bash -c \
    "'$SIMHOST' user show Alice | grep -qx 'disabled: no' && echo Her-own-pw1 | '$SIMHOST' user check-password Alice"
  # Each pass that tries it tries it in all four cycles.
  check "foreign: the failed replace is tried in at most every other pass" \
    test $(($(tries "$replace") - before)) -le $((4 * 2))
  check "foreign: no user hook" test "$(grep -c '^user-' "$hooklog")" = 0
}

# ---- 2. Platform users naming the built-in Guest and Administrator.
setup_builtin() { :; }
platform_builtin() { users=(u-admin=Administrator=DELETED u-guest=Guest=DISABLED); }
check_builtin() {
  wait_passes 2
  check "builtin: Guest kept" exists Guest
  check "builtin: Administrator kept" exists Administrator
  check "builtin: no delete tried" test "$(changes | grep -c '^NetUserDel')" = 0
  check "builtin: no user hook" test "$(grep -c '^user-' "$hooklog")" = 0
  check "builtin: each conflict logged once" test "$(errors_logged 'user-goal: a built-in account is never changed')" = 2
  local out
  out=$("$SIMHOST" user del Guest 2>&1)
  check "builtin: the host refuses to delete Guest (1371)" \
    bash -c "! '$SIMHOST' user del Guest 2>/dev/null && [[ '$out' == *'built-in accounts'* ]]"
  check "builtin: the host refuses to delete Administrator" bash -c "! '$SIMHOST' user del Administrator 2>/dev/null"
}

# ---- 3. Two platform users whose names differ only in letter case.
setup_duplicate() { :; }
platform_duplicate() { users=(u-dup2=DUPUSER=ACTIVE u-dup1=dupuser=ACTIVE); }
check_duplicate() {
  check "duplicate: one account, the lowest id's spelling" wait_for 30 bash -c \
    "'$SIMHOST' users | cut -f1 | grep -ix dupuser | grep -qx dupuser"
  wait_passes 1
  local sid
  sid=$(sid_of dupuser)
  wait_passes 3
  check "duplicate: the account kept its SID" test "$(sid_of dupuser)" = "$sid"
  check "duplicate: created once" test "$(grep -ic '^user-created dupuser ' "$hooklog")" = 1
  check "duplicate: never deleted" test "$(grep -c '^user-deleted' "$hooklog")" = 0
  check "duplicate: logged once with both ids" bash -c \
    "test \$(grep -F level=error '$log' | grep -F 'another platform user has this Windows user name' | grep -F u-dup1 | grep -c -F u-dup2) = 1"
}

# ---- 4. Names Windows refuses.
bad_names=($'line\nbreak' 'a/b' 'x:y' 'abcdefghijklmnopqrstu' '. .')
setup_badname() { :; }
platform_badname() {
  local i=0 n
  for n in "${bad_names[@]}"; do users+=("u-bad$((i++))=$n=ACTIVE"); done
  users+=(u-ok=okuser=ACTIVE)
}
check_badname() {
  check "badname: a valid name is created" wait_for 30 exists okuser
  wait_passes 2
  check "badname: only okuser exists" test "$("$SIMHOST" users | cut -f1 | LC_ALL=C sort | tr '\n' ' ')" = \
    "Administrator DefaultAccount Guest okuser "
  check "badname: no add tried for a refused name" test "$(changes | grep -c '^NetUserAdd')" = 1
  check "badname: each refusal logged once" test "$(errors_logged 'user-goal: Windows refuses this user name, user left out')" = "${#bad_names[@]}"
  local n
  for n in $'ctl\x01' 'a"b' 'a\b' 'a[b' 'a]b' 'a;b' 'a|b' 'a=b' 'a,b' 'a+b' 'a*b' 'a?b' 'a<b' 'a>b' '...' 'abcdefghijklmnopqrstu'; do
    check "badname: the host refuses $(printf %q "$n")" bash -c \
      "out=\$('$SIMHOST' user add \"\$1\" --password Pw-12345678 2>&1); [[ \$? != 0 && \$out == *'user name or group name parameter is invalid'* ]]" _ "$n"
  done
  check "badname: the host takes 20 characters with accents" quiet "$SIMHOST" user add 'éééééééééééééééééééé' --password Pw-12345678
}

# ---- 5. Hooks only for changes made: carol's creation always fails.
setup_hooks() { "$SIMHOST" fault add NetUserAdd --target carol --code 5 >/dev/null; }
platform_hooks() { users=(u-carol=carol=ACTIVE u-dave=dave=ACTIVE); }
check_hooks() {
  check "hooks: dave created" wait_for 30 exists dave
  local create="Creating local user 'carol'" before
  before=$(tries "$create")
  wait_passes 4
  check "hooks: user-created for dave once" test "$(hooks_for 'user-created dave ')" = 1
  check "hooks: no user-created for carol" test "$(hooks_for 'user-created carol ')" = 0
  check "hooks: carol not created" absent carol
  check "hooks: the failed creation is tried in at most every other pass" \
    test $(($(tries "$create") - before)) -le $((4 * 2))
}

# ---- 6. A grant, a revocation, then three quiet passes.
setup_quiet() { :; }
platform_quiet() { users=(u-bob=bob=ACTIVE); }
check_quiet() {
  check "quiet: bob created and in $rdp" wait_for 30 member_of bob "$rdp"
  local session
  session=$("$SIMHOST" session add --user bob --protocol rdp)
  "$SIMHOST" process add notepad.exe --user bob --session "$session" >/dev/null
  put_platform u-bob=bob=ACCESS_REVOKED
  check "quiet: revoked: session ended" wait_for 30 bash -c "! '$SIMHOST' sessions | grep -q '\\\\bob\$'"
  wait_passes 1
  local calls lines
  calls=$(changes | wc -l) lines=$(wc -l <"$log")
  wait_passes 3
  check "quiet: no host change in three passes" test "$(changes | wc -l)" = "$calls"
  check "quiet: no change line in three passes" bash -c \
    "! tail -n +$((lines + 1)) '$log' | grep -q -e 'osedit: applying change to system' -e 'level=info.*Removing current local user access'"
  check "quiet: the account stays" exists bob
}

for scenario in foreign builtin duplicate badname hooks quiet; do
  start_agent "$scenario" && "check_$scenario"
done
stop_agent

echo "ownership: $passed passed, $failed failed"
((failed == 0))
