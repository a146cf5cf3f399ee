#!/usr/bin/env bash
# The kxt client driven like a new user on a fresh simulated host, against the
# stand-in platform on loopback. A stand-in browser (an xdg-open script first
# on PATH) completes each enrollment, login and MFA approval as a user's click
# would, and records the addresses it was given.
#   e2e.sh <kxt> <kxt-standin> <kxt-uamselect> [<kxt-standin-broker>]
set -uo pipefail
KXT=$1 STANDIN=$2 UAMSELECT=$3 BROKER=${4:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d /tmp/kxt-e2e-XXXXXX)
standin_pid=""
source "$here/../agent/testlib.sh"
sock="$tmp/tmux.sock"
T() { tmux -S "$sock" "$@"; }
cleanup() {
  T kill-server 2>/dev/null
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"
}
trap cleanup EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem KXT_KUBECONFIG=$tmp/kubeconfig
isolate_from_host
unset KXT_KEYRING KXT_TEAM KXT_INSTANCE KXT_ACCOUNT KXT_NO_BROWSER KXT_AUTH_SOCK KXT_PROFILE_FILE
data=$LOCALAPPDATA/kxt
# The stand-in's test CA is in SSL_CERT_FILE, not in the built-in bundle.
mkdir -p "$LOCALAPPDATA" && mkdir -m 700 "$data"
printf 'section "network" {\n  tls_use_bundled_cas = false\n}\n' >"$data/kxt.conf"

"$STANDIN" --scenario "$here/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
export STANDIN_URL=$url STANDIN_ADMIN=$(jq -r .admin_token "$tmp/ready") BROWSER_LOG=$tmp/browser.log

mkdir -p "$tmp/bin"
cat >"$tmp/bin/xdg-open" <<'SH'
#!/usr/bin/env bash
# The stand-in browser: a user who approves whatever page opens.
echo "$1" >>"$BROWSER_LOG"
case "$1" in
  */enroll/*)
    curl -s --cacert "$SSL_CERT_FILE" -o /dev/null -H "Authorization: Bearer $STANDIN_ADMIN" -d "{\"id\":\"${1##*/enroll/}\"}" \
      "$STANDIN_URL/_admin/complete_enrollment" ;;
  *) curl -s --cacert "$SSL_CERT_FILE" -o /dev/null "$1" ;;
esac
SH
chmod +x "$tmp/bin/xdg-open"
export PATH=$tmp/bin:$PATH

# run <args...>: the command's status in $rc, its outputs in $out and $err.
run() {
  "$KXT" "$@" >"$tmp/out" 2>"$tmp/err"; rc=$?
  out=$(cat "$tmp/out"); err=$(cat "$tmp/err")
}
# The folder kxt writes its log records to.
logdir() { "$KXT" version 2>&1 | sed -n 's/^\tLOGDIR=//p'; }
logins() { grep -c '/approve/' "$BROWSER_LOG" 2>/dev/null || echo 0; }

# ---- the command table
run --help
check "help: exit 0" test $rc -eq 0
check "help lists the team commands" grep -q "list-teams" <<<"$out"
check "help leaves hidden entries out" bash -c '! grep -qw env <<<"$0"' "$out"
run version
check "version on stderr" grep -q "^Version: " <<<"$err"
check "version names the build" grep -q $'^\tarch=' <<<"$err"
run env DATA
check "hidden env runs" test "$out" == "$data"

# ---- nothing enrolled yet
run login
check "login without a team: exit 1" test $rc -eq 1
check "login without a team: message" grep -qF "error: you are not currently enrolled in any teams. Please run 'kxt enroll' to enroll in your team" <<<"$err"
run enroll x
check "enroll with an argument refused" grep -qx "error: enroll takes no arguments" <<<"$err"
check "enroll with an argument: exit 1" test $rc -eq 1
KXT_KEYRING=foo "$KXT" list-teams >"$tmp/out" 2>"$tmp/err"; rc=$?
check "bad keyring stops the command: exit 1" test $rc -eq 1
check "bad keyring stops the command: message" grep -q "^error: invalid keyring type" "$tmp/err"

