#!/usr/bin/env bash
# kxtd end to end on a simulated host under a temporary root, against the
# stand-in platform on loopback: command line, child mode, console mode with
# the debug server, and the agent's own Windows service.
#   e2e.sh <kxtd> <kxt-standin> <simhost> <eventseed>
set -uo pipefail
KXTD=$1 STANDIN=$2 SIMHOST=$3 EVENTSEED=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d /tmp/kxtd-e2e-XXXXXX)
standin_pid=""
source "$here/testlib.sh"

cleanup() {
  "$KXTD" sc stop >/dev/null 2>&1 || true
  "$KXTD" sc remove >/dev/null 2>&1 || true
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

requested() { grep -q "\"path\":\"$1\"" "$tmp/requests.jsonl" 2>/dev/null; }
mode_of() { stat -c %a "$1" 2>/dev/null; }

# Nothing leaves the machine: the host, its metadata services and the
# platform are all on loopback (port 9 is closed).
export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
export AWS_METADATA_HOST=127.0.0.1:9 AZURE_METADATA_HOST=127.0.0.1:9 GCE_METADATA_HOST=127.0.0.1:9
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy KXTD_SERVICE_INCEPTION KXTD_FORCE_INTERACTIVE \
  KXTD_DEBUG_SERVER_ENABLED
conf=$LOCALAPPDATA/Kestrix
state=$conf/state
mkdir -p "$conf"

"$STANDIN" --scenario "$here/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")

# ---- command line
out=$("$KXTD" foo 2>&1); rc=$?
check "extra argument: exit 1" test $rc -eq 1
check "extra argument: message" grep -qF 'error: expected 0 args, got: []string{"foo"}' <<<"$out"
out=$(KXTD_FORCE_INTERACTIVE=1 "$KXTD" --conf "$tmp/missing.json" 2>&1); rc=$?
check "missing --conf file: exit 1" test $rc -eq 1
check "missing --conf file: logged" grep -q 'Failed to load configuration file"' <<<"$out"
out=$(KXTD_FORCE_INTERACTIVE=1 KXT_LOGLEVEL=verbose "$KXTD" 2>&1); rc=$?
check "bad LogLevel: exit 1" test $rc -eq 1
check "bad LogLevel: message" grep -qF 'error: invalid LogLevel, use one of WARN, INFO, or DEBUG' <<<"$out"
check "missing default file only warns" grep -q 'continuing with defaults' <<<"$out"

# ---- enrollment: the host gets its enrollment token; events wait in the buffer
printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
mkdir -p -m 700 "$state"
printf 'DeviceInfoSyncEnabled: true\nLabels:\n  env: e2e\n' >"$conf/kxtd.yaml"
"$EVENTSEED" "$state/buffer.db" 5 >/dev/null || bad "seeding the event buffer"

