#!/usr/bin/env bash
# Support bundle cost with one large log: "kxtd support collect" and
# "kxtd support submit" (to the stand-in on loopback) beside Debian's
# "zip -6" of the same files; wall time and peak RSS from /usr/bin/time -v,
# once with random and once with repetitive log content.
#   tools/supportbench/run.sh [build dir] [log MiB]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
mib=${2:-1024}
kxtd=$build/src/cmd/kxtd/kxtd
standin=$build/tests/standin/kxt-standin
tmp=$(mktemp -d /tmp/kxtd-supportbench-XXXXXX)
standin_pid=""
cleanup() {
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata TMPDIR=$tmp/tmpdir SystemRoot=$tmp/Windows
export SSL_CERT_FILE=$tmp/tls/ca.pem
export AWS_METADATA_HOST=127.0.0.1:9 AZURE_METADATA_HOST=127.0.0.1:9 GCE_METADATA_HOST=127.0.0.1:9
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy
logs=$LOCALAPPDATA/Kestrix/Logs/kxtd
mkdir -p "$TMPDIR" "$logs" "$SystemRoot/System32/config/systemprofile/AppData" "$tmp/work" "$tmp/uploads"

echo "{\"diag_upload_dir\": \"$tmp/uploads\"}" >"$tmp/scenario.json"
"$standin" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --ready-file "$tmp/ready" >/dev/null 2>&1 &
standin_pid=$!
for _ in $(seq 200); do [[ -s "$tmp/ready" ]] && break; sleep 0.1; done
export KXT_DIAG_HOST=127.0.0.1:$(jq -r .port "$tmp/ready")

# measure <label> <command...>: one line of wall seconds and peak RSS.
measure() {
  local label=$1; shift
  /usr/bin/time -v -o "$tmp/time.txt" "$@" >/dev/null 2>"$tmp/cmd.err"
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/time.txt")
  printf '%-28s %10s %10d MiB\n' "$label" "$wall" $((rss / 1024))
}

for content in random repetitive; do
  rm -f "$logs"/*.txt
  if [[ $content == random ]]; then
    head -c $((mib << 20)) /dev/urandom >"$logs/kxtd-big.txt"
  else
    yes "2026-12-14T18:00:00Z INFO kxtd: objectsync: poll done, nothing changed" | head -c $((mib << 20)) >"$logs/kxtd-big.txt" || true
  fi
  echo "== $mib MiB log, $content content"
  printf '%-28s %10s %14s\n' "" "wall" "peak RSS"
  (cd "$tmp/work" && measure "zip -6 (Debian)" zip -6 -q -r "$tmp/work/plain.zip" "$logs")
  rm -f "$tmp/work"/*
  (cd "$tmp/work" && measure "kxtd support collect" "$kxtd" support collect)
  ls -l "$tmp/work"/*.zip | awk '{ printf "%-28s %10s bytes\n", "  bundle size", $5 }'
  rm -f "$tmp/work"/* "$TMPDIR"/*
  (cd "$tmp/work" && measure "kxtd support submit" "$kxtd" support submit)
  rm -f "$tmp/uploads"/* "$TMPDIR"/*
done
