#!/usr/bin/env bash
# The broker child's log relay against jq on the same lines, and the
# CreateSession round trip of a python3-grpcio probe child (p50/p95), and the
# tunnel through the broker child beside socat.
#   tools/brokerbench/run.sh <build dir> [LINES] [ROUNDS]   (TUNNEL_MIB, TUNNEL_ROUNDS, TUNNEL_REPEAT for the tunnel)
set -euo pipefail
build=${1:-build} lines=${2:-1000000} rounds=${3:-200}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$lines" >"$tmp/lines.jsonl" <<'PY'
import json, sys
for i in range(int(sys.argv[1])):
    print(json.dumps({"level": ["info", "warning", "error", "debug"][i % 4], "msg": "relayed line",
                      "time": "2024-05-01T10:00:%02dZ" % (i % 60), "conn": i, "peer": "10.0.0.%d:3389" % (i % 250),
                      "bytes": i * 7, "ok": i % 2 == 0}))
PY
echo "lines: $lines ($(du -h "$tmp/lines.jsonl" | cut -f1))"
"$build/tools/brokerbench/broker_relaybench" <"$tmp/lines.jsonl"
start=$(date +%s.%N)
jq -c . <"$tmp/lines.jsonl" >/dev/null
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v n="$lines" 'BEGIN { printf "jq -c .: %d lines in %.3f s (%.0f lines/s)\n", n, e - s, n / (e - s) }'
PROBE_ROUNDS=$rounds GRPC_VERBOSITY=NONE "$build/src/broker_test" --gtest_filter='BrokerParent.AProbe*' | grep 'probe bench' || true
# The tunnel: throughput each way and 1-byte round trips through the tunnel
# client and the broker child, beside socat between the same endpoints
# (tools/brokerbench/tunnelbench.py <kxtd> <kxt-tunnelclient> [MiB] [ROUNDS] [REPEAT]).
# The child under load, not run here: tunnelbench.py <kxtd> <kxt-tunnelclient> load 20000 200
# (silent connections and relays: memory, threads, descriptors, a new client meanwhile).
GRPC_VERBOSITY=NONE /usr/bin/python3 "$(dirname "$0")/tunnelbench.py" "$build/src/cmd/kxtd/kxtd" \
  "$build/tests/broker/kxt-tunnelclient" "${TUNNEL_MIB:-512}" "${TUNNEL_ROUNDS:-2000}" "${TUNNEL_REPEAT:-1}"
