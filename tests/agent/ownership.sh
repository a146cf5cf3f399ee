#!/usr/bin/env bash
# Accounts the agent does not own, end to end: kxtd (beside its own hooks) on
# a French simulated host against the stand-in platform (the agent's own
# intervals shortened tenfold, polls every 2 s), one fresh host and
# agent per scenario of the table below. An account the agent made, found
# under another spelling, gets no membership and a failing replace is not
# retried at every pass; an account the agent did not make (no "kxt-managed"
# user comment) is never replaced, deleted, logged off or given a membership,
# whatever its spelling, and the platform hears of it as an
# "account.conflict" event; built-in accounts are never targets (and the host
# refuses to delete them); two platform users whose names differ only in
# letter case leave one account; names Windows refuses are never created;
# hooks run only for changes made; and after a revocation a quiet host stays
# quiet: no change call, no change line. Waits count the agent's passes (a
# collection that plans nothing ends each one), never intervals.
#   ownership.sh <kxtd> <kxt-standin> <simhost> <kxt-tunnelclient>
set -uo pipefail
KXTD_BUILT=$1 STANDIN=$2 SIMHOST=$3 TUNNEL=$4
tmp=$(mktemp -d /tmp/kxtd-ownership-XXXXXX)
standin_pid="" agent_pid=""
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
trap stop_agent_and_standin EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
export KXTD_DEBUG_INTERVAL_SCALE=$kxtd_interval_scale KXTD_DEBUG_UPLOAD_PACE=500ms
isolate_from_host
broker_port=$(free_port)
export KXT_BROKERLISTENHOST=127.0.0.1 KXT_BROKERLISTENPORT=$broker_port
hooklog=$tmp/hooks.txt
admins="Administrateurs" rdp="Utilisateurs du Bureau à distance"

mkdir -p "$tmp/bin"
cp "$KXTD_BUILT" "$tmp/bin/kxtd"
logging_hooks "$tmp/bin" "$hooklog"

# platform <users as "id=name=status[=true]" ...>: every user granted (true:
# as an administrator); the group devs lists them all, unless $platform_groups
# (JSON array members) gives the groups; $platform_extra (JSON members) joins
# the scenario.
platform_extra="" platform_groups=""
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
  local groups=$platform_groups
  [[ -n $groups ]] || groups="{\"id\": \"g-devs\", \"attributes\": {\"windows_group_name\": \"devs\",
    \"group_status\": \"ACTIVE\", \"group_members\": [$ids]}}"
  cat <<EOF
{"team": "demo", "enrollment": [{"secret": "demo-enroll-secret", "server_id": "srv-demo-1"}],
 "users": [$users], "grants": [$grants],
 "groups": [$groups],
 ${platform_extra:+$platform_extra,}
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
mark=kxt-managed
# The platform users or groups of the conflicts of this kind the platform was
# told of, one a line (as often as told).
conflicts_told() {
  jq -r --arg kind "$1" 'select(.path == "/v1/server_events" and .status == 200) | .body | fromjson | .events[]?
    | select(.type == "account.conflict" and .details.kind == $kind) | .details.object_id' "$tmp/requests.jsonl" 2>/dev/null
}
told_of() { [[ $(conflicts_told "$1" | sort | tr '\n' ' ') == "$2" ]]; }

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
  platform_extra="" platform_groups=""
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

# ---- 1. Alice, made by the agent, and the platform's alice, whose replace fails.
setup_spelling() {
  "$SIMHOST" user add Alice --password 'Her-own-pw1' --user-comment "$mark" >/dev/null
  "$SIMHOST" fault add NetUserDel --code 5 >/dev/null
}
platform_spelling() { users=(u-alice=alice=ACTIVE=true); }
check_spelling() {
  local replace="Replacing local user 'Alice'" before
  before=$(tries "$replace")
  check "spelling: the replace was tried" test "$before" -gt 0
  wait_passes 4
  check "spelling: Alice not in $admins" not_member_of Alice "$admins"
  check "spelling: Alice not in $rdp" not_member_of Alice "$rdp"
  check "spelling: Alice not in devs" not_member_of Alice devs
  check "spelling: Alice still enabled with her own password" bash -c \
    "'$SIMHOST' user show Alice | grep -qx 'disabled: no' && echo Her-own-pw1 | '$SIMHOST' user check-password Alice"
  # Each pass that tries it tries it in all four cycles.
  check "spelling: the failed replace is tried in at most every other pass" \
    test $(($(tries "$replace") - before)) -le $((4 * 2))
  check "spelling: no user hook" test "$(grep -c '^user-' "$hooklog")" = 0
}

# ---- 1b. Accounts someone else made under the platform users' names: an
# administrator of exactly her name, a disabled and a revoked user of exactly
# theirs (the revoked one logged on), an active one under another spelling.
setup_foreign() {
  local u
  for u in alice bob carol Dave; do "$SIMHOST" user add "$u" --password 'Her-own-pw1' >/dev/null; done
  "$SIMHOST" session add --user carol --protocol rdp >/dev/null
  : >"$KXSIM_ROOT/changes.log"  # the agent's calls only
}
platform_foreign() { users=(u-alice=alice=ACTIVE=true u-bob=bob=DISABLED u-carol=carol=ACCESS_REVOKED u-dave=dave=ACTIVE); }
check_foreign() {
  wait_passes 3
  check "foreign: alice not in $admins" not_member_of alice "$admins"
  check "foreign: alice not in $rdp" not_member_of alice "$rdp"
  check "foreign: alice not in devs" not_member_of alice devs
  check "foreign: alice enabled with her own password" bash -c \
    "'$SIMHOST' user show alice | grep -qx 'disabled: no' && echo Her-own-pw1 | '$SIMHOST' user check-password alice"
  check "foreign: bob kept" exists bob
  check "foreign: carol still logged on" bash -c "'$SIMHOST' sessions | grep -q '\\\\carol\$'"
  check "foreign: Dave kept, no dave made" bash -c "'$SIMHOST' users | cut -f1 | grep -ix dave | grep -qx Dave"
  check "foreign: no account change but the platform group" test "$(changes | grep -v -x -F "$(printf 'NetLocalGroupAdd\tdevs')" |
    grep -c -E '^(NetUser|NetLocalGroup|WTSLogoffSession|TerminateProcess|DeleteProfile)')" = 0
  check "foreign: no user hook" test "$(grep -c '^user-' "$hooklog")" = 0
  check "foreign: each conflict logged once" \
    test "$(errors_logged 'user-goal: a local account the agent did not create has this name, it is left alone')" = 4
  check "foreign: the platform told of each once" wait_for 30 told_of foreign_account "u-alice u-bob u-carol u-dave "
}

