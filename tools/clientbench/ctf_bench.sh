#!/usr/bin/env bash
# tools/clientbench/ctf_bench.sh <build-dir> [requests]: forward-trust token
# round trips over the forwarding service's Unix socket, with the token cache
# (after the first request every answer comes from the disk cache) and
# without it (every request goes on to kxt-standin over HTTPS); our client
# (kxt-storedriver ctf-token) against a python3-grpcio client, both keeping
# one connection for all requests.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?build dir}
n=${2:-500}
driver=$build/src/kxt-storedriver
source "$here/../benchlib.sh"
bench_tmp=$(mktemp -d)
tmp=$bench_tmp
chmod 700 "$tmp"
servers=()
cleanup() {
  for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  bench_cleanup
}
trap cleanup EXIT
export KXSIM_ROOT=$tmp/sim KXT_KEYRING=wincred SSL_CERT_FILE=$tmp/tls/ca.pem
unset KXT_AUTH_SOCK HTTPS_PROXY https_proxy

echo '{"team": "acme", "client_enrollment_tokens": [{"secret": "s"}]}' > "$tmp/scenario.json"
bench_start_standin "$build" "$tmp/scenario.json"
url=$standin_url
"$driver" token-enroll "$tmp/data" "$url/v1" acme s

for mode in cached nocache; do
  "$driver" ctf-serve "$tmp/data" "$tmp/$mode.sock" a $([[ $mode == nocache ]] && echo nocache) &
  servers+=($!)
done
for _ in $(seq 100); do [[ -S $tmp/cached.sock && -S $tmp/nocache.sock ]] && break; sleep 0.05; done

protoc -I "$here/../../src/client_trust_forwarding" --python_out="$tmp" client_trust_forwarding.proto
for mode in cached nocache; do
  echo "== $mode"
  "$driver" ctf-token "$tmp/$mode.sock" 5 > /dev/null  # warm up (and fill the cache)
  echo -n "our client:         "; "$driver" ctf-token "$tmp/$mode.sock" "$n"
  echo -n "python3-grpcio:     "
  PYTHONPATH=$tmp /usr/bin/python3 - "$tmp/$mode.sock" "$n" <<'PY'
import sys, time
import grpc
import client_trust_forwarding_pb2 as pb
sock, n = sys.argv[1], int(sys.argv[2])
ch = grpc.insecure_channel("unix:" + sock)
call = ch.unary_unary("/client_trust_forwarding.ClientTrustForwarding/RequestTrustForwardToken",
                      pb.TrustForwardRequest.SerializeToString, pb.TrustForwardResponse.FromString)
for _ in range(5):
    call(pb.TrustForwardRequest(), timeout=10)
start = time.perf_counter()
for _ in range(n):
    r = call(pb.TrustForwardRequest(), timeout=10)
us = (time.perf_counter() - start) / n * 1e6
print("%d token requests: %.1f us per request (last token %d bytes)" % (n, us, len(r.token)))
PY
done
