#!/usr/bin/env bash
# `kxt log verify` of a version-2 session log of MIB MiB, enrolled against the
# stand-in (which serves the signing keys), beside "openssl dgst -sha512-256"
# of the same file; wall time, MiB/s and peak RSS from /usr/bin/time -v.
#   tools/sessionlogbench/kxt_verify.sh [build dir] [MiB]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
mib=${2:-256}
kxt=$build/src/cmd/kxt/kxt standin=$build/tests/standin/kxt-standin tool=$build/tests/sessionlog/sessionlog-tool
tmp=$(mktemp -d /tmp/kxtverifybench-XXXXXX)
standin_pid=""
trap '[[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null; wait; rm -rf "$tmp"' EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem HOME=$tmp/home KXT_KUBECONFIG=$tmp/kubeconfig
unset KXT_KEYRING KXT_TEAM KXT_INSTANCE KXT_ACCOUNT KXT_AUTH_SOCK KXT_PROFILE_FILE HTTP_PROXY HTTPS_PROXY http_proxy https_proxy
mkdir -p "$LOCALAPPDATA/kxt" "$HOME" "$tmp/logs" "$tmp/bin"
printf 'section "network" {\n  tls_use_bundled_cas = false\n}\n' >"$LOCALAPPDATA/kxt/kxt.conf"
"$tool" gen "$tmp/logs" >/dev/null
"$tool" big "$tmp/big.log" "$mib"
jq -n --slurpfile keys "$tmp/logs/keys.json" '{team: "team", client_enrollment: {user: "alice", auto_complete: true},
  client_login: {user: "alice"}, gateway_signing_keys: $keys[0]}' >"$tmp/scenario.json"
"$standin" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
for _ in $(seq 200); do [[ -s "$tmp/ready" ]] && break; sleep 0.1; done
url=$(jq -r .url "$tmp/ready")
# A browser that approves at once.
printf '#!/bin/sh\ncurl -s --cacert "$SSL_CERT_FILE" -o /dev/null "$1"\n' >"$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"
PATH=$tmp/bin:$PATH "$kxt" enroll --url "$url" >/dev/null 2>&1
PATH=$tmp/bin:$PATH "$kxt" login >/dev/null 2>&1
size=$(stat -c %s "$tmp/big.log")

measure() {
  local label=$1; shift
  /usr/bin/time -v -o "$tmp/time.txt" "$@" >"$tmp/cmd.out" 2>"$tmp/cmd.err" || { cat "$tmp/cmd.err"; exit 1; }
  local wall rss secs
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/time.txt")
  secs=$(awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }' <<<"$wall")
  printf '%-28s %9ss %9.1f MiB/s %8d MiB\n' "$label" "$secs" "$(awk -v b="$size" -v s="$secs" 'BEGIN { print (s > 0 ? b / 1048576 / s : 0) }')" $((rss / 1024))
}
echo "== $(awk -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 }') MiB version-2 session log"
printf '%-28s %10s %15s %12s\n' "" "wall" "rate" "peak RSS"
cat "$tmp/big.log" >/dev/null
measure "openssl dgst -sha512-256" openssl dgst -sha512-256 "$tmp/big.log"
measure "kxt log verify" "$kxt" log verify "$tmp/big.log"
grep -qx "Session file signatures were successfully validated" "$tmp/cmd.out"
measure "kxt log export (json)" "$kxt" log export --output "$tmp/out.json" "$tmp/big.log"
