# Helpers of the agent's end-to-end scripts: results, checks and waits.
passed=0 failed=0
ok() { echo "PASS: $1"; passed=$((passed + 1)); }
bad() { echo "FAIL: $1${2:+ -- $2}"; failed=$((failed + 1)); }
check() { local name=$1; shift; if "$@"; then ok "$name"; else bad "$name"; fi; }
# wait_for <seconds> <command...>: polls every 0.1 s.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS >= end)) && return 1
    sleep 0.1
  done
}
quiet() { "$@" >/dev/null 2>&1; }
