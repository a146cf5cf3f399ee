#!/usr/bin/env bash
# The idle agent and its broker child as scripts/run starts them (stand-in
# platform on loopback, simulated host, sync every 10 s, broker child on a
# loopback port): once the child is up and SETTLE seconds have passed, counts
# every thread's context switches over IDLE seconds and reads each process's
# memory from /proc/PID/smaps_rollup.
#   tools/idlebench/run.sh BUILD_DIR [IDLE=60] [SETTLE=15]
# Goals: private memory (anonymous + private dirty) of the pair under 16 MB,
# under 3 context switches a second.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
idle=${2:-60}
settle=${3:-15}
KXTD=$build/src/cmd/kxtd/kxtd
SIMHOST=$build/tools/simhost/simhost
work=$(mktemp -d /tmp/kxtd-idle-XXXXXX)
export KXSIM_ROOT=$work/host LOCALAPPDATA=$work/appdata SSL_CERT_FILE=$work/tls/ca.pem
export AWS_METADATA_HOST=127.0.0.1:9 AZURE_METADATA_HOST=127.0.0.1:9 GCE_METADATA_HOST=127.0.0.1:9
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy KXTD_SERVICE_INCEPTION
state=$LOCALAPPDATA/Kestrix/state
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$SIMHOST" reset >/dev/null
jq '.sync_next = 10' "$root/tests/agent/scenario.json" >"$work/scenario.json"
free_port() { python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"; }
export KXT_BROKERLISTENHOST=127.0.0.1 KXT_BROKERLISTENPORT=$(free_port)
"$build/tests/standin/kxt-standin" --scenario "$work/scenario.json" --tls-dir "$work/tls" \
  --request-log "$work/requests.jsonl" --ready-file "$work/ready" >"$work/standin.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/ready" ]] && break; sleep 0.1; done
url=$(jq -r .url "$work/ready")
mkdir -p -m 700 "$state"
printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$LOCALAPPDATA/Kestrix/enrollment.token"
"$build/tools/eventseed/eventseed" "$state/buffer.db" 5 >/dev/null

KXTD_FORCE_INTERACTIVE=1 "$KXTD" >"$work/kxtd.log" 2>&1 &
agent=$!
pids+=($agent)
for _ in $(seq 600); do grep -q 'msg="Initialization Successful" peerchild=broker' "$work/kxtd.log" && break; sleep 0.1; done
grep -q 'msg="Initialization Successful" peerchild=broker' "$work/kxtd.log" ||
  { echo "idlebench: the broker child did not start" >&2; tail -20 "$work/kxtd.log" >&2; exit 1; }
child=$(cat /proc/"$agent"/task/*/children | tr ' ' '\n' | grep -v '^$' | head -1)
[[ -n $child ]] || { echo "idlebench: no broker child" >&2; exit 1; }
sleep "$settle"

# tid comm switches, for every thread of the pair.
switches() {
  for p in "$agent" "$child"; do
    for t in /proc/"$p"/task/*; do
      awk -v tid="${t##*/}" -v pid="$p" '/^Name:/ { n = $2 } /ctxt_switches/ { s += $2 } END { print pid, tid, n, s }' "$t/status" 2>/dev/null || true
    done
  done
}
switches >"$work/before"
requests_before=$(wc -l <"$work/requests.jsonl")
sleep "$idle"
switches >"$work/after"
requests=$(($(wc -l <"$work/requests.jsonl") - requests_before))

echo "== context switches over $idle s idle ($requests platform requests meanwhile)"
awk -v secs="$idle" -v agent="$agent" '
  NR == FNR { before[$2] = $4; next }
  { d = $4 - before[$2]; total += d; who = ($1 == agent ? "kxtd " : "child"); per[who " " $3] += d; n[who " " $3]++ }
  END {
    for (k in per) if (per[k] > 0) printf "   %-32s %3d thread(s) %6d\n", k, n[k], per[k] | "sort -k5 -rn"
    close("sort -k5 -rn")
    printf "   total %d, %.2f a second (goal < 3)\n", total, total / secs
  }' "$work/before" "$work/after"

echo "== memory (smaps_rollup, MB)"
mem() {
  awk -v who="$2" '/^(Rss|Pss|Private_Dirty|Private_Clean|Anonymous):/ { v[$1] = $2 / 1000 }
       END { printf "   %-6s RSS %6.1f  PSS %6.1f  anonymous %6.1f  private dirty %6.1f  private clean %5.1f  file-backed %6.1f\n",
                    who, v["Rss:"], v["Pss:"], v["Anonymous:"], v["Private_Dirty:"], v["Private_Clean:"], v["Rss:"] - v["Anonymous:"] }' \
    "/proc/$1/smaps_rollup"
}
mem "$agent" kxtd
mem "$child" child
# Private memory: per mapping the larger of its anonymous and private dirty
# pages (copied-on-write pages of a file mapping count as both).
private() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { t += (a > d ? a : d); a = 0; d = 0 }
       /^Anonymous:/ { a = $2 } /^Private_Dirty:/ { d = $2 }
       END { t += (a > d ? a : d); print t / 1000 }' "/proc/$1/smaps"
}
pa=$(private "$agent"); pc=$(private "$child")
pss=$(cat /proc/"$agent"/smaps_rollup /proc/"$child"/smaps_rollup | awk '/^Pss:/ { v += $2 / 1000 } END { print v }')
printf '   private (anonymous + private dirty): kxtd %.1f + child %.1f = %.1f (goal < 16); PSS of the pair %.1f\n' \
  "$pa" "$pc" "$(echo "$pa + $pc" | bc -l)" "$pss"
