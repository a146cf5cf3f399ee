# Helpers of the agent's end-to-end scripts: results, checks and waits.
passed=0 failed=0
ok() { echo "PASS: $1"; passed=$((passed + 1)); }
bad() { echo "FAIL: $1${2:+ -- $2}"; failed=$((failed + 1)); }
check() { local name=$1; shift; if "$@"; then ok "$name"; else bad "$name"; fi; }
# nap <seconds>: a sleep that starts no process, a read timing out on a pipe
# this shell holds both ends of. The scripts poll ten times a second for
# minutes, and a process per poll costs more CPU than much of what they test.
exec {_nap_fd}<> <(:)
nap() { local _nap; read -rt "$1" -u "$_nap_fd" _nap || :; }
# wait_for <seconds> <command...>: polls every 0.1 s. The bound is scaled by
# KX_TIME_SCALE, which instrumented builds set for their tests.
wait_for() {
  local end=$((SECONDS + $1 * ${KX_TIME_SCALE:-1})); shift
  until "$@"; do
    ((SECONDS >= end)) && return 1
    nap 0.1
  done
}
# The agent's own intervals (first waits, default periods, restart delays;
# never what the platform sends) run at this fraction in the scripts that
# export it as KXTD_DEBUG_INTERVAL_SCALE.
kxtd_interval_scale=0.1
quiet() { "$@" >/dev/null 2>&1; }
# gone <pid>: the process has ended (exited, whether or not reaped yet).
gone() {
  local st
  read -r st 2>/dev/null <"/proc/$1/stat" || return 0
  st=${st##*) }
  [[ $st == Z* ]]
}
# reap <seconds> <pid> <name> [log]: waits at most <seconds> for a child of
# this shell to end and reaps it, its exit status in reaped_rc. One still
# running then fails "<name> ends" with its process tree and the log's end,
# and is stopped: SIGTERM, then SIGKILL to it and its children.
reap() {
  local secs=$1 pid=$2 name=$3 log=${4:-}
  if ! wait_for "$secs" gone "$pid"; then
    bad "$name ends within $secs s" "$(ps -o pid=,stat=,etimes=,args= -p "$pid" --ppid "$pid"; [[ -n $log ]] && tail -n 30 "$log")"
    kill -TERM "$pid" 2>/dev/null
    wait_for 20 gone "$pid" || kill -KILL "$pid" $(ps -o pid= --ppid "$pid") 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  reaped_rc=$?
}
# stop_all: the exit trap's end for this shell's background children not
# yet reaped: SIGTERM, at most 20 s each to end, then SIGKILL.
stop_all() {
  local p ps
  ps=$(jobs -p)
  for p in $ps; do kill "$p" 2>/dev/null; done
  for p in $ps; do wait_for 20 gone "$p" || kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
}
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

# logging_hooks BIN LOG: an agent running from BIN appends one line per account
# hook event ("event user group") to LOG.
logging_hooks() {
  local ev
  for ev in user-created user-updated user-deleted group-created group-updated group-deleted; do
    mkdir -p "$1/hooks/$ev.d"
    printf '#!/bin/sh\necho "$KXT_HOOK_EVENT $KXT_HOOK_USERNAME $KXT_HOOK_GROUPNAME" >>"%s"\n' "$2" \
      >"$1/hooks/$ev.d/10-log.bat"
    chmod +x "$1/hooks/$ev.d/10-log.bat"
  done
}

# A loopback port free at the time of asking.
free_port() { python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"; }
