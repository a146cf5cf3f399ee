#!/usr/bin/env bash
# A secret typed in a tmux pane: edited, not echoed; Ctrl-C ends the read; and
# after each way out, SIGTERM included, the terminal is back to echo icanon isig.
#   tests/terminal/tmux_prompt.sh <kxt-readsecret>
set -euo pipefail
prog=$1
command -v tmux >/dev/null || { echo "tmux not installed; skipped"; exit 0; }
dir=$(mktemp -d)
sock="$dir/tmux.sock"
T() { tmux -S "$sock" "$@"; }
cleanup() { T kill-server 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
T new-session -d -s t -x 160 -y 40 "env -i PATH=/usr/bin:/bin TERM=xterm bash --norc --noprofile"
sleep 0.5
fail=0

wait_for() {  # file, seconds
  for _ in $(seq 1 $(( $2 * 20 ))); do [[ -s "$1" ]] && return 0; sleep 0.05; done
  return 1
}
check_stty() {
  local s; s=$(cat "$1")
  for flag in echo icanon isig; do
    grep -Eq "(^| )$flag( |$)" <<<"$s" || { echo "FAIL: $flag not restored after $2"; fail=1; }
  done
}
tty=$(T display -p -t t '#{pane_tty}')
start() {  # name: returns once the reader has switched echo off
  T send-keys -t t "clear; $prog $dir/$1.pid > $dir/$1.out; stty -a > $dir/$1.stty" Enter
  wait_for "$dir/$1.pid" 30
  for _ in $(seq 1 600); do
    stty -a -F "$tty" 2>/dev/null | grep -q -- "-echo " && return 0
    sleep 0.05
  done
  echo "FAIL: $1 never switched echo off"; fail=1
}
finish() {  # name
  wait_for "$dir/$1.stty" 30 || { echo "FAIL: $1 did not finish"; fail=1; }
}
run() {  # name, keys...
  local name=$1; shift
  start "$name"
  T send-keys -t t "$@"
  finish "$name"
}

run typed a b c BSpace d Enter
[[ "$(cat "$dir/typed.out")" == "got:abd" ]] || { echo "FAIL: typed gave '$(cat "$dir/typed.out")'"; fail=1; }
T capture-pane -t t -p > "$dir/pane"
if grep -q "abc\|abd" "$dir/pane"; then echo "FAIL: the secret was echoed"; fail=1; fi
check_stty "$dir/typed.stty" "a typed secret"

run interrupted a C-c
[[ "$(cat "$dir/interrupted.out")" == "error:^C" ]] || { echo "FAIL: Ctrl-C gave '$(cat "$dir/interrupted.out")'"; fail=1; }
check_stty "$dir/interrupted.stty" "Ctrl-C"

start killed
T send-keys -t t x y
sleep 0.2
kill -TERM "$(cat "$dir/killed.pid")"
finish killed
check_stty "$dir/killed.stty" "SIGTERM"

[[ $fail -eq 0 ]] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
