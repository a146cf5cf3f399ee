#!/usr/bin/env bash
# The loopback RDP proxy's throughput: MiB through the proxy over the broker
# tunnel (stand-in broker) and over a gateway's RDP stream (stand-in
# gateway), each into a socat sink, beside a plain socat TCP relay. Prints
# MB/s and the CPU seconds of the proxy and of the far end (broker, gateway,
# relay).
#   tools/rdpbench/run.sh <build-dir> [MiB] [rounds]
set -euo pipefail
build=$(realpath "${1:?usage: run.sh <build-dir> [MiB] [rounds]}")
mib=${2:-500} rounds=${3:-3}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench_tmp=$(mktemp -d /tmp/rdpbench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n "${KEEP:-}" ]]; then echo "kept $bench_tmp"; else rm -rf "$bench_tmp"; fi
}
trap cleanup EXIT
export GRPC_VERBOSITY=NONE
free_port() { python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"; }
cpu() { awk '{print ($14 + $15 + $16 + $17) / 100}' "/proc/$1/stat"; }  # own and waited-for children, 1/100 s ticks
cd "$bench_tmp"
"$src/tests/standin_gateway/mkpki.sh" pki >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout broker.key -out broker.pem -subj /CN=broker -days 2 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout client.key -out client.pem -subj /CN=client -days 2 2>/dev/null

sink_port=$(free_port)
# sink: one connection into /dev/null per round; the round ends when it exits
start_sink() { socat -u "TCP-LISTEN:$sink_port,reuseaddr" OPEN:/dev/null & sink=$!; sleep 0.2; }

# ---- far ends, started once
"$build/tests/rdp/kxt-standin-broker" --cert broker.pem --key broker.key --target "127.0.0.1:$sink_port" \
  --fingerprint 0000000000000000000000000000000000000000 --password x --ready-file broker.ready >/dev/null 2>&1 &
broker_pid=$!; pids+=($broker_pid)
jq -n --arg p "$bench_tmp/pki" --arg t "127.0.0.1:$sink_port" '{cert: ($p+"/gw.pem"), key: ($p+"/gw.key"),
  client_ca: ($p+"/ca.pem"), min_tls: "1.3", rdp_targets: {bench: {target: $t, certificate: ($p+"/gw.pem")}}}' >gw.json
"$build/tests/standin_gateway/kxt-standin-gateway" --scenario gw.json --ready-file gw.ready >/dev/null 2>&1 &
gw_pid=$!; pids+=($gw_pid)
for _ in $(seq 100); do [[ -s broker.ready && -s gw.ready ]] && break; sleep 0.1; done
bport=$(jq -r .port broker.ready) gaddr=$(jq -r .address gw.ready)

"$build/tests/rdp/kxt-rdpproxy" --broker "127.0.0.1:$bport" --pin broker.pem --cert client.pem --key client.key \
  >bproxy.json 2>bproxy.err &
bproxy_pid=$!; pids+=($bproxy_pid)
relay_port=$(free_port)
socat "TCP-LISTEN:$relay_port,reuseaddr,fork" "TCP:127.0.0.1:$sink_port" &
relay_pid=$!; pids+=($relay_pid)
for _ in $(seq 100); do [[ -s bproxy.json ]] && break; sleep 0.1; done
bpport=$(jq -r .port bproxy.json)

# round LABEL PORT PROXY_PID FAR_PID: prints one line
round() {
  local label=$1 port=$2 ppid=$3 fpid=$4
  [[ -n "${sink_ready:-}" ]] || start_sink
  sink_ready=""
  local p0 f0 t0 t1
  p0=$(cpu "$ppid") f0=$(cpu "$fpid") t0=$(date +%s.%N)
  head -c "${mib}M" /dev/zero | socat -u - "TCP:127.0.0.1:$port"
  wait "$sink"
  t1=$(date +%s.%N)
  awk -v l="$label" -v m="$mib" -v t0="$t0" -v t1="$t1" -v p0="$p0" -v p1="$(cpu "$ppid")" -v f0="$f0" -v f1="$(cpu "$fpid")" \
    'BEGIN { s = t1 - t0; printf "%-22s %7.1f MB/s  %6.2f s  proxy CPU %5.2f s  far end CPU %5.2f s\n", l, m * 1.048576 / s, s, p1 - p0, f1 - f0 }'
}

echo "# $mib MiB per run, $rounds rounds, alternating"
for r in $(seq "$rounds"); do
  round "socat relay" "$relay_port" "$relay_pid" "$relay_pid"
  round "proxy over broker" "$bpport" "$bproxy_pid" "$broker_pid"
  # a gateway stream carries one local connection: a new proxy per round,
  # whose handshake makes the gateway dial the sink
  start_sink
  sink_ready=1
  "$build/tests/rdp/kxt-rdpproxy" --gateway "$gaddr" --hops bench --pin pki/gw.pem --cert pki/client.pem \
    --key pki/client.key >gproxy.json 2>gproxy.err &
  gproxy_pid=$!
  for _ in $(seq 100); do [[ -s gproxy.json ]] && break; sleep 0.1; done
  round "proxy over gateway" "$(jq -r .port gproxy.json)" "$gproxy_pid" "$gw_pid"
  kill "$gproxy_pid"; wait "$gproxy_pid" 2>/dev/null || true
  rm -f gproxy.json
done
