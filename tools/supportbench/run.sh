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
source "$root/tools/benchlib.sh"
bench_tmp=$(mktemp -d /tmp/kxtd-supportbench-XXXXXX)
tmp=$bench_tmp
trap bench_cleanup EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata TMPDIR=$tmp/tmpdir SystemRoot=$tmp/Windows
export SSL_CERT_FILE=$tmp/tls/ca.pem
export AWS_METADATA_HOST=127.0.0.1:9 AZURE_METADATA_HOST=127.0.0.1:9 GCE_METADATA_HOST=127.0.0.1:9
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy
logs=$LOCALAPPDATA/Kestrix/Logs/kxtd
mkdir -p "$TMPDIR" "$logs" "$SystemRoot/System32/config/systemprofile/AppData" "$tmp/work" "$tmp/uploads"

echo "{\"diag_upload_dir\": \"$tmp/uploads\"}" >"$tmp/scenario.json"
bench_start_standin "$build" "$tmp/scenario.json"
export KXT_DIAG_HOST=127.0.0.1:$standin_port

measure() { bench_measure "$@" 2>"$tmp/cmd.err"; }

for content in random repetitive; do
  rm -f "$logs"/*.txt
  if [[ $content == random ]]; then
    head -c $((mib << 20)) /dev/urandom >"$logs/kxtd-big.txt"
  else
    yes "2026-12-14T18:00:00Z INFO kxtd: objectsync: poll done, nothing changed" | head -c $((mib << 20)) >"$logs/kxtd-big.txt" || true
  fi
  echo "== $mib MiB log, $content content"
    (cd "$tmp/work" && measure "zip -6 (Debian)" zip -6 -q -r "$tmp/work/plain.zip" "$logs")
  rm -f "$tmp/work"/*
  (cd "$tmp/work" && measure "kxtd support collect" "$kxtd" support collect)
  ls -l "$tmp/work"/*.zip | awk '{ printf "%-28s %d bytes\n", "  bundle size", $5 }'
  rm -f "$tmp/work"/* "$TMPDIR"/*
  (cd "$tmp/work" && measure "kxtd support submit" "$kxtd" support submit)
  rm -f "$tmp/uploads"/* "$TMPDIR"/*
done
