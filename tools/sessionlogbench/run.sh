#!/usr/bin/env bash
# Session-log verification cost: verifying a version-2 log of MIB MiB beside
# "openssl dgst -sha512-256" of the same file (the least any verifier does:
# one hash pass), and the JSON export's peak RSS; wall time, MiB/s and peak
# RSS from /usr/bin/time -v.
#   tools/sessionlogbench/run.sh [build dir] [MiB]
# The reader is driven through sessionlog-tool (the library behind kxt log).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
mib=${2:-256}
tool=$build/tests/sessionlog/sessionlog-tool
tmp=$(mktemp -d /tmp/sessionlogbench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

"$tool" gen "$tmp" >/dev/null
"$tool" big "$tmp/big.log" "$mib"
size=$(stat -c %s "$tmp/big.log")

# measure <label> <command...>: wall seconds, MiB/s over the log and peak RSS.
measure() {
  local label=$1; shift
  /usr/bin/time -v -o "$tmp/time.txt" "$@" >/dev/null 2>"$tmp/cmd.err" || { cat "$tmp/cmd.err"; exit 1; }
  local wall rss secs
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/time.txt")
  secs=$(awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }' <<<"$wall")
  printf '%-34s %9ss %9.1f MiB/s %8d MiB\n' "$label" "$secs" "$(awk -v b="$size" -v s="$secs" 'BEGIN { print (s > 0 ? b / 1048576 / s : 0) }')" $((rss / 1024))
}

echo "== $(awk -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 }') MiB version-2 session log"
printf '%-34s %10s %15s %12s\n' "" "wall" "rate" "peak RSS"
cat "$tmp/big.log" >/dev/null  # warm the page cache for both
measure "openssl dgst -sha512-256" openssl dgst -sha512-256 "$tmp/big.log"
measure "log verify" "$tool" verify "$tmp/keys.json" "$tmp/big.log"
measure "log export (json)" "$tool" export --keys "$tmp/keys.json" --output "$tmp/out.json" "$tmp/big.log"
measure "log export (asciinema)" "$tool" export --keys "$tmp/keys.json" --format asciinema --output "$tmp/out.cast" "$tmp/big.log"
