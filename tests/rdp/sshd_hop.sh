# Sourced by the RDP launch scripts: a loopback sshd standing for the SSH hop
# before the broker or gateway, and the ssh_config the launch driver's
# forward uses (host "hop"). Needs $tmp; sets sshd_pid, sshd_port, ssh_config.
start_sshd_hop() {
  [[ -x /usr/sbin/sshd ]] || return 1
  mkdir -p /run/sshd 2>/dev/null || true
  local d=$tmp/sshd
  mkdir -p "$d"
  ssh-keygen -q -t ed25519 -N '' -f "$d/host"
  ssh-keygen -q -t ed25519 -N '' -f "$d/id"
  cp "$d/id.pub" "$d/authorized_keys"
  sshd_port=$(free_port)
  cat >"$d/sshd_config" <<CONF
ListenAddress 127.0.0.1
HostKey $d/host
PidFile none
AuthorizedKeysFile $d/authorized_keys
StrictModes no
PermitRootLogin yes
UsePAM no
AllowTcpForwarding yes
LogLevel VERBOSE
CONF
  /usr/sbin/sshd -D -e -f "$d/sshd_config" -p "$sshd_port" 2>>"$tmp/sshd.log" &
  sshd_pid=$!
  pids+=($sshd_pid)
  echo "[127.0.0.1]:$sshd_port $(cat "$d/host.pub")" >"$d/known_hosts"
  ssh_config=$d/ssh_config
  cat >"$ssh_config" <<CONF
Host hop
  HostName 127.0.0.1
  Port $sshd_port
  User $(id -un)
  IdentityFile $d/id
  UserKnownHostsFile $d/known_hosts
  HostKeyAlgorithms ssh-ed25519
CONF
  wait_for 20 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$sshd_port) 2>/dev/null"
}
# Forwarded connections through the hop that are still open.
hop_sessions() { ss -Htn state established "( dport = :$sshd_port )" 2>/dev/null | wc -l; }