# ---- enrollment through the browser
run enroll --url "$url"
check "enroll: exit 0" test $rc -eq 0
check "enroll: printed" grep -qx "Enrolled Device: user=alice team=team" <<<"$out"
check "enroll: browser opened" grep -q "/enroll/" "$BROWSER_LOG"
check "state.json is 0600" test "$(stat -c %a "$data/state.json")" == 600
check "device token protected" test "$(jq -r '.teams[0].token | startswith("v1::")' "$data/state.json")" == true
run list-teams
check "list-teams before login: never used" grep -q "(default) Never used" <<<"$out"

# ---- login
run login
check "login: exit 0" test $rc -eq 0
check "login: browser step" grep -qx "Browser step completed successfully." <<<"$err"
check "login: session time" grep -Eq "^Session expires in (8h59m0s|9h0m0s)$" <<<"$out"
check "login: one browser login" test "$(logins)" -eq 1
check "client token protected" test "$(jq -r '.teams[0].client_token | startswith("v1::")' "$data/state.json")" == true
run login
check "login with a valid session: no browser" test "$(logins)" -eq 1

# ---- list-teams
run list-teams
check "list-teams: header" grep -Eq "^USERNAME +TEAM +URL +ID +STATUS" <<<"$out"
check "list-teams: default team valid" grep -Eq "^alice +team +https://127.0.0.1:[0-9]+/v1 +[^ ]+ +\(default\) Valid for " <<<"$out"
id=$(jq -r '.teams[0].id' "$data/state.json")
run list-teams -o json
check "list-teams -o json" test "$(jq -c '.[0] | keys_unsorted' <<<"$out")" == '["team","url","id","username","status"]'
run list-teams -o describe
check "list-teams -o describe: id first" test "$(head -1 <<<"$out")" == "id: $id"
check "list-teams -o describe: fields" grep -qx "  team: team" <<<"$out"
run list-teams --columns id,id,status
check "list-teams --columns id,id,status" grep -Eq "^ID +STATUS +$" <<<"$(head -1 <<<"$out")"
run list-teams -l team=team
check "list-teams -l team=team" grep -q "^alice " <<<"$out"
run list-teams -l team=other
check "list-teams: nothing matches" test "$out" == "no teams found"
run list-teams -l team=other -o json
check "list-teams: nothing matches as JSON" test "$(jq -c . <<<"$out")" == "[]"
run list-teams -l bogus=1
check "selector on an unknown key" grep -qx "error: selector: 'bogus' is not a known key" <<<"$err"
check "selector on an unknown key: exit 1" test $rc -eq 1
run list-teams -o table
check "unknown output format" grep -qx "error: unknown output format: table" <<<"$err"
run use nosuch
check "use of an unknown team" grep -qx "error: unable to find matching team for 'nosuch'" <<<"$err"
check "use of an unknown team: exit 1" test $rc -eq 1
run use TEAM
check "use in another case" test $rc -eq 0
run list-accounts
check "list-accounts warns" grep -q "WARNING: 'list-accounts' is deprecated" <<<"$err"
check "list-accounts lists" grep -q "^alice " <<<"$out"

