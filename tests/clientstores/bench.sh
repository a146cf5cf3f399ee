#!/usr/bin/env bash
# Client-store figures: parsing a 10 000-item HCL file with lib/hcl and with
# python3-pyhcl, and Save of a 1 000-team state alone and while a second
# process saves the same file in a loop.
#   tests/clientstores/bench.sh [build-dir]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
"$build/src/lib/hcl/hcl_bench" 10000
data=$(mktemp -d)
trap 'kill "${loop:-}" 2>/dev/null || true; rm -rf "$data"' EXIT
echo -n "alone:                 "
"$build/src/kxt-storedriver" state-bench "$data" 1000 50
"$build/src/kxt-storedriver" state-save-loop "$data" 30 >/dev/null &
loop=$!
sleep 0.5
echo -n "with a looping saver:  "
"$build/src/kxt-storedriver" state-bench "$data" 1000 50
kill "$loop" 2>/dev/null || true
