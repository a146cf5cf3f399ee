#!/usr/bin/env bash
# Server-account passwords end to end: kxtd with account management switched
# on by the stand-in's sync headers (interval 1 s), a local svc-backup, and
# passwords sealed by python3-cryptography to the key each run advertises.
# Rotation, a refused change (1322), drift and its correction, a restart's new
# key, a stop during enforcement, a deleted account, the stop time and where a
# password must never show up.
#   account_event_loop.sh <kxtd> <kxt-standin> <simhost> <seal_password.py>
set -uo pipefail
KXTD=$1 STANDIN=$2 SIMHOST=$3 SEAL=$4
tmp=$(mktemp -d /tmp/kxtd-ael-XXXXXX)
standin_pid="" agent_pid=""

source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
trap stop_agent_and_standin EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem TMPDIR=$tmp/tmp
# The agent's own intervals shortened tenfold; syncs every 2 s.
export KXTD_DEBUG_INTERVAL_SCALE=$kxtd_interval_scale
isolate_from_host
mkdir -p "$TMPDIR"
conf=$LOCALAPPDATA/Kestrix
state=$conf/state
log=$tmp/kxtd.out
reqs=$tmp/requests.jsonl
"$SIMHOST" reset >/dev/null
"$SIMHOST" user add svc-backup --password 'Initial-1' >/dev/null

# Passwords live in shell variables only and travel on standard input.
marker() { echo "MRK$(head -c 15 /dev/urandom | base64 | tr -d '/+=')"; }
M1=$(marker) M2=$(marker) M3=$(marker)

# scenario [management header]
scenario() {
  cat <<EOF2
{"team": "demo", "enrollment": [{"secret": "demo-enroll-secret", "server_id": "srv-demo-1"}],
 "users": [{"id": "u-alice", "attributes": {"windows_user_name": "alice", "team_user_id": "t-alice",
            "user_status": "ACTIVE", "windows_admin": false, "revoke_sessions": false}}],
 "grants": [{"user": "u-alice", "server": "srv-demo-1", "admin": false}],
 "capabilities": {"AccountStateManager": true}, "refresh_by_seconds": 604800, "sync_next": 2,
 "account_management": "${1:-true}", "account_event_loop_interval": 1}
EOF2
}
scenario >"$tmp/scenario.json"
"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$reqs" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
admin_token=$(jq -r .admin_token "$tmp/ready")
put() { curl -fsS --cacert "$tmp/tls/ca.pem" -o /dev/null -H "Authorization: Bearer $admin_token" -X PUT \
  --data-binary @- "$url/_admin/scenario"; }
