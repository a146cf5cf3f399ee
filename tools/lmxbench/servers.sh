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
source "$here/../benchlib.sh"
bench_tmp=$(mktemp -d)
tmp=$bench_tmp
trap bench_cleanup EXIT

/usr/bin/python3 "$here/servers_answer.py" "$count" > "$tmp/scenario.json"
bench_start_standin "$build" "$tmp/scenario.json"
url=$standin_url
ca=$standin_ca
target="$url/v1/teams/team/all_servers"
bytes=$(curl -s --cacert "$ca" -H 'Authorization: Bearer bench-token' "$target" | wc -c)
echo "answer: $count servers, $bytes bytes"

measure() {  # label command...
  local label=$1; shift
  for i in $(seq "$repeats"); do bench_measure "$label (run $i)" "$@"; done
}
measure "lmxbench (one call)" "$build/tools/lmxbench/lmxbench" servers "$url" "$ca" 1
measure "curl | python3 json.load" sh -c "curl -s --cacert '$ca' -H 'Authorization: Bearer bench-token' \
  -H 'Accept: application/json' '$target' | /usr/bin/python3 -c 'import json,sys; json.load(sys.stdin)'"
"$build/tools/lmxbench/lmxbench" servers "$url" "$ca" 10
