#!/usr/bin/env bash
# The wrapper's relay speed: a child printing LINES lines of 100 bytes, read
# by the console wrapper and by `cat >/dev/null` side by side (lines per
# second, the child's own run time), and event-log entries per second in
# service mode (EVENT_LINES lines, as the event log is far slower).
#   tools/wrapperbench/run.sh [build dir] [LINES] [EVENT_LINES]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
lines=${2:-1000000}
event_lines=${3:-20000}
tmp=$(mktemp -d /tmp/kxtd-wrapperbench-XXXXXX)
wrapper_pid=""
cleanup() {
  [[ -n "$wrapper_pid" ]] && kill -9 "$wrapper_pid" 2>/dev/null
  KXSIM_ROOT=$tmp/host "$build/src/cmd/kxtd/kxtd" sc stop >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / (b - a) }'; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

mkdir -p "$tmp/bin"
cp "$build/src/cmd/kxtd-service/kxtd-service" "$tmp/bin/"
cp "$build/tools/wrapperbench/wrapperbench_child" "$tmp/bin/kxtd"
export KXSIM_ROOT=$tmp/host KXBENCH_LINES=$lines
unset KXTD_SERVICE_INCEPTION

# Through cat.
t0=$(now)
KXBENCH_TIMES=$tmp/cat.times "$tmp/bin/kxtd" | cat >/dev/null
t1=$(now)
cat_child=$(cat "$tmp/cat.times")

# Through the console wrapper: timed until its "END" line is out.
t2=$(now)
KXBENCH_TIMES=$tmp/wrapper.times KXTD_FORCE_INTERACTIVE=1 "$tmp/bin/kxtd-service" >"$tmp/wrapper.fifo.out" &
wrapper_pid=$!
until grep -q 'Kestrix.info(5): END' <(tail -c 200 "$tmp/wrapper.fifo.out" 2>/dev/null); do sleep 0.005; done
t3=$(now)
kill -INT "$wrapper_pid"; wait "$wrapper_pid" || true; wrapper_pid=""
wrapper_child=$(cat "$tmp/wrapper.times")
relayed=$(grep -c '^Kestrix.info(5): ' "$tmp/wrapper.fifo.out")

printf '%-28s %14s %14s %18s\n' "reader ($lines lines)" "lines/s" "wall s" "child's own s"
printf '%-28s %14s %14s %18s\n' "cat >/dev/null" "$(rate "$lines" "$t0" "$t1")" "$(secs "$t0" "$t1")" "$cat_child"
printf '%-28s %14s %14s %18s\n' "kxtd-service (console)" "$(rate "$lines" "$t2" "$t3")" "$(secs "$t2" "$t3")" "$wrapper_child"
echo "console lines relayed: $relayed (of $((lines + 1)))"

# Service mode: entries in the simulated host's Application log.
KXTD=$build/src/cmd/kxtd/kxtd
"$KXTD" sc install >/dev/null
"$build/tools/simhost/simhost" service config kestrix-server-tools --binary-path "$tmp/bin/kxtd-service"
log=$tmp/host/eventlog/Application.log
export KXBENCH_LINES=$event_lines KXBENCH_TIMES=$tmp/service.times
t4=$(now)
"$KXTD" sc start
until grep -q $'\tKestrix\t5\tEND$' <(tail -n 2 "$log" 2>/dev/null); do sleep 0.01; done
t5=$(now)
"$KXTD" sc stop
entries=$(grep -c $'\tKestrix\t5\t' "$log")
printf 'service mode: %s event entries in %s s: %s entries/s (child own time %s s)\n' "$entries" "$(secs "$t4" "$t5")" \
  "$(rate "$entries" "$t4" "$t5")" "$(cat "$tmp/service.times")"
