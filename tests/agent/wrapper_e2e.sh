#!/usr/bin/env bash
# kxtd-service end to end on simulated hosts under a temporary root, against
# the stand-in platform on loopback. The wrapper starts the kxtd in its own
# folder, so each case copies it beside the real agent or a small test child.
#   wrapper_e2e.sh fast|restart <kxtd> <kxtd-service> <kxt-standin> <simhost>
# "fast": console relays, service start and stop, crashes, the event source
# fault, the wrapper killed. "restart": the real 20-second restart waits.
set -uo pipefail
MODE=$1 KXTD=$2 WRAPPER=$3 STANDIN=$4 SIMHOST=$5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d /tmp/kxtd-wrapper-XXXXXX)
standin_pid="" console_pid=""
SVC=kestrix-server-tools

cleanup() {
  [[ -n "$console_pid" ]] && kill -9 "$console_pid" 2>/dev/null
  for root in "$tmp"/host*; do
    [[ -d "$root" ]] || continue
    KXSIM_ROOT=$root "$KXTD" sc stop >/dev/null 2>&1 || true
  done
  # Whatever a failed case left running from our folders, by pid.
  for p in $(ours); do kill -9 "$p" 2>/dev/null; done
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# elapsed_between <t0> <t1> <low> <high>: t1 - t0 within [low, high] seconds.
elapsed_between() { awk -v a="$1" -v b="$2" -v lo="$3" -v hi="$4" 'BEGIN { d = b - a; exit !(d >= lo && d <= hi) }'; }

# A folder with a copy of the wrapper (its own path comes from /proc/self/exe)
# and `kxtd`: the real agent, or a test child script given on stdin.
make_bin() {
  local dir=$1 child=${2:-}
  mkdir -p "$dir"
  cp "$WRAPPER" "$dir/kxtd-service"
  if [[ -n "$child" ]]; then cp "$KXTD" "$dir/kxtd"; else { echo '#!/bin/bash'; cat; } >"$dir/kxtd"; chmod +x "$dir/kxtd"; fi
}
# Zombies don't count: a killed child stays listed until the wrapper reaps it.
children_of() { ps -o pid=,stat= --ppid "$1" 2>/dev/null | awk '$2 !~ /^Z/ { print $1 }'; }
ours() { pgrep -f "^$tmp/" 2>/dev/null; }
nothing_left() { [[ -z "$(ours)" ]]; }
show() { "$SIMHOST" service show "$SVC"; }
field() { show | sed -n "s/^$1: //p" | head -1; }
state_is() { [[ "$(field state)" == "$1 "* ]]; }
service_pid() { field pid; }
# The one kxtd child of the running wrapper.
agent_child() { local w; w=$(service_pid); children_of "$w" | head -1; }
kestrix_events() { "$SIMHOST" events | awk -F'\t' -v id="$1" -v type="$2" '$3 == "Kestrix" && $4 == id && $2 == type'; }
count_exited() { kestrix_events 1 Error | grep -c $'\tService Exited: '; }
quiet() { "$@" >/dev/null 2>&1; }
environ_last() { tr '\0' '\n' <"/proc/$1/environ" | tail -1; }

# A simulated host with the agent's service installed and its binary path
# pointing at the wrapper in `bin`.
install_service() {
  local bin=$1
  check "sc install" "$KXTD" sc install
  check "service config --binary-path" "$SIMHOST" service config "$SVC" --binary-path "$bin/kxtd-service"
  check "binary path shown" grep -qxF "binary path: $bin/kxtd-service" <(show)
}

start_standin() {
  "$STANDIN" --scenario "$here/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
    --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
  standin_pid=$!
  wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
  url=$(jq -r .url "$tmp/ready")
  printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
}

export LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem
export AWS_METADATA_HOST=127.0.0.1:9 AZURE_METADATA_HOST=127.0.0.1:9 GCE_METADATA_HOST=127.0.0.1:9
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy KXTD_SERVICE_INCEPTION KXTD_FORCE_INTERACTIVE \
  KXTD_DEBUG_SERVER_ENABLED KXSIM_TOKEN_GROUPS
conf=$LOCALAPPDATA/Kestrix
agent_log() { cat "$conf"/Logs/kxtd/* 2>/dev/null; }
inits() { agent_log | grep -c 'Initialization Successful'; }
# Predicates for wait_for, which reruns its command.
inits_at_least() { (($(inits) >= $1)); }
exited_more_than() { (($(count_exited) > $1)); }
has_child() { [[ -n "$(children_of "$1")" ]]; }
# has_new_child PARENT OLD: a live child other than OLD.
has_new_child() { [[ -n "$(children_of "$1" | grep -vx "$2")" ]]; }
# Seconds between the last two "Service Exited" events, from the event log's own times
# (polling adds its own delay on a slow machine).
last_exited_gap() {
  kestrix_events 1 Error | grep $'\tService Exited: ' | tail -2 | cut -f1 |
    while read -r t; do date -d "$t" +%s.%N; done | awk 'NR == 1 { a = $1 } NR == 2 { printf "%.1f", $1 - a }'
}
agent_running() { [[ -n "$(agent_child)" ]]; }
mkdir -p "$conf"

fast() {
  # ---- console mode: the lines as they came, long ones in 64 KiB pieces
  export KXSIM_ROOT=$tmp/host-console
  make_bin "$tmp/console" <<'EOF'
echo $$ >"$(dirname "$0")/pid"
tr '\0' '\n' </proc/$$/environ | tail -1 >"$(dirname "$0")/env_last"
printf 'abc\r\n\n'
head -c 1048576 /dev/zero | tr '\0' x
printf '\nafter\n'
touch "$(dirname "$0")/written"
exec cat >/dev/null
EOF
  KXTD_FORCE_INTERACTIVE=1 "$tmp/console/kxtd-service" >"$tmp/console.out" 2>"$tmp/console.err" &
  console_pid=$!
  if wait_for 30 grep -qx 'Kestrix.info(5): after' "$tmp/console.out"; then
    ok "console: relayed up to the last line"
    check "console: the child's writes all went through" wait_for 30 test -e "$tmp/console/written"
    got=$(awk '{ if (length($0) > 100) printf "%d:%s\n", length($0), substr($0, 1, 17); else print }' "$tmp/console.out")
    want=$(printf 'Kestrix.info(5): abc\nKestrix.info(5): \n'; for _ in $(seq 16); do echo "65553:Kestrix.info(5): "; done
           echo 'Kestrix.info(5): after')
    check "console: lines, CR dropped, empty line, 16 pieces of 64 KiB" test "$got" = "$want"
    child=$(cat "$tmp/console/pid")
    check "console: the child is the wrapper's" test "$(ps -o ppid= -p "$child" | tr -d ' ')" = "$console_pid"
    check "console: child has no arguments" test "$(ps -o args= -p "$child")" = "cat"
    check "console: KXTD_SERVICE_INCEPTION=1 last" test "$(cat "$tmp/console/env_last")" = KXTD_SERVICE_INCEPTION=1
    kill -INT "$console_pid"
    wait "$console_pid"; rc=$?
    console_pid=""
    check "console: SIGINT exits 0" test $rc -eq 0
    check "console: child gone" bash -c "! kill -0 $child 2>/dev/null"
    check "console: nothing on standard error" test ! -s "$tmp/console.err"
  else
    bad "console: relayed up to the last line" "$(tail -c 300 "$tmp/console.out")"
  fi

  # ---- console mode with no kxtd: each failed start logged, still running
  mkdir -p "$tmp/nochild" && cp "$WRAPPER" "$tmp/nochild/kxtd-service"
  KXTD_FORCE_INTERACTIVE=1 "$tmp/nochild/kxtd-service" >"$tmp/nochild.out" 2>&1 &
  console_pid=$!
  check "console: missing kxtd logged" wait_for 30 grep -qxF \
    "Kestrix.error(1): Service Exited: start process $tmp/nochild/kxtd: No such file or directory" "$tmp/nochild.out"
  kill -INT "$console_pid"; wait "$console_pid"; rc=$?; console_pid=""
  check "console: missing kxtd, SIGINT exits 0" test $rc -eq 0

  # ---- the service runs the real agent
  export KXSIM_ROOT=$tmp/host
  make_bin "$tmp/bin" real
  start_standin
  install_service "$tmp/bin"
  check "sc start" "$KXTD" sc start
  check "service: state 4" wait_for 30 state_is 4
  check "service: accepts 5" test "$(field accepts)" = 5
  wrapper=$(service_pid)
  check "service: the wrapper is the service's process" grep -qx "$tmp/bin/kxtd-service" <(ps -o args= -p "$wrapper")
  wait_for 30 has_child "$wrapper"
  agent=$(agent_child)
  check "service: kxtd with no arguments is the wrapper's child" \
    test "$(ps -o ppid=,args= -p "$agent" | awk '{$1=$1}1')" = "$wrapper $tmp/bin/kxtd"
  check "service: KXTD_SERVICE_INCEPTION=1 ends the child's environment" test "$(environ_last "$agent")" = KXTD_SERVICE_INCEPTION=1
  check "service: event source Kestrix registered" quiet \
    "$SIMHOST" reg list 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Kestrix'
  if wait_for 60 inits_at_least 1; then ok "service: agent enrolled and initialized"; else bad "service: agent enrolled and initialized" "$(agent_log | tail -5)"; fi
  check "service: enrollment request sent" grep -q '"path":"/v1/server_enrollment"' "$tmp/requests.jsonl"

  # A crash is logged; the service stays running; a stop in the restart wait
  # ends everything at once.
  kill -9 "$agent"
  check "kill -9 kxtd: Service Exited from Kestrix" wait_for 30 exited_more_than 0
  check "kill -9 kxtd: the text" grep -qF 'Service Exited: killed by signal 9' <(kestrix_events 1 Error)
  check "kill -9 kxtd: service stays in state 4" state_is 4
  start=$SECONDS
  check "sc stop in the restart wait" "$KXTD" sc stop
  check "sc stop within 10 s" test $((SECONDS - start)) -le 10
  check "stopped: state 1" state_is 1
  check "stopped: exit code 0" test "$(field 'exit code')" = 0
  check "stopped: nothing left (no wrapper, kxtd or zombie)" nothing_left
  sleep 2
  check "stopped: no child starts afterwards" nothing_left

  # A stop while the agent runs kills it; the wrapper killed leaves the
  # agent to stop on its closed standard input.
  check "sc start again" "$KXTD" sc start
  wait_for 60 inits_at_least 2
  wrapper=$(service_pid)
  agent=$(agent_child)
  check "restarted agent initialized" test "$(inits)" -ge 2
  kill -9 "$wrapper"
  start=$SECONDS
  if wait_for 30 bash -c "! kill -0 $agent 2>/dev/null"; then
    ok "wrapper killed: kxtd exits"
    check "wrapper killed: kxtd exited within 20 s" test $((SECONDS - start)) -le 20
  else
    bad "wrapper killed: kxtd exits"
  fi
  check "wrapper killed: kxtd logged the closed stdin" wait_for 30 bash -c "cat '$conf'/Logs/kxtd/* | grep -q 'stdin closed, stopping'"
  sleep 1
  check "wrapper killed: nothing left, no new child" nothing_left
  check "wrapper killed: service seen stopped" state_is 1

  # ---- event source registration fails on a host without the source
  export KXSIM_ROOT=$tmp/host-fault
  make_bin "$tmp/bin-fault" <<'EOF'
exec cat >/dev/null
EOF
  install_service "$tmp/bin-fault"
  check "fault added" "$SIMHOST" fault add RegCreateKeyEx --target Kestrix --code 5
  "$KXTD" sc start >/dev/null 2>&1
  check "fault: service ends stopped" wait_for 30 state_is 1
  check "fault: Win32 exit code 1066" test "$(field 'exit code')" = 1066
  check "fault: service-specific exit code 3" test "$(field 'service exit code')" = 3
  check "fault: failure on standard error" grep -q '^error: register event source Kestrix: ' "$(field log)"
  check "fault: nothing left" nothing_left
  "$SIMHOST" reg set 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Kestrix' CustomSource 1 --type dword
  check "fault, source registered: sc start" "$KXTD" sc start
  check "fault, source registered: state 4" wait_for 30 state_is 4
  check "fault, source registered: sc stop" "$KXTD" sc stop
  check "fault, source registered: nothing left" nothing_left
}

restart() {
  # ---- console: a child that ends at once with 0 is started every 20 s,
  # quietly. Runs beside the service cases below.
  make_bin "$tmp/quick" <<'EOF'
date +%s.%N >>"$(dirname "$0")/starts"
EOF
  KXSIM_ROOT=$tmp/host-console KXTD_FORCE_INTERACTIVE=1 "$tmp/quick/kxtd-service" >"$tmp/quick.out" 2>&1 &
  console_pid=$!

  # ---- the service: restart 20 s after a crash, and while kxtd is missing
  export KXSIM_ROOT=$tmp/host
  make_bin "$tmp/bin" real
  start_standin
  install_service "$tmp/bin"
  check "sc start" "$KXTD" sc start
  wrapper=$(service_pid)
  if wait_for 60 inits_at_least 1; then ok "agent initialized"; else bad "agent initialized" "$(agent_log | tail -5)"; fi
  agent=$(agent_child)
  kill -9 "$agent"; t0=$(now)
  if wait_for 30 has_new_child "$wrapper" "$agent"; then
    t1=$(now)
    check "kill -9: a new kxtd 20 s (±2 s) later (took $(secs "$t0" "$t1") s)" elapsed_between "$t0" "$t1" 18 22
    check "kill -9: same parent" test "$(ps -o ppid= -p "$(agent_child)" | tr -d ' ')" = "$wrapper"
  else
    bad "kill -9: a new kxtd starts"
  fi
  check "kill -9: service stays in state 4" state_is 4

  # kxtd moved away: one Service Exited every 20 s; back: it starts again.
  mv "$tmp/bin/kxtd" "$tmp/kxtd.away"
  before=$(count_exited)
  kill -9 "$(agent_child)"
  wait_for 30 exited_more_than "$before"
  wait_for 25 exited_more_than $((before + 1))
  wait_for 25 exited_more_than $((before + 2))
  gap=$(last_exited_gap)
  check "kxtd missing: a failed start every 20 s ($gap s apart)" awk -v g="$gap" 'BEGIN { exit !(g >= 18 && g <= 22) }'
  check "kxtd missing: the start failure's text" \
    grep -qF "Service Exited: start process $tmp/bin/kxtd: No such file or directory" <(kestrix_events 1 Error)
  check "kxtd missing: service stays in state 4" state_is 4
  mv "$tmp/kxtd.away" "$tmp/bin/kxtd"
  check "kxtd back: starts at the next try" wait_for 23 agent_running
  check "kxtd back: no more failures" test "$(count_exited)" -eq $((before + 3))

  check "sc stop" "$KXTD" sc stop
  check "stopped: nothing left" bash -c "! pgrep -f '^$tmp/bin/' >/dev/null"

  # The console child has had its 20-second periods by now.
  kill -INT "$console_pid"; wait "$console_pid"; rc=$?; console_pid=""
  check "console quick child: SIGINT exits 0" test $rc -eq 0
  n=$(wc -l <"$tmp/quick/starts")
  check "console quick child: started every 20 s ($n starts)" test "$n" -ge 3
  gaps=$(awk 'NR > 1 { printf "%s%.1f", sep, $1 - prev; sep = " " } { prev = $1 }' "$tmp/quick/starts")
  check "console quick child: 20 s (±2 s) apart ($gaps s)" \
    awk 'NR > 1 { d = $1 - prev; if (d < 18 || d > 22) bad = 1 } { prev = $1 } END { exit bad }' "$tmp/quick/starts"
  check "console quick child: no Service Exited" bash -c "! grep -q 'Service Exited' '$tmp/quick.out'"
}

case "$MODE" in
  fast) fast ;;
  restart) restart ;;
  *) echo "usage: wrapper_e2e.sh fast|restart ..." >&2; exit 2 ;;
esac
echo "wrapper e2e ($MODE): $passed passed, $failed failed"
((failed == 0))