put_scenario() { scenario "$@" | put; }
# seal <account id> <user> <password id> <password>...: the scenario answers
# these policies, each sealed to the key of the newest request.
seal() {
  local doc; doc=$(scenario)
  while (($# >= 4)); do
    local one; one=$(printf '%s' "$4" | /usr/bin/python3 "$SEAL" scenario "$reqs" <(echo "$doc") "$1" "$2" "$3") || return 1
    doc=$(jq -c --argjson prev "$doc" '.account_state.server_account_policies = (($prev.account_state.server_account_policies // []) + .account_state.server_account_policies)' <<<"$one")
    shift 4
  done
  put <<<"$doc"
}
# Bodies of the account-state requests, one JSON per line.
bodies() { grep '"path":"/v1/server_account_state"' "$reqs" 2>/dev/null | jq -c '.body | fromjson'; }
nreq() { local n; n=$(grep -c '"path":"/v1/server_account_state"' "$reqs" 2>/dev/null); echo "${n:-0}"; }
wait_reqs() { local want=$(($(nreq) + $1)); wait_for "$2" bash -c "(( \$(grep -c '\"path\":\"/v1/server_account_state\"' '$reqs') >= $want ))"; }
last() { bodies | tail -1; }
export -f bodies
export reqs
# reports_since <n> <jq filter>: reports in requests after the n-th that match.
reports_since() { bodies | tail -n +$(($1 + 1)) | jq -c ".password_action_reports // [] | .[] | select($2)" | wc -l; }
haspw() { printf '%s' "$2" | quiet "$SIMHOST" user check-password "$1"; }
start_agent() {
  KXTD_FORCE_INTERACTIVE=1 KXT_LOGLEVEL=DEBUG "$KXTD" >>"$log" 2>&1 &
  agent_pid=$!
}
stop_agent() {
  kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  agent_pid=""
}

mkdir -p -m 700 "$state"
printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
start_agent
wait_for 60 grep -q 'Initialization Successful' "$log" || { bad "agent started" "$(tail -5 "$log")"; exit 1; }
check "alice created" wait_for 30 quiet "$SIMHOST" user show alice

# ---- the loop runs every second and advertises its key
check "account-state requests" wait_reqs 4 8
# Seconds between the last four requests.
g=$(grep '"path":"/v1/server_account_state"' "$reqs" | tail -n 4 | jq -r .time |
  /usr/bin/python3 -c 'import sys,datetime as d
ts=[d.datetime.fromisoformat(l.strip()[:26].rstrip("Z")) for l in sys.stdin]
print(" ".join(str(round((b-a).total_seconds())) for a,b in zip(ts,ts[1:])))')
check "one request a second ($g)" test "$g" = "1 1 1"
b=$(last)
check "reveal format options" test "$(jq -c '.reveal_format_options | [.reveal_format_type, .envelope_type]' <<<"$b")" = '["envelope","RSA_SHA256_WITH_AES256_GCM"]'
key1=$(jq -r .reveal_format_options.public_key <<<"$b")
check "a 2048-bit key" bash -c "base64 -d <<<'$key1' | openssl pkey -pubin -inform DER -noout -text | grep -q '2048 bit'"
wait_for 30 bash -c "grep '\"path\":\"/v1/server_account_state\"' '$reqs' | tail -1 | jq -e '.body | fromjson | .server_account_state // [] | map(.username) | index(\"svc-backup\")' >/dev/null"
b=$(last)
check "svc-backup listed unmanaged" test "$(jq -c '[.server_account_state[] | select(.username == "svc-backup")][0]' <<<"$b")" = '{"account_id":"","username":"svc-backup","password_managed":false}'
check "Administrator listed too" quiet jq -e '.server_account_state | map(.username) | index("Administrator")' <<<"$b"
check "alice never listed" bash -c "! bodies | jq -e '.server_account_state // [] | map(.username) | index(\"alice\")' | grep -qv null"

# ---- a sealed password is set and reported
n=$(nreq)
seal acc-1 svc-backup pw-1 "$M1"
check "sealed password set" wait_for 30 haspw svc-backup "$M1"
wait_reqs 2 5
check "reported rotated once" test "$(reports_since "$n" '.account_id == "acc-1" and .password_id == "pw-1" and .password_rotated == true and .password_faults == null')" = 1
check "listed managed with its password id" test "$(last | jq -c '.server_account_state[0]')" = '{"account_id":"acc-1","username":"svc-backup","password_managed":true,"password_id":"pw-1"}'
changes() { grep -c 'account acc-1 with username svc-backup needs a password change' "$log"; }
c=$(changes)
wait_reqs 3 5
check "no change while the id stays" test "$(changes)" = "$c"
check "the same id is noticed" grep -q 'account acc-1 with username svc-backup already has password with ID pw-1' "$log"

# ---- Windows refuses (last administrator): an error, never a rotation
"$SIMHOST" fault add NetUserSetInfo --code 1322 >/dev/null
n=$(nreq)
lines=$(wc -l <"$log")
seal acc-1 svc-backup pw-2 "$M2"
check "1322: logged" wait_for 30 bash -c "tail -n +$((lines + 1)) '$log' | grep -q 'error while changing password for \\\\\"svc-backup\\\\\"'"
wait_reqs 2 5
check "1322: UNKNOWN reported" test "$(reports_since "$n" '.password_id == "pw-2" and .password_rotated == false and .password_faults == [{"fault_type":"UNKNOWN"}]')" -ge 1
check "1322: never rotated" test "$(reports_since "$n" '.password_id == "pw-2" and .password_rotated == true')" = 0
check "1322: password unchanged" haspw svc-backup "$M1"
"$SIMHOST" fault clear NetUserSetInfo >/dev/null
check "after the fault: new password set" wait_for 30 haspw svc-backup "$M2"

# ---- drift: changed behind the agent's back, reported once and set again
put_scenario
wait_reqs 2 5
n=$(nreq)
"$SIMHOST" user password svc-backup 'Other-123' >/dev/null
check "drift: managed password back" wait_for 25 haspw svc-backup "$M2"
wait_reqs 2 5
check "drift: reported" test "$(reports_since "$n" '.password_faults == [{"fault_type":"PASSWORD_UNDER_MANAGEMENT_CHANGED"}]')" = 1
# Another sync later: nothing new to report.
sleep 3
check "drift: reported once" test "$(reports_since "$n" '.password_faults == [{"fault_type":"PASSWORD_UNDER_MANAGEMENT_CHANGED"}]')" = 1

# ---- a restart makes a new key; the kept envelope can no longer be opened
stop_agent
stored=$(sqlite3 "$state/internal.db" "select cast(value as text) from kv where cast(bucket as text)='account_event_loop' and cast(key as text)='data'")
check "stored: the sealed envelope is kept" test "$(jq -c '.managed_accounts["acc-1"].encrypted_password | [.password_format, (.formatted_password | keys)]' <<<"$stored")" = '["envelope",["edk","encrypted_secret","envelope_format_type"]]'
"$SIMHOST" user password svc-backup 'Other-456' >/dev/null
n=$(nreq)
start_agent
wait_for 30 bash -c "grep -q '\"password_faults\":\[{\"fault_type\":\"UNKNOWN\"}\]' <(grep '\"path\":\"/v1/server_account_state\"' '$reqs' | tail -n +$((n + 1)) | jq -r .body)"
key2=$(bodies | tail -n +$((n + 1)) | head -1 | jq -r .reveal_format_options.public_key)
check "restart: another key" test -n "$key2" -a "$key2" != "$key1"
check "restart: drift reported" test "$(reports_since "$n" '.password_faults == [{"fault_type":"PASSWORD_UNDER_MANAGEMENT_CHANGED"}]')" = 1
check "restart: correction with the old envelope reports UNKNOWN" test "$(reports_since "$n" '.password_faults == [{"fault_type":"UNKNOWN"}]')" = 1
wait_reqs 3 5
check "restart: correction not retried" test "$(reports_since "$n" '.password_faults == [{"fault_type":"UNKNOWN"}]')" = 1
check "restart: password left as found" haspw svc-backup 'Other-456'

# ---- a stop during enforcement ends the pass at the next policy; state reset
"$SIMHOST" user add svc-two --password 'Two-1' >/dev/null
"$SIMHOST" fault add NetUserSetInfo --code 5 --delay-ms 2000 >/dev/null
# Ten failing changes of 2 s each: a pass outlasts the 2 s until the next
# sync carries the stop.
many=(acc-1 svc-backup pw-3 "$M3")
for i in 2 3 4 5 6 7 8 9 10; do many+=("acc-$i" svc-two pw-1 "$M3"); done
lines=$(wc -l <"$log")
seal "${many[@]}"
wait_for 30 bash -c "tail -n +$((lines + 1)) '$log' | grep -q 'needs a password change'"
put_scenario false
check "stop: pass ends at the next policy" wait_for 25 bash -c "tail -n +$((lines + 1)) '$log' | grep -q 'loop terminated when attempting to enforce an account policy'"
check "stop: state reset" wait_for 30 bash -c "tail -n +$((lines + 1)) '$log' | grep -q 'account event loop disabled, resetting state'"
"$SIMHOST" fault clear NetUserSetInfo >/dev/null
n=$(nreq)
sleep 3
check "stopped: no requests" test "$(nreq)" = "$n"
put_scenario true
check "started again" wait_reqs 1 25
check "after the reset nothing is managed" test "$(last | jq '[.server_account_state // [] | .[] | select(.password_managed)] | length')" = 0

# ---- a managed account deleted locally
seal acc-9 svc-backup pw-9 "$M1"
check "managed again" wait_for 30 haspw svc-backup "$M1"
put_scenario
wait_reqs 2 5
n=$(nreq)
"$SIMHOST" user del svc-backup >/dev/null
check "deleted: reported missing" wait_for 25 bash -c "(( \$(bodies | tail -n +$((n + 1)) | jq -c '.password_action_reports // [] | .[] | select(.password_faults == [{\"fault_type\":\"ACCOUNT_MISSING_ON_SYSTEM\"}])' | wc -l) >= 1 ))"
wait_reqs 2 5
check "deleted: reported once" test "$(reports_since "$n" '.password_faults == [{"fault_type":"ACCOUNT_MISSING_ON_SYSTEM"}]')" = 1
check "deleted: no longer listed" test "$(last | jq '[.server_account_state // [] | .[] | select(.username == "svc-backup")] | length')" = 0

# ---- stop time, the stored state and where the passwords must not be
t0=$(date +%s%N)
stop_agent
ms=$((($(date +%s%N) - t0) / 1000000))
check "kxtd stops within 10 s while the loop runs (${ms} ms)" test "$ms" -lt 10000
db=$state/internal.db
check "internal.db is 0600" test "$(stat -c %a "$db")" = 600
stored=$(sqlite3 "$db" "select cast(value as text) from kv where cast(bucket as text)='account_event_loop' and cast(key as text)='data'")
check "stored state: its keys" test "$(jq -c keys_unsorted <<<"$stored")" = '["last_loop_password_acitons","managed_accounts","all_account_usernames","PasswordCorrectionRequired"]'
check "stored state: correction flag cleared" test "$(jq .PasswordCorrectionRequired <<<"$stored")" = false
for m in "$M1" "$M2" "$M3"; do
  hits=$(grep -rlaF -- "$m" "$tmp" 2>/dev/null | wc -l)
  check "no password in logs, state, host root or temp files" test "$hits" = 0
done
grep -q 'level=debug' "$log" || bad "debug logging was on"

echo "account_event_loop: $passed passed, $failed failed"
((failed == 0))