# ---- child of the wrapper: stops when standard input ends
mkfifo "$tmp/stdin"
# As under the wrapper service, the child runs with the Service group.
KXSIM_TOKEN_GROUPS=S-1-5-6 KXTD_SERVICE_INCEPTION=1 "$KXTD" <"$tmp/stdin" >"$tmp/child.out" 2>&1 &
child=$!
exec 3>"$tmp/stdin"
if wait_for 60 requested /v1/server_sync; then ok "child mode: enrolled and synced"; else bad "child mode: enrolled and synced" "$(tail -5 "$conf"/Logs/kxtd/* 2>/dev/null)"; fi
check "enrollment request sent" requested /v1/server_enrollment
check "device.token is 0600" test "$(mode_of "$state/device.token")" = 600
check "device.server is 0600" test "$(mode_of "$state/device.server")" = 600
check "enrollment.token deleted" test ! -e "$conf/enrollment.token"
check "device.server names the platform" test "$(cat "$state/device.server")" = "$url"
check "capabilities asked" requested /v1/server_capabilities
check "state directory is 0700" test "$(mode_of "$state")" = 700
check "log directory is 0700" test "$(mode_of "$conf/Logs/kxtd")" = 700
check "log files are owner-only" test -z "$(find "$conf/Logs" -type f -perm /077 2>/dev/null)"
check "local store opened" test -e "$state/internal.db"
check "token refreshed" requested /v1/refresh_server_token
check "events uploaded" wait_for 30 requested /v1/server_events
check "configuration file read" grep -qs 'msg="Using Configuration".*DeviceInfoSyncEnabled=true.*Labels="{\\"env\\":\\"e2e\\"}"' "$conf"/Logs/kxtd/*
check "snapshot stored" wait_for 30 bash -c "ls '$state/osync' 2>/dev/null | grep -q '.dat$'"
check "log file written" wait_for 30 grep -qs 'Initialization Successful' "$conf"/Logs/kxtd/*
start=$SECONDS
exec 3>&-
if wait_for 30 bash -c "! kill -0 $child 2>/dev/null"; then
  wait "$child"; rc=$?
  check "child mode: exit 0 when stdin closes" test $rc -eq 0
  check "child mode: stopped within 20 s" test $((SECONDS - start)) -le 20
  check "child mode: logged the stdin end" grep -qs 'stdin closed, stopping' "$conf"/Logs/kxtd/*
else
  bad "child mode: stops when stdin closes"
  kill -9 "$child" 2>/dev/null
fi

# ---- the device token printer
out=$("$KXTD" --debug-device-token 2>/dev/null); rc=$?
check "--debug-device-token: exit 0" test $rc -eq 0
check "--debug-device-token: team" grep -qx 'Kestrix Team: demo' <<<"$out"
check "--debug-device-token: server id" grep -qx '   Server ID: kx:demo:server:srv-demo-1' <<<"$out"
check "--debug-device-token: expiration" grep -qE '^  Expiration: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [+-][0-9]{4} ' <<<"$out"
out=$("$KXTD" --debug-device-info 2>/dev/null); rc=$?
check "--debug-device-info: exit 0" test $rc -eq 0
check "--debug-device-info: the device record" jq -e 'type == "object" and length > 0' <<<"$out" >/dev/null

# ---- console, with the debug server
touch "$state/debug.txt"
KXTD_FORCE_INTERACTIVE=1 KXTD_DEBUG_SERVER_ENABLED=1 "$KXTD" >"$tmp/console.out" 2>&1 &
console=$!
if wait_for 30 grep -q 'Enabled Debug HTTP Server' "$tmp/console.out"; then
  dbg=$(grep -o 'url="\?http://127.0.0.1:[0-9]*/debug/pprof/' "$tmp/console.out" | head -1 | sed 's/url="\?//')
  check "debug index" bash -c "curl -fsS '$dbg' | grep -q 'Types of profiles available'"
  code=$(curl -s -o "$tmp/unknown" -w '%{http_code}' "${dbg}nope")
  check "unknown profile: 404" test "$code" = 404
  check "unknown profile: text" test "$(cat "$tmp/unknown")" = "Unknown profile: nope"
else
  bad "debug server enabled" "$(tail -5 "$tmp/console.out")"
fi
rm -f "$state/debug.txt"
wait_for 30 grep -q 'Initialization Successful' "$tmp/console.out"
start=$SECONDS
kill -INT "$console"
wait "$console"; rc=$?
check "console: Ctrl-C exits 0" test $rc -eq 0
check "console: stopped within 10 s" test $((SECONDS - start)) -le 10

# ---- the agent's own service
out=$("$KXTD" sc install 2>&1); rc=$?
check "sc install" test $rc -eq 0
show=$("$SIMHOST" service show kestrix-server-tools)
check "service: display name" grep -qx 'display name: Kestrix Server Integration' <<<"$show"
check "service: demand start" grep -qx 'start type: 3' <<<"$show"
check "service: failure reset period" grep -qx 'failure reset period: 180' <<<"$show"
check "service: failure actions" test "$(grep -c '^failure action: type 1 delay' <<<"$show")" = 3
check "service: delays 10/30/60 ms" grep -q 'delay 60 ms' <<<"$show"
check "event source registered" quiet "$SIMHOST" reg list 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\kestrix-server-tools'
out=$("$KXTD" sc install 2>&1); rc=$?
check "second sc install fails" test $rc -eq 1
check "second sc install: message" grep -qx 'error: service kestrix-server-tools already exists' <<<"$out"
check "sc start" "$KXTD" sc start
running() { "$KXTD" sc status 2>/dev/null | grep -q 'State: 4'; }
check "sc status: running" wait_for 20 running
out=$("$KXTD" sc status)
check "sc status: accepts stop and shutdown" grep -qP '^\tAccepts: 5$' <<<"$out"
check "service: synced as a service" wait_for 30 bash -c "[[ \$(grep -c '\"path\":\"/v1/server_capabilities\"' '$tmp/requests.jsonl') -ge 3 ]]"
check "sc stop" "$KXTD" sc stop
out=$("$KXTD" sc status)
check "sc status: stopped" grep -qP '^\tState: 1$' <<<"$out"
check "sc remove" "$KXTD" sc remove
out=$("$KXTD" sc status 2>&1); rc=$?
check "service gone" test $rc -eq 1
check "event source removed" bash -c "! '$SIMHOST' reg list 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kestrix-server-tools' >/dev/null 2>&1"

echo "e2e: $passed passed, $failed failed"
((failed == 0))