# ---- 1c. Groups someone else made (devs, no mark, bob in it) and the built-in
# Invités, under the names of platform groups listing ann: ann joins neither
# and bob, whom the agent made but devs does not list, stays in devs; the
# built-in groups the agent itself lists are served as ever.
setup_foreigngroup() {
  "$SIMHOST" group add devs --comment "their own" >/dev/null
  "$SIMHOST" user add bob --password 'Pw-12345678' --user-comment "$mark" >/dev/null
  "$SIMHOST" group add-member devs bob >/dev/null
  : >"$KXSIM_ROOT/changes.log"  # the agent's calls only
}
platform_foreigngroup() {
  users=(u-ann=ann=ACTIVE=true u-bob=bob=ACTIVE)
  platform_groups='{"id": "g-devs", "attributes": {"windows_group_name": "devs", "group_status": "ACTIVE",
   "group_members": ["u-ann"]}},
  {"id": "g-guests", "attributes": {"windows_group_name": "Invités", "group_status": "ACTIVE",
   "group_members": ["u-ann", "u-bob"]}}'
}
check_foreigngroup() {
  check "foreigngroup: ann created and in $admins" wait_for 30 member_of ann "$admins"
  wait_passes 3
  check "foreigngroup: ann in $rdp" member_of ann "$rdp"
  check "foreigngroup: bob in $rdp" member_of bob "$rdp"
  check "foreigngroup: ann not in devs" not_member_of ann devs
  check "foreigngroup: bob still in devs" member_of bob devs
  check "foreigngroup: ann not in Invités" not_member_of ann Invités
  check "foreigngroup: bob not in Invités" not_member_of bob Invités
  check "foreigngroup: devs kept its comment" bash -c "'$SIMHOST' group show devs | grep -qx 'comment: their own'"
  # ann to both built-in groups the agent lists, bob to one; nothing removed.
  check "foreigngroup: three member adds, no removal" test \
    "$(changes | grep -c '^NetLocalGroupAddMembers') $(changes | grep -c -E '^NetLocalGroup(Del|DelMembers|Add)\b')" = "3 0"
  check "foreigngroup: devs logged once" test \
    "$(errors_logged 'group-member-goal: a local group the agent did not create has this name, its members are left alone')" = 1
  check "foreigngroup: the platform told once" wait_for 30 told_of foreign_group "g-devs "
  check "foreigngroup: the platform told of Invités once" wait_for 30 told_of builtin_group "g-guests "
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
  check "builtin: the platform told of each once" wait_for 30 told_of builtin_account "u-admin u-guest "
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

# ---- 7. The RDP broker asked for accounts the agent does not manage: eve,
# whom someone else made, and ann under another spelling ("ANN"); ann herself
# is served.
rdptcp='HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp'
hex() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }
# client_cert NAME: NAME.pem and NAME.key under $tmp/pki, for the server user NAME.
client_cert() {
  printf '%s\n' basicConstraints=critical,CA:FALSE extendedKeyUsage=clientAuth \
    "1.3.6.1.4.1.32473.2.4=DER:$(hex "$1")" "1.3.6.1.4.1.32473.3.2=DER:$(hex srv-demo-1)" >"$tmp/pki/$1.ext"
  openssl req -newkey rsa:2048 -nodes -keyout "$tmp/pki/$1.key" -out "$tmp/pki/$1.csr" -subj "/CN=$1" 2>/dev/null
  openssl x509 -req -in "$tmp/pki/$1.csr" -CA "$tmp/pki/ca.pem" -CAkey "$tmp/pki/ca.key" -CAcreateserial -days 2 \
    -extfile "$tmp/pki/$1.ext" -out "$tmp/pki/$1.pem" 2>/dev/null
}
setup_broker() {
  mkdir -p "$tmp/pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/pki/ca.key" -out "$tmp/pki/ca.pem" -subj /CN=rdp-ca \
    -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  local n
  for n in eve ann ANN; do client_cert "$n"; done
  "$SIMHOST" user add eve --password 'Her-own-pw1' --flags 66115 >/dev/null
  "$SIMHOST" reg set --type binary "$rdptcp" SSLCertificateSHA1Hash 0a1b2c >/dev/null
}
platform_broker() {
  local ca
  ca=$(jq -Rs . "$tmp/pki/ca.pem")
  platform_extra="\"trusts\": [{\"id\": \"t-rdp\", \"attributes\": {\"ca_type\": \"rdp\", \"x509_certificate\": $ca}}],
 \"server_certs\": [$ca]"
  users=(u-ann=ann=ACTIVE u-eve=eve=ACTIVE)
}
# session NAME: the tunnel client asks the broker for a session as NAME.
session() {
  timeout 30 "$TUNNEL" --broker "127.0.0.1:$broker_port" --server-cert "$tmp/pki/broker.pem" \
    --cert "$tmp/pki/$1.pem" --key "$tmp/pki/$1.key" --once >"$tmp/tunnel-$1.json" 2>"$tmp/tunnel-$1.err"
}
no_session() { ! session "$1"; }
disabled() { "$SIMHOST" user show "$1" | grep -qx 'disabled: yes'; }
enabled() { "$SIMHOST" user show "$1" | grep -qx 'disabled: no'; }
check_broker() {
  wait_for 60 grep -q 'msg="Initialization Successful" peerchild=broker' "$log" ||
    { bad "broker: child serving" "$(grep -i broker "$log" | tail -5)"; return; }
  check "broker: ann created by OS sync" wait_for 30 exists ann
  openssl s_client -connect "127.0.0.1:$broker_port" -cert "$tmp/pki/ann.pem" -key "$tmp/pki/ann.key" </dev/null \
    2>/dev/null | openssl x509 >"$tmp/pki/broker.pem"
  check "broker: no session for eve" no_session eve
  check "broker: eve still disabled" disabled eve
  check "broker: no session for ANN" no_session ANN
  check "broker: ann still disabled" disabled ann
  check "broker: each refusal logged" test "$(grep -F 'msg="Getting credentials failed!"' "$log" |
    grep -F 'not an account the agent manages' | grep -c -e 'username=eve' -e 'username=ANN')" = 2
  # A disabled account cannot log on: enabled here, eve shows her password kept.
  "$SIMHOST" user flags eve 66113 >/dev/null
  check "broker: eve kept her own password" bash -c "echo Her-own-pw1 | '$SIMHOST' user check-password eve"
  check "broker: a session for ann" session ann
  check "broker: ann enabled" enabled ann
  check "broker: ann's password is the one sealed to her" bash -c \
    "jq -j .password '$tmp/tunnel-ann.json' | '$SIMHOST' user check-password ann"
}

# SCENARIOS="a b" runs only those.
for scenario in ${SCENARIOS:-spelling foreign foreigngroup builtin duplicate badname hooks quiet broker}; do
  start_agent "$scenario" && "check_$scenario"
done
stop_agent

echo "ownership: $passed passed, $failed failed"
((failed == 0))
