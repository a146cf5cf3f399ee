#!/usr/bin/env bash
# The two relays against OpenSSH on one loopback sshd, rounds interleaved,
# medians compared:
#  1. scp of SCP_MIB through the proxy-command bridge (kx_proxycommand_harness
#     as ssh's ProxyCommand) against scp straight to sshd;
#  2. FWD_MIB through the internal client's port forward (kx-sshdial --forward)
#     against `ssh -L` to the same sshd and sink: time and the forwarder's CPU.
# Both sides print the ciphers and MACs they negotiated.
#   tools/relaybench/run.sh BUILD_DIR [SCP_MIB=256] [FWD_MIB=512] [ROUNDS=5]
# KX_HARNESS and KX_SSHDIAL name other builds of the two programs.
set -euo pipefail
build=$(cd "$1" && pwd)
scp_mib=${2:-256}
fwd_mib=${3:-512}
rounds=${4:-5}
harness=${KX_HARNESS:-$build/tests/proxycommand/kx_proxycommand_harness}
dial=${KX_SSHDIAL:-$build/src/kx-sshdial}
dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
trap 'exit 1' INT TERM
user=$(id -un)
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
now() { date +%s.%N; }
cpu_of() { awk '{print ($14 + $15) / 100}' "/proc/$1/stat"; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

ssh-keygen -q -t ed25519 -N '' -f "$dir/id"
cp "$dir/id.pub" "$dir/authorized_keys"
ssh-keygen -q -t ed25519 -N '' -f "$dir/host"
mkdir -p /run/sshd 2>/dev/null || true
port=$(freeport)
cat > "$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
HostKey $dir/host
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin yes
UsePAM no
Subsystem sftp /usr/lib/openssh/sftp-server
LogLevel DEBUG1
CONF
# The login user's shell start-up files run for every command and can take
# seconds; as root, sshd runs in a mount namespace where they are empty.
quiet=""
if [[ $(id -u) -eq 0 ]]; then
  : > "$dir/empty"
  for f in .bashrc .profile .bash_profile .bash_login; do
    [[ -f $HOME/$f ]] && quiet+="mount --bind $dir/empty $HOME/$f && "
  done
fi
if [[ -n $quiet ]]; then
  unshare -m --propagation private sh -c "$quiet exec /usr/sbin/sshd -D -e -f $dir/sshd_config -p $port" 2>"$dir/sshd.log" &
else
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" -p "$port" 2>"$dir/sshd.log" &
fi
pids+=($!)
wait_port "$port"
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$dir/host.pub")" > "$dir/known_hosts"
cp "$dir/host.pub" "$dir/host_keys"
mkdir -p "$dir/data"
common="  User $user
  UserKnownHostsFile $dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
  ControlPath none"
cat > "$dir/direct.cfg" <<CFG
Host target
  HostName 127.0.0.1
  Port $port
  IdentityFile $dir/id
  IdentitiesOnly yes
$common
Host a
  HostName 127.0.0.1
  Port $port
  IdentityFile $dir/id
  IdentitiesOnly yes
$common
CFG
cat > "$dir/bridge.cfg" <<CFG
Host target
  HostName target
  ProxyCommand $harness --target target --port $port --user $user --key $dir/id --host-key $dir/host_keys --data-dir $dir/data
  User $user
  UserKnownHostsFile $dir/data/proxycommand_known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  IdentityFile /dev/null
  LogLevel ERROR
  ControlPath none
CFG

echo "== negotiated (ssh's log of its peer; sshd's log of the bridge and the internal client)"
ssh -v -F "$dir/direct.cfg" target true 2>&1 | grep -E "kex: (client->server|server->client)" | sed 's/^debug1: /  direct ssh -> sshd: /'
ssh -v -F "$dir/bridge.cfg" target true 2>&1 | grep -E "kex: (client->server|server->client)" | sed 's/^debug1: /  ssh -> bridge:      /'

head -c "${scp_mib}M" /dev/urandom > "$dir/big"
want=$(sha256sum < "$dir/big" | cut -d' ' -f1)
scp_once() {  # config -> seconds
  local t0 t1
  rm -f "$dir/out"
  t0=$(now)
  scp -q -F "$1" "$dir/big" "target:$dir/out"
  t1=$(now)
  [[ $(sha256sum < "$dir/out" | cut -d' ' -f1) == "$want" ]] || { echo "scp result differs" >&2; exit 1; }
  echo "$t1 - $t0" | bc -l
}
echo "== scp of $scp_mib MiB, $rounds rounds"
: > "$dir/scp_direct"; : > "$dir/scp_bridge"
for _ in $(seq 1 "$rounds"); do
  scp_once "$dir/direct.cfg" >> "$dir/scp_direct"
  scp_once "$dir/bridge.cfg" >> "$dir/scp_bridge"
done
d=$(median < "$dir/scp_direct"); b=$(median < "$dir/scp_bridge")
printf '  direct scp   %6.3f s  %7.1f MiB/s\n' "$d" "$(echo "$scp_mib / $d" | bc -l)"
printf '  bridge scp   %6.3f s  %7.1f MiB/s\n' "$b" "$(echo "$scp_mib / $b" | bc -l)"
printf '  bridge / direct throughput: %.2fx (goal >= 0.90x)\n' "$(echo "$d / $b" | bc -l)"

echo "== port forward of $fwd_mib MiB, $rounds rounds"
bytes=$((fwd_mib * 1024 * 1024))
sinkport=$(freeport)
socat -u "TCP-LISTEN:$sinkport,reuseaddr,fork" OPEN:/dev/null &
pids+=($!)
wait_port "$sinkport"
mkfifo "$dir/hold"
"$dial" -F "$dir/direct.cfg" --forward "127.0.0.1:$sinkport" a < "$dir/hold" > "$dir/listen" 2>"$dir/dial.err" &
kxfwd=$!
pids+=($kxfwd)
exec 7>"$dir/hold"
for _ in $(seq 1 200); do [[ -s "$dir/listen" ]] && break; sleep 0.05; done
kxport=$(sed 's/.*://' "$dir/listen")
# The reference runs with the cipher and MAC the internal client negotiated
# (its defaults differ from ssh's), so both do the same cryptography.
kxalg=$(grep -E "kex: client->server cipher" "$dir/sshd.log" | tail -1)
kxcipher=$(sed -E 's/.*cipher: ([^ ]+).*/\1/' <<<"$kxalg")
kxmac=$(sed -E 's/.* MAC: ([^ ]+).*/\1/' <<<"$kxalg")
echo "  internal client -> sshd: cipher $kxcipher, MAC $kxmac"
sshopts=(-o "Ciphers=$kxcipher")
[[ $kxmac == "<implicit>" ]] || sshopts+=(-o "MACs=$kxmac")
sshport=$(freeport)
ssh -F "$dir/direct.cfg" "${sshopts[@]}" -N -L "$sshport:127.0.0.1:$sinkport" a &
sshfwd=$!
pids+=($sshfwd)
wait_port "$sshport"
fwd_once() {  # port pid -> "seconds cpu"
  local t0 t1 c0 c1
  c0=$(cpu_of "$2")
  t0=$(now)
  head -c "$bytes" /dev/zero | socat -u - "TCP:127.0.0.1:$1"
  t1=$(now)
  c1=$(cpu_of "$2")
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$c1 - $c0" | bc -l)"
}
: > "$dir/fwd_kx"; : > "$dir/fwd_ssh"
for _ in $(seq 1 "$rounds"); do
  fwd_once "$sshport" "$sshfwd" >> "$dir/fwd_ssh"
  fwd_once "$kxport" "$kxfwd" >> "$dir/fwd_kx"
done
st=$(cut -d' ' -f1 "$dir/fwd_ssh" | median); sc=$(cut -d' ' -f2 "$dir/fwd_ssh" | median)
kt=$(cut -d' ' -f1 "$dir/fwd_kx" | median); kc=$(cut -d' ' -f2 "$dir/fwd_kx" | median)
printf '  ssh -L (same cipher/MAC) %6.3f s  %7.1f MiB/s  forwarder CPU %6.2f s\n' "$st" "$(echo "$fwd_mib / $st" | bc -l)" "$sc"
printf '  internal                 %6.3f s  %7.1f MiB/s  forwarder CPU %6.2f s\n' "$kt" "$(echo "$fwd_mib / $kt" | bc -l)" "$kc"
printf '  internal / ssh -L throughput: %.2fx (goal >= 0.95x), CPU %.2fx (goal <= 1.10x)\n' \
  "$(echo "$st / $kt" | bc -l)" "$(echo "$kc / $sc" | bc -l)"
exec 7>&-