# ---- expired session, logout, no browser
expire() {
  jq '.teams[0].client_token_expires = "2020-01-01T00:00:00Z"' "$data/state.json" >"$tmp/s" && cat "$tmp/s" >"$data/state.json"
}
expire
run list-teams
check "expired session listed" grep -q "(default) Expired " <<<"$out"
KXT_PROFILE_FILE=$tmp/profile.jsonl run login
check "profile: the command's span" test "$(jq -r 'select(.Operation=="cli.login") | .ParentSpanID' "$tmp/profile.jsonl")" == 0
check "profile: platform calls" grep -q '"Operation":"HTTP POST"' "$tmp/profile.jsonl"
check "profile file is 0600" test "$(stat -c %a "$tmp/profile.jsonl")" == 600
check "expired: browser login" test "$(logins)" -eq 2
check "expired: browser step" grep -qx "Browser step completed successfully." <<<"$err"
check "expired: session time" grep -q "^Session expires in " <<<"$out"
run logout
check "logout: exit 0" test $rc -eq 0
check "logout clears the session" test "$(jq -r '.teams[0].client_token' "$data/state.json")" == ""
run logout
check "logout twice" test $rc -eq 0
run login
check "after logout: browser login" test "$(logins)" -eq 3
run logout
KXT_NO_BROWSER=1 "$KXT" login >"$tmp/nb.out" 2>"$tmp/nb.err" &
nb=$!
wait_for 20 grep -q "Waiting on browser" "$tmp/nb.err"
check "no browser: fallback names the URL" grep -Eq "^    https://127.0.0.1:[0-9]+/approve/" "$tmp/nb.err"
check "no browser: reason" grep -q "Failed to open default browser: KXT_NO_BROWSER is set" "$tmp/nb.err"
curl -s --cacert "$SSL_CERT_FILE" -o /dev/null "$(grep -Eo 'https://127.0.0.1:[0-9]+/approve/[^ ]+' "$tmp/nb.err" | head -1)"
wait $nb
check "no browser: login completes" grep -q "^Session expires in " "$tmp/nb.out"
check "no browser: nothing opened" test "$(logins)" -eq 3

# ---- two logins at once: one browser login, the other waits and uses its token
expire
# The first holds the lock while its browser is open; its approval comes once the
# second is waiting for the lock (at most 30 s later).
export SECOND_ERR=$tmp/b.err
cat >"$tmp/bin/xdg-open" <<'SH'
#!/usr/bin/env bash
echo "$1" >>"$BROWSER_LOG"
(for _ in $(seq 300); do grep -qs 'Waiting on existing Login process' "$SECOND_ERR" && break; sleep 0.1; done
 curl -s --cacert "$SSL_CERT_FILE" -o /dev/null "$1") &
SH
"$KXT" login >"$tmp/a.out" 2>"$tmp/a.err" &
a=$!
wait_for 30 grep -q "Waiting on browser" "$tmp/a.err"
"$KXT" login >"$tmp/b.out" 2>"$tmp/b.err" &
b=$!
wait $a; wait $b
check "two logins: one browser login" test "$(logins)" -eq 4
check "two logins: the second waited once" test "$(grep -c 'Waiting on existing Login process...' "$tmp/b.err")" -eq 1
check "two logins: both have a session" bash -c 'grep -q "^Session expires in " "$0" && grep -q "^Session expires in " "$1"' \
  "$tmp/a.out" "$tmp/b.out"
check "two logins: no second browser step" bash -c '! grep -q "Browser step" "$0"' "$tmp/b.err"

# ---- access-method selection in tmux, with the team's client
T new-session -d -s t -x 160 -y 40 "env PATH=$PATH KXSIM_ROOT=$KXSIM_ROOT LOCALAPPDATA=$LOCALAPPDATA SSL_CERT_FILE=$SSL_CERT_FILE BROWSER_LOG=$BROWSER_LOG STANDIN_URL=$url TERM=xterm bash --norc --noprofile"
sleep 0.5
# uam <name> <keys...>: runs the selection, types the keys, waits for the end.
uam() {
  local name=$1; shift
  T send-keys -t t "clear; $UAMSELECT uam $here/methods.json srv-1 web-1 > $tmp/$name.out 2> $tmp/$name.err; echo \$? > $tmp/$name.rc" Enter
  wait_for 30 bash -c "tmux -S $sock capture-pane -t t -p | grep -q 'Select an access method'"
  T capture-pane -t t -p | sed -e 's/[[:space:]]*$//' -e '/^$/d' >"$tmp/$name.screen"
  T send-keys -t t "$@"
  wait_for 30 test -s "$tmp/$name.rc"
}
uam menu 9 Enter
check "menu matches the golden screen" diff -u "$here/uam_menu.golden" <(grep -v '^clear;' "$tmp/menu.screen")
check "invalid choice: message" grep -qx 'error: invalid access method choice: "9"' "$tmp/menu.err"
check "invalid choice: exit 1" test "$(cat "$tmp/menu.rc")" -eq 1
uam request 1 Enter
check "access request: exit 0" test "$(cat "$tmp/request.rc")" -eq 0
check "access request: notice" bash -c "tmux -S $sock capture-pane -t t -p | grep -q 'Sent access request. Request ID: ar-'"
check "access request: sent with type and identity" bash -c \
  "jq -c 'select(.path==\"/v1/teams/team/access_requests\") | .body | fromjson' $tmp/requests.jsonl | grep -q '\"resource_type\":\"server\"'"
