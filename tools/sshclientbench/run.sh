#!/usr/bin/env bash
# Internal SSH client against OpenSSH's ssh on the same loopback sshd:
#  1. bytes through the loopback port forward (kx-sshdial --forward) against
#     `ssh -L` to the same sshd and sink: MB/s and the forwarder's CPU time;
#  2. `echo ok` over a chain of three sshd (internal proxy commands) against
#     `ssh -J` over the same chain: connect-and-run time (hyperfine).
#   tools/sshclientbench/run.sh <kx-sshdial> [MiB=1024] [runs=10]
set -euo pipefail
dial=$1
mib=${2:-1024}
runs=${3:-10}
dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; [[ -n "${KX_KEEP:-}" ]] || rm -rf "$dir"; }
trap cleanup EXIT
trap 'exit 1' INT TERM
user=$(id -un)
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
ssh-keygen -q -t ed25519 -N '' -f "$dir/id"
cp "$dir/id.pub" "$dir/authorized_keys"
mkdir -p /run/sshd 2>/dev/null || true
declare -A port
: > "$dir/known_hosts"
for h in a b c; do
  port[$h]=$(freeport)
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_$h"
  cat > "$dir/sshd_$h" <<CONF
ListenAddress 127.0.0.1
HostKey $dir/host_$h
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin yes
UsePAM no
CONF
  /usr/sbin/sshd -D -e -f "$dir/sshd_$h" -p "${port[$h]}" 2>/dev/null &
  pids+=($!)
  wait_port "${port[$h]}"
  echo "[127.0.0.1]:${port[$h]} $(cut -d' ' -f1,2 "$dir/host_$h.pub")" > "$dir/kh_$h"
  cat "$dir/kh_$h" >> "$dir/known_hosts"
done
# One configuration both clients read.
{
  for h in a b c; do
    printf 'Host %s\n  HostName 127.0.0.1\n  Port %s\n  User %s\n  IdentityFile %s\n  UserKnownHostsFile %s\n  StrictHostKeyChecking yes\n  BatchMode yes\n' \
      "$h" "${port[$h]}" "$user" "$dir/id" "$dir/kh_$h"
  done
} > "$dir/ssh_config"
{
  cat "$dir/ssh_config" | sed -n '1,8p'
  printf 'Host b\n  HostName 127.0.0.1\n  Port %s\n  User %s\n  IdentityFile %s\n  UserKnownHostsFile %s\n  ProxyCommand {"host":"a","port_forward_method":"native"}\n' \
    "${port[b]}" "$user" "$dir/id" "$dir/kh_b"
  printf 'Host c\n  HostName 127.0.0.1\n  Port %s\n  User %s\n  IdentityFile %s\n  UserKnownHostsFile %s\n  ProxyCommand {"host":"b","port_forward_method":"native"}\n' \
    "${port[c]}" "$user" "$dir/id" "$dir/kh_c"
} > "$dir/kx_config"

echo "== $mib MiB through a loopback port forward to a sink behind sshd a"
bytes=$((mib * 1024 * 1024))
cpu_of() { awk '{print ($14 + $15) / 100}' "/proc/$1/stat"; }
sinkport=$(freeport)
socat -u "TCP-LISTEN:$sinkport,reuseaddr,fork" OPEN:/dev/null &
pids+=($!)
wait_port "$sinkport"
measure() {  # name, local port, forwarder pid
  local t0 t1 secs c0
  c0=$(cpu_of "$3")
  t0=$(date +%s.%N)
  head -c "$bytes" /dev/zero | socat -u - "TCP:127.0.0.1:$2"
  t1=$(date +%s.%N)
  secs=$(echo "$t1 - $t0" | bc -l)
  printf '%-28s %8.1f MB/s  wall %6.2f s  forwarder CPU %6.2f s\n' "$1" "$(echo "$bytes / 1000000 / $secs" | bc -l)" \
    "$secs" "$(echo "$(cpu_of "$3") - $c0" | bc -l)"
}
mkfifo "$dir/hold"
"$dial" -F "$dir/kx_config" --forward "127.0.0.1:$sinkport" a < "$dir/hold" > "$dir/listen" 2>/dev/null &
fwd=$!
exec 7>"$dir/hold"
for _ in $(seq 1 100); do [[ -s "$dir/listen" ]] && break; sleep 0.05; done
lport=$(sed 's/.*://' "$dir/listen")
measure "internal (PortForwardViaV2)" "$lport" "$fwd"
exec 7>&-
wait "$fwd" || true
lport=$(freeport)
ssh -F "$dir/ssh_config" -N -L "$lport:127.0.0.1:$sinkport" a &
fwd=$!
pids+=($fwd)
wait_port "$lport"
measure "OpenSSH ssh -L" "$lport" "$fwd"
kill "$fwd"; wait "$fwd" 2>/dev/null || true

echo "== echo ok over three sshd (a -> b -> c), $runs runs each"
"$dial" -F "$dir/kx_config" c echo ok >/dev/null 2>"$dir/warm.err" || { cat "$dir/warm.err"; exit 1; }
ssh -F "$dir/ssh_config" -J a,b c echo ok >/dev/null
hyperfine -N -w 2 -r "$runs" \
  -n internal "sh -c '$dial -F $dir/kx_config c echo ok 2>/dev/null'" \
  -n "ssh -J" "sh -c 'ssh -F $dir/ssh_config -J a,b c echo ok'" 2>&1 | grep -vE "^\s*$"
