#!/usr/bin/env bash
# tools/lmxbench/servers.sh <build-dir> [servers] [repeats]: ListAllServersForAdmin
# decoding one answer of that many servers from kxt-standin, against curl of
# the same URL piped into python3's json module. Wall time and peak RSS come
# from /usr/bin/time -v, one process per run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?build dir}
count=${2:-10000}
repeats=${3:-5}
tmp=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

/usr/bin/python3 "$here/servers_answer.py" "$count" > "$tmp/scenario.json"
"$build/tests/standin/kxt-standin" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" \
  --ready-file "$tmp/ready" > /dev/null &
pid=$!
for _ in $(seq 100); do [[ -s $tmp/ready ]] && break; sleep 0.1; done
url=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$tmp/ready")
ca=$tmp/tls/ca.pem
target="$url/v1/teams/team/all_servers"
bytes=$(curl -s --cacert "$ca" -H 'Authorization: Bearer bench-token' "$target" | wc -c)
echo "answer: $count servers, $bytes bytes"

measure() {  # label command...
  local label=$1; shift
  for i in $(seq "$repeats"); do
    /usr/bin/time -v -o "$tmp/time" "$@" > "$tmp/out"
    awk -v l="$label" -v i="$i" '
      /Elapsed \(wall clock\)/ { n = split($NF, p, ":"); w = p[n] + (n > 1 ? p[n-1] * 60 : 0) }
      /Maximum resident set size/ { r = $NF }
      END { printf "%-28s run %d: %7.3f s  peak RSS %7.1f MiB\n", l, i, w, r / 1024 }' "$tmp/time"
  done
}
measure "lmxbench (one call)" "$build/tools/lmxbench/lmxbench" servers "$url" "$ca" 1
measure "curl | python3 json.load" sh -c "curl -s --cacert '$ca' -H 'Authorization: Bearer bench-token' \
  -H 'Accept: application/json' '$target' | /usr/bin/python3 -c 'import json,sys; json.load(sys.stdin)'"
"$build/tools/lmxbench/lmxbench" servers "$url" "$ca" 10
