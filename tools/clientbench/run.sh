#!/usr/bin/env bash
# tools/clientbench/run.sh <build-dir> [keys] [repeats]: key generation plus
# JWK against openssl genpkey; searchServers over 50 pages of 100 servers from
# kxt-standin against a curl loop following the Link headers. Wall time and
# peak RSS come from /usr/bin/time -v, one process per run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?build dir}
keys=${2:-20}
repeats=${3:-3}
source "$here/../benchlib.sh"
bench_tmp=$(mktemp -d)
tmp=$bench_tmp
trap bench_cleanup EXIT

"$build/tools/clientbench/clientbench" keys "$keys"
start=$(date +%s%N)
for _ in $(seq "$keys"); do openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out /dev/null 2>/dev/null; done
echo "openssl genpkey: $keys keys, $(( ($(date +%s%N) - start) / keys / 1000000 )) ms per key (one process each)"

"$build/tools/clientbench/clientbench" dcache "$tmp/dcache" 2000
entry=$(find "$tmp/dcache" -type f | head -1)
start=$(date +%s%N)
for _ in $(seq 200); do cat "$entry" > /dev/null; done
echo "cat of the entry file: 200 runs, $(( ($(date +%s%N) - start) / 200 / 1000 )) us per run (one process each)"

/usr/bin/python3 - "$tmp/scenario.json" <<'PY'
import json, sys
servers = [{"id": f"s{i}", "hostname": f"host-{i}", "project_name": "p", "state": "ACTIVE",
            "labels": {"env": "prod", "n": str(i)}, "ssh_host_keys": ["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE"]}
           for i in range(5000)]
json.dump({"team": "team", "servers": servers,
           "enrollment": [{"secret": "bench-secret", "server_id": "bench"}]}, open(sys.argv[1], "w"))
PY
bench_start_standin "$build" "$tmp/scenario.json"
url=$standin_url
ca=$standin_ca
export SSL_CERT_FILE=$ca
token_url=$(curl -s --cacert "$ca" -X POST -d '{"server_enrollment_token":"bench-secret"}' "$url/v1/server_enrollment" |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token_url"])')
token=$(curl -s --cacert "$ca" -X POST -d "" "$token_url" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["bearer_token"])')

cat > "$tmp/curl_loop.sh" <<SH
#!/usr/bin/env bash
# Follows the next links and keeps every page, as a client would.
next="$url/v1/teams/team/servers?count=100"
n=0
while [[ -n \$next ]]; do
  curl -s --cacert "$ca" -H "Authorization: Bearer $token" -D "$tmp/h" "\$next" >> "$tmp/pages"
  next=\$(sed -n 's/^[Ll]ink: *<\([^>]*\)>; *rel="next".*/\1/p' "$tmp/h" | tr -d '\r')
  n=\$((n + 1))
done
echo "curl loop: \$n pages"
SH
chmod +x "$tmp/curl_loop.sh"

measure() {  # label command...
  local label=$1; shift
  for i in $(seq "$repeats"); do
    rm -f "$tmp/pages"
    bench_measure "$label (run $i)" "$@"
  done
  cat "$tmp/out"
}
measure "clientbench searchServers" "$build/tools/clientbench/clientbench" search "$url/v1" "$token" 100
measure "curl loop over Link" "$tmp/curl_loop.sh"
