#!/usr/bin/env bash
# kxtd killed with SIGKILL in the middle of uploading its event buffer loses
# no record (some may arrive twice). The upload waits PACE (0.5-1.5 times it)
# before each batch of 100; at the agent's own pace (PACE=15s) this takes
# about two minutes, at the default 1s some 20 seconds (CI, label "slow").
#   [PACE=1s] sigkill.sh <build dir> [records]
set -uo pipefail
build=$1
records=${2:-450}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
KXTD=$build/src/cmd/kxtd/kxtd STANDIN=$build/tests/standin/kxt-standin EVENTSEED=$build/tools/eventseed/eventseed
tmp=$(mktemp -d /tmp/kxtd-kill-XXXXXX)
standin_pid="" agent=""
cleanup() {
  [[ -n "$agent" ]] && kill -9 "$agent" 2>/dev/null
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
# A sleep that starts no process (tests/agent/testlib.sh): the waits below poll.
exec {_nap_fd}<> <(:)
nap() { local _nap; read -rt "$1" -u "$_nap_fd" _nap || :; }
pace=${PACE:-1s}
export KXTD_DEBUG_UPLOAD_PACE=$pace
export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem KXTD_FORCE_INTERACTIVE=1
export AWS_METADATA_HOST=127.0.0.1:9 AZURE_METADATA_HOST=127.0.0.1:9 GCE_METADATA_HOST=127.0.0.1:9
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy KXTD_SERVICE_INCEPTION
conf=$LOCALAPPDATA/Kestrix state=$conf/state
mkdir -p -m 700 "$state"
"$STANDIN" --scenario "$here/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
for _ in $(seq 200); do [[ -s "$tmp/ready" ]] && break; nap 0.1; done
url=$(jq -r .url "$tmp/ready")
printf '{"u":"%s","s":"demo-enroll-secret"}' "$url" | base64 -w0 | tr '+/' '-_' >"$conf/enrollment.token"
"$EVENTSEED" "$state/buffer.db" "$records" >/dev/null

batches() {
  local n
  n=$(jq -s '[.[] | select(.path == "/v1/server_events")] | length' "$tmp/requests.jsonl" 2>/dev/null | tail -1)
  echo "${n:-0}"
}
# The sessions (record numbers) every accepted upload carried.
received() {
  jq -r 'select(.path == "/v1/server_events" and .status < 300) | .body | fromjson | .events[].details.s' \
    "$tmp/requests.jsonl" 2>/dev/null | sort -n | uniq
}

"$KXTD" >"$tmp/agent1.log" 2>&1 &
agent=$!
for _ in $(seq 900); do (($(batches) >= 2)) && break; nap 0.1; done
(($(batches) >= 2)) || { echo "FAIL: no upload within 90 s"; exit 1; }
# Kill it while it waits for (or sends) the next batch: at a random moment
# within 0.7 paces.
pace_ms=$(awk -v p="$pace" 'BEGIN { n = p + 0; if (p ~ /ms$/) n /= 1000; else if (p ~ /m$/) n *= 60; printf "%d", n * 1000 }')
sleep "$(awk -v r="$RANDOM" -v p="$pace_ms" 'BEGIN { printf "%.3f", r / 32768 * p * 0.7 / 1000 }')"
kill -9 "$agent"
wait "$agent" 2>/dev/null
before=$(received | wc -l)
echo "killed after $(batches) uploads, $before records received"

"$KXTD" >"$tmp/agent2.log" 2>&1 &
agent=$!
# Each look decodes every upload so far: twice a second is enough.
for _ in $(seq 360); do (($(received | wc -l) >= records)) && break; nap 0.5; done
kill "$agent"
wait "$agent" 2>/dev/null
agent=""
got=$(received | wc -l)
dups=$(jq -r 'select(.path == "/v1/server_events" and .status < 300) | .body | fromjson | .events[].details.s' \
  "$tmp/requests.jsonl" | sort | uniq -d | wc -l)
echo "records seeded: $records, distinct records received: $got, received twice: $dups"
missing=$(comm -23 <(seq 1 "$records" | sort) <(received | sort) | wc -l)
if ((missing == 0)); then echo "PASS: no record lost"; else echo "FAIL: $missing records lost"; exit 1; fi