uam mfa 2 Enter
check "mfa: approved in the browser" grep -q "/mfa/" "$BROWSER_LOG"
check "mfa: continues with the method" grep -qx "chosen: alice" "$tmp/mfa.out"

source "$here/e2e_connect.sh"

# ---- answers nested 100,000 levels deep: a clean error, never a crash
fault() { curl -s --cacert "$SSL_CERT_FILE" -o /dev/null -H "Authorization: Bearer $STANDIN_ADMIN" "$@"; }
fault -X POST -d '{"path":"/v1/teams/team/servers","deep":100000}' "$url/_admin/fault"
run list-servers
fault -X DELETE "$url/_admin/faults"
check "deep listing: exit 1, no signal" test $rc -eq 1
check "deep listing: a decode error" grep -q "nested deeper than 256 levels" <<<"$err"
run list-servers
check "deep listing: the next listing works" test $rc -eq 0

# ---- enrollment with a token (the other "enroll" entry)
KXT_ENROLL_WITH_TOKEN=1 "$KXT" enroll >"$tmp/out" 2>"$tmp/err"; rc=$?
check "token enroll without a token" grep -qx "error: one of --token or --token-file must be specified" "$tmp/err"
b64url() { base64 -w0 | tr '+/' '-_'; }
secret=$(printf '{"s":"fleet-secret","t":"team"}' | b64url)
printf '%s\n' "$(printf '{"u":"%s","s":"%s"}' "$url" "$secret" | b64url)" >"$tmp/token"
KXT_ENROLL_WITH_TOKEN=1 "$KXT" enroll --token-file "$tmp/token" >"$tmp/out" 2>"$tmp/err"; rc=$?
check "token enroll: exit 0" test $rc -eq 0
check "token enroll: printed" grep -qx "Enrolled Userless Device: team=team" "$tmp/out"
check "token enroll: token file consumed" test ! -e "$tmp/token"
check "token enroll: two teams" test "$(jq '.teams | length' "$data/state.json")" -eq 2

# ---- unenroll: answered no, then all teams with the platform gone
T send-keys -t t "clear; $KXT unenroll > $tmp/un.out 2> $tmp/un.err; echo \$? > $tmp/un.rc" Enter
wait_for 30 bash -c "tmux -S $sock capture-pane -t t -p | grep -q 'Do you wish to unenroll from this team'"
T send-keys -t t n Enter
wait_for 30 test -s "$tmp/un.rc"
check "unenroll answered no: message" grep -qx "error: unenrollment cancelled by user" "$tmp/un.err"
check "unenroll answered no: exit 1" test "$(cat "$tmp/un.rc")" -eq 1
check "unenroll answered no: nothing removed" test "$(jq '.teams | length' "$data/state.json")" -eq 2
kill "$standin_pid"; wait "$standin_pid" 2>/dev/null; standin_pid=""
expire
run unenroll --all --yes
check "unenroll --all with the platform gone: exit 0" test $rc -eq 0
check "unenroll --all: warning logged" bash -c 'grep -q "Error creating team client: \|Error while unenrolling the client from the API" "$0"/logfile-*.txt' "$(logdir)"
check "unenroll --all: no log record on stderr" bash -c '! grep -q "level=" <<<"$0"' "$err"
check "unenroll --all: told" grep -qx "Unenrolled all accounts from this client." <<<"$err"
check "unenroll --all: removed locally" test "$(jq '.teams | length' "$data/state.json")" -eq 0

echo "passed: $passed, failed: $failed"
[[ $failed -eq 0 ]]
