#!/usr/bin/env bash
# Applies a patch between two SIZE_MB snapshots with objsync_patchbench and
# with Debian's bspatch (same delta, bzip2 blocks), reporting time and peak RSS.
# usage: tools/patchbench/run.sh BUILD_DIR [SIZE_MB]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench="$1/tools/patchbench/objsync_patchbench"
size=${2:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" make "$work" "$size"
/usr/bin/python3 "$here/to_bsdiff.py" "$work/patch" "$work/patch.bsdiff"
report() { grep -E "Elapsed|Maximum resident" "$1" | sed 's/^\s*/  /'; }
echo "objsync applier:"
/usr/bin/time -v "$bench" apply "$work/old" "$work/patch" "$work/out" 2>"$work/t1"
report "$work/t1"
cmp "$work/out" "$work/new" && echo "  result matches"
echo "bspatch:"
/usr/bin/time -v bspatch "$work/old" "$work/out2" "$work/patch.bsdiff" 2>"$work/t2"
report "$work/t2"
cmp "$work/out2" "$work/new" && echo "  result matches"
echo "against reading the old snapshot and writing and fsyncing the result's size:"
"$bench" ratio "$work/old" "$work/patch" "$work/out"
