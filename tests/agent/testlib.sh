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
# Keeps the machine's cloud metadata, proxies and service settings out of a run.
isolate_from_host() {
  export AWS_METADATA_HOST=127.0.0.1:9 AZURE_METADATA_HOST=127.0.0.1:9 GCE_METADATA_HOST=127.0.0.1:9
  unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy KXTD_SERVICE_INCEPTION KXTD_DEBUG_SERVER_ENABLED
}
# Exit trap of a run with one agent ($agent_pid) and the stand-in ($standin_pid):
# the agent gets an interrupt so it stops as a user would stop it.
stop_agent_and_standin() {
  [[ -n "$agent_pid" ]] && kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"
}
