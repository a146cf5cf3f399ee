#!/usr/bin/env bash
# One host of a 10,000-block ssh_config through the product's two readers of
# the user's file, beside `ssh -G -F`: interleaved runs, medians and ratios.
#   tools/sshconfbench/bench.sh <sshconf_bench> [runs]
set -euo pipefail
BENCH=$1 RUNS=${2:-41}
tmp=$(mktemp -d /tmp/sshconfbench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
"$BENCH" make "$tmp/config" 10000
"$BENCH" compare "$tmp/config" h5000 "$RUNS"
