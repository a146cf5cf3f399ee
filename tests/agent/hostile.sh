#!/usr/bin/env bash
# kxtd against a hostile stand-in platform and damaged state, with the
# figures asked of it (peak RSS, log bytes, exit times). Takes a few minutes.
#   [DOC_BYTES=N] [PACE=1s] [KEEP=1] hostile.sh <build dir> [case...]
# Cases: leak inject malformed document errorpage endless hang buffer deep
# DOC_BYTES: the size of the valid sync document (600 MB unless set; CI sets
# less). PACE: the upload's first wait (the agent's own is 15s). KEEP=1 keeps
# the temporary roots.
set -uo pipefail
build=$1; shift
cases=("$@")
((${#cases[@]})) || cases=(leak inject malformed document errorpage endless hang buffer deep)
doc_bytes=${DOC_BYTES:-629145600}
export KXTD_DEBUG_UPLOAD_PACE=${PACE:-1s}
roots=()
cleanup() {
  [[ -n "$agent" ]] && kill -9 "$agent" 2>/dev/null
  [[ -n "$standin_pid" ]] && { kill "$standin_pid" 2>/dev/null; wait "$standin_pid" 2>/dev/null; }
  [[ "${KEEP:-}" == 1 ]] || rm -rf "${roots[@]}"
}
trap cleanup EXIT
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
KXTD=$build/src/cmd/kxtd/kxtd STANDIN=$build/tests/standin/kxt-standin EVENTSEED=$build/tools/eventseed/eventseed
export AWS_METADATA_HOST=127.0.0.1:9 AZURE_METADATA_HOST=127.0.0.1:9 GCE_METADATA_HOST=127.0.0.1:9
export KXTD_FORCE_INTERACTIVE=1
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy KXTD_SERVICE_INCEPTION
failed=0
standin_pid="" agent=""
ok() { echo "  PASS: $1"; }
bad() { echo "  FAIL: $1"; failed=$((failed + 1)); }
check() { local name=$1; shift; if "$@"; then ok "$name"; else bad "$name"; fi; }

# fresh <faults json>: a new root and a stand-in playing the faults.
fresh() {
  [[ -n "$standin_pid" ]] && { kill "$standin_pid" 2>/dev/null; wait "$standin_pid" 2>/dev/null; }
  tmp=$(mktemp -d /tmp/kxtd-hostile-XXXXXX)
  roots+=("$tmp")
  export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
  conf=$LOCALAPPDATA/Kestrix state=$conf/state
  mkdir -p -m 700 "$state"
  jq --argjson f "$1" '.faults = $f' "$here/scenario.json" >"$tmp/scenario.json"
  "$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
    --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
  standin_pid=$!
  for _ in $(seq 300); do [[ -s "$tmp/ready" ]] && break; nap 0.1; done
  url=$(jq -r .url "$tmp/ready")
  admin=$(jq -r .admin_token "$tmp/ready")
  printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
}
set_faults() {
  curl -s --cacert "$tmp/tls/ca.pem" -H "Authorization: Bearer $admin" -X DELETE "$url/_admin/faults" >/dev/null
  local p
  for p in $(jq -r 'keys[]' <<<"$1"); do
    jq -c --arg p "$p" '.[$p] + {path: $p}' <<<"$1" |
      curl -s --cacert "$tmp/tls/ca.pem" -H "Authorization: Bearer $admin" -X POST -d @- "$url/_admin/fault" >/dev/null
  done
}
# start <log>: kxtd under /usr/bin/time -v.
start() {
  /usr/bin/time -v -o "$tmp/time.txt" "$KXTD" >"$tmp/$1" 2>&1 &
  agent=$!
}
# stop: SIGTERM; sets `took` to the seconds until the agent was gone. Not in
# a subshell: only this shell can wait for the agent.
stop() {
  local t0 t1 pid
  pid=$(pgrep -P "$agent" kxtd || echo "$agent")
  t0=$(date +%s.%N)
  kill -TERM "$pid" 2>/dev/null
  wait "$agent" 2>/dev/null
  t1=$(date +%s.%N)
  agent=""
  took=$(echo "$t1 - $t0" | bc | xargs printf '%.2f')
}
# A sanitizer's shadow memory says nothing of the agent's own.
sanitized=0
# (Not "ldd | grep -q": with pipefail, grep quitting early can fail the pipe.)
case "$(ldd "$KXTD")" in *libtsan* | *libasan*) sanitized=1 ;; esac
# ... and makes every step, the exit too, several times slower.
scale=$((sanitized ? 4 : 1))
under_64mb() {
  ((sanitized)) && { echo "  (peak RSS not checked: sanitizer build)"; return 0; }
  awk "BEGIN {exit !($(rss_mb) < 64)}"
}
rss_mb() { awk -F: '/Maximum resident/ {printf "%.1f", $2 / 1024}' "$tmp/time.txt"; }
seen() { jq -r "select(.path == \"$1\") | .status" "$tmp/requests.jsonl" 2>/dev/null; }
# A sleep that starts no process (tests/agent/testlib.sh).
exec {_nap_fd}<> <(:)
nap() { local _nap; read -rt "$1" -u "$_nap_fd" _nap || :; }
wait_for() { local end=$((SECONDS + $1 * ${KX_TIME_SCALE:-1})); shift; until "$@"; do ((SECONDS >= end)) && return 1; nap 0.2; done; }
requested() { [[ -n "$(seen "$1")" ]]; }
log_bytes() { cat "$tmp"/agent*.log "$conf"/Logs/kxtd/* 2>/dev/null | wc -c; }
# The refresh failure, and the main loop's that ends the start, are in the
# log file and in the host's event log.
refresh_failure_logged() {
  local f
  for f in "$conf"/Logs/kxtd/* "$KXSIM_ROOT/eventlog/Application.log"; do
    grep -qs 'automatic refresh server token failed' "$f" && grep -qs 'Error in mainLoop(), retrying' "$f" || return 1
  done
}
enroll_first() {
  start agent0.log
  wait_for 60 requested /v1/server_sync
  stop
}

for c in "${cases[@]}"; do
  case $c in
  leak)
    echo "== refresh answer made unparsable, at every log level: the token is nowhere"
    tok=eyJhbGciOiJIUzI1NiJ9.eyJkaWQiOiJreDp0ZWFtOnNlcnZlcjpsZWFrIn0.TGVha2VkVG9rZW5TaWduYXR1cmU
    for level in debug info warning error; do
      fresh "{\"/v1/refresh_server_token\": {\"token\": \"$tok\", \"append\": \"xx\"}}"
      # As a service's child, so the log file and the host's event log are
      # written too. It runs until both hold the failure; then its stdin
      # closes, which stops it.
      mkfifo "$tmp/stdin"
      env -u KXTD_FORCE_INTERACTIVE KXT_LOGLEVEL=$level KXTD_SERVICE_INCEPTION=1 KXSIM_TOKEN_GROUPS=S-1-5-6 \
        "$KXTD" <"$tmp/stdin" >"$tmp/agent1.log" 2>&1 &
      agent=$!
      exec {hold}>"$tmp/stdin"
      wait_for 30 refresh_failure_logged || echo "  $level: no refresh failure in the log file and the event log"
      exec {hold}>&-
      wait "$agent"
      agent=""
      echo "  $level: refresh failure as logged: $(grep -h -m1 -o 'automatic refresh server token failed.\{0,300\}' "$tmp/agent1.log" "$conf"/Logs/kxtd/* | head -1)"
      echo "  $level: log files: $(find "$conf/Logs" -type f -printf '%m %s ' 2>/dev/null)"
      check "$level: token in no file under the root nor any output" \
        test -z "$(grep -rl "$tok" "$LOCALAPPDATA" "$KXSIM_ROOT" "$tmp"/agent*.log)"
      check "$level: log files owner-only" test -z "$(find "$conf/Logs" -type f -perm /077)"
      check "$level: log folder 0700" test "$(stat -c %a "$conf/Logs/kxtd")" = 700
    done
    ;;
  inject)
    echo "== device.token with a header break, 100 MB, or a link: refused"
    fresh '{}'
    enroll_first
    printf 'root:x:0:0:root:/root:/bin/bash\n' >"$tmp/other-file"
    for kind in crlf big link; do
      case $kind in
        crlf) printf '%s\r\nX-Injected: yes' "$(cat "$state/device.token")" >"$state/device.token.new" && mv "$state/device.token.new" "$state/device.token" ;;
        big) truncate -s 100M "$state/device.token" ;;
        link) rm -f "$state/device.token" && ln -s "$tmp/other-file" "$state/device.token" ;;
      esac
      : >"$tmp/requests.jsonl"
      start "agent-$kind.log"
      wait_for 60 grep -q 'Failed to load device token' "$tmp/agent-$kind.log"
      sleep 2
      stop
      echo "  $kind: peak RSS $(rss_mb) MB; $(grep -m1 -o 'Failed to load device token[^\n]*' "$tmp/agent-$kind.log" | cut -c1-200)"
      check "$kind: no request carries an injected header or the other file" \
        test -z "$(grep -il 'x-injected\|root:x:0:0' "$tmp/requests.jsonl")"
      check "$kind: refused with a clear error" grep -q 'Failed to load device token' "$tmp/agent-$kind.log"
    done
    ;;
  malformed)
    echo "== refresh answer with a malformed token: device.token kept, agent keeps working"
    fresh '{}'
    enroll_first
    sum=$(sha256sum <"$state/device.token")
    set_faults '{"/v1/refresh_server_token": {"token": "garbage-not-a-jwt"}}'
    : >"$tmp/requests.jsonl"
    start agent1.log
    wait_for 60 requested /v1/server_sync
    sleep 2
    stop
    check "device.token byte-identical" test "$(sha256sum <"$state/device.token")" = "$sum"
    check "next requests 200" test "$(seen /v1/server_sync | head -1)" = 200
    check "refusal logged" grep -q 'Refreshed device token refused' "$tmp/agent1.log"
    ;;
  document)
    echo "== a $((doc_bytes >> 20)) MB sync document (valid, streamed and hashed)"
    fresh "{\"/v1/server_sync\": {\"body_bytes\": $doc_bytes, \"document\": true}}"
    start agent1.log
    t0=$SECONDS
    wait_for 300 bash -c "ls $state/osync/*.dat >/dev/null 2>&1" || true
    t1=$SECONDS
    stop
    echo "  exit after SIGTERM: $took s; peak RSS $(rss_mb) MB; snapshot $(stat -c %s "$state"/osync/*.dat 2>/dev/null) bytes after $((t1 - t0)) s"
    check "peak RSS under 64 MB" under_64mb
    check "the document synced" test "$(stat -c %s "$state"/osync/*.dat 2>/dev/null)" = "$doc_bytes"
    check "no temporary file left" test -z "$(ls "$state/osync" | grep -v '\.dat$')"
    ;;
  errorpage)
    echo "== a 200 MB error page"
    fresh '{"/v1/server_sync": {"body_bytes": 209715200, "status": 500}}'
    start agent1.log
    wait_for 60 requested /v1/server_sync
    sleep 4
    stop
    echo "  exit after SIGTERM: $took s; peak RSS $(rss_mb) MB; log bytes $(log_bytes) for $(seen /v1/server_sync | wc -l) failed poll(s)"
    check "peak RSS under 64 MB" under_64mb
    check "under 1 MB of log" test "$(log_bytes)" -lt 1048576
    ;;
  endless)
    echo "== SIGTERM during an endless sync transfer"
    fresh '{"/v1/server_sync": {"endless": true}}'
    start agent1.log
    wait_for 60 requested /v1/server_sync || sleep 8
    sleep 3
    stop; t=$took
    echo "  exit after SIGTERM: $t s; peak RSS $(rss_mb) MB"
    check "exit within $((2 * scale)) s" awk "BEGIN {exit !($t < 2 * $scale)}"
    ;;
  hang)
    echo "== /v1/server_events hanging: prompt exit, events arrive after a restart"
    fresh '{"/v1/server_events": {"hang": true}}'
    "$EVENTSEED" "$state/buffer.db" 20 >/dev/null
    start agent1.log
    # The upload waits 0.5-1.5 paces before its first batch; a hanging answer
    # is logged by the stand-in only when it ends.
    sleep "$(awk -v p="$KXTD_DEBUG_UPLOAD_PACE" 'BEGIN { n = p + 0; if (p ~ /ms$/) n /= 1000; else if (p ~ /m$/) n *= 60; print int(n * 1.5 + 6) }')"
    stop; t=$took
    echo "  exit after SIGTERM with the upload hanging: $t s"
    check "exit within $((5 * scale)) s" awk "BEGIN {exit !($t < 5 * $scale)}"
    set_faults '{}'
    start agent2.log
    got() { jq -r 'select(.path == "/v1/server_events" and .status < 300) | .body | fromjson | .events[].details.s' "$tmp/requests.jsonl" 2>/dev/null | sort -u | wc -l; }
    wait_for 90 bash -c "(( \$(jq -r 'select(.path == \"/v1/server_events\" and .status < 300) | .body | fromjson | .events[].details.s' $tmp/requests.jsonl 2>/dev/null | sort -u | wc -l) >= 20 ))"
    stop
    echo "  events received after the restart: $(got) of 20"
    check "all buffered events arrive" test "$(got)" -ge 20
    ;;
  buffer)
    echo "== truncated buffer.db, buffer.db.2 with 20 events, buffer.db.1 random"
    fresh '{}'
    "$EVENTSEED" "$state/buffer.db" 20 >/dev/null
    mv "$state/buffer.db.1" "$state/buffer.db.2"
    truncate -s $(($(stat -c %s "$state/buffer.db") / 3)) "$state/buffer.db"
    head -c 16384 /dev/urandom >"$state/buffer.db.1"
    start agent1.log
    wait_for 90 bash -c "(( \$(jq -r 'select(.path == \"/v1/server_events\" and .status < 300) | .body | fromjson | .events[].details.s' $tmp/requests.jsonl 2>/dev/null | sort -u | wc -l) >= 20 ))"
    wait_for 60 requested /v1/server_sync
    stop
    n=$(jq -r 'select(.path == "/v1/server_events" and .status < 300) | .body | fromjson | .events[].details.s' "$tmp/requests.jsonl" | sort -u | wc -l)
    echo "  events received: $n of 20; set aside: $(cd "$state" && ls | grep damaged | tr '\n' ' ')"
    check "object sync goes on" test "$(seen /v1/server_sync | head -1)" = 200
    check "damaged files kept aside" test "$(ls "$state" | grep -c damaged)" -eq 2
    check "every event of the intact file arrives" test "$n" -ge 20
    ;;
  deep)
    echo "== answers nested 100,000 levels deep: a clean decode error, never a crash"
    fresh '{}'
    enroll_first
    set_faults '{"/v1/server_certs": {"deep": 100000}}'
    : >"$tmp/requests.jsonl"
    start agent1.log
    wait_for 60 requested /v1/server_certs
    wait_for 60 requested /v1/server_sync
    alive=0; kill -0 "$agent" 2>/dev/null && alive=1
    stop
    echo "  server_certs: $(grep -m1 -o 'nested deeper than [^"]*' "$tmp/agent1.log" | cut -c1-120)"
    check "server_certs: the agent goes on" test "$alive" = 1
    check "server_certs: a decode error logged" grep -q 'nested deeper than 256 levels' "$tmp/agent1.log"
    set_faults '{"/v1/server_capabilities": {"deep": 100000}}'
    start agent2.log
    # The start is retried with back-off: a second failed start shows the agent lives.
    wait_for 90 bash -c "(( \$(grep -c 'Error in init(), retrying' $tmp/agent2.log) >= 2 ))"
    alive=0; kill -0 "$agent" 2>/dev/null && alive=1
    stop
    echo "  server_capabilities: $(grep -c 'Error in init(), retrying' "$tmp/agent2.log") failed starts;" \
      "$(grep -m1 -o 'could not obtain server capabilities.\{0,120\}' "$tmp/agent2.log")"
    check "server_capabilities: the agent lives and retries" test "$alive" = 1
    check "server_capabilities: a decode error logged" \
      grep -q 'could not obtain server capabilities.*nested deeper than 256 levels' "$tmp/agent2.log"
    ;;
  esac
done
((failed == 0)) && echo "PASS: all" || { echo "FAIL: $failed"; exit 1; }
