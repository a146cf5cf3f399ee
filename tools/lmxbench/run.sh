#!/usr/bin/env bash
# tools/lmxbench/run.sh <build-dir> [client iterations]: all three benchmarks.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?build dir}
n=${2:-50}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 "$here/jwcrypto_bench.py" keys "$tmp/keys.json"
"$build/tools/lmxbench/lmxbench" jose "$tmp/keys.json"
/usr/bin/python3 "$here/jwcrypto_bench.py" time "$tmp/keys.json"
"$build/tools/lmxbench/lmxbench" client "$n"
"$here/servers.sh" "$build"
