#!/usr/bin/env bash
# tools/accountbench/run.sh BUILD_DIR: the fingerprint-gathering matrix (10,
# 1,000 and 10,000 users at 0 and 1 ms per registry value read) and a hook's
# start-to-end time through the runner beside hyperfine running the same script.
set -euo pipefail
build=${1:-build}
bench="$build/tools/accountbench/accountbench"
for n in 10 1000 10000; do
  for delay in 0 1; do
    "$bench" fingerprints "$n" "$delay"
  done
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#!/bin/sh\nexit 0\n' > "$tmp/10-noop.bat"
chmod 0755 "$tmp/10-noop.bat"
"$bench" hook "$tmp/10-noop.bat" 300
hyperfine -N --warmup 20 --runs 300 --export-json "$tmp/hf.json" "$tmp/10-noop.bat" >/dev/null
python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("hyperfine mean_ms={:.3f} median_ms={:.3f} min_ms={:.3f} max_ms={:.3f}".format(r["mean"]*1e3, r["median"]*1e3, r["min"]*1e3, r["max"]*1e3))' "$tmp/hf.json"
