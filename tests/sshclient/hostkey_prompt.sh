#!/usr/bin/env bash
# Host keys at the terminal, against a loopback sshd of our own:
#  - first visit under tmux: "The authenticity of host ... Add to known_hosts?: ",
#    "yes" records a line ssh-keygen -F finds and that lets OpenSSH in with
#    StrictHostKeyChecking=yes;
#  - a replaced host key: the identification-changed banner, "Offending ... key
#    in <file>:<line>", "Hostkey rejected", known_hosts unchanged;
#  - no terminal (setsid, no /dev/tty): a new key is refused with
#    "Maximum number of password prompts exceeded".
#   tests/sshclient/hostkey_prompt.sh <kx-sshdial>
set -euo pipefail
dial=$1
command -v tmux >/dev/null || { echo "tmux not installed; skipped"; exit 0; }
[[ -x /usr/sbin/sshd ]] || { echo "sshd not installed; skipped"; exit 0; }
dir=$(mktemp -d)
sock="$dir/tmux.sock"
T() { tmux -S "$sock" "$@"; }
sshd_pid=""
cleanup() {
  T kill-server 2>/dev/null || true
  [[ -n "$sshd_pid" ]] && kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail=0
user=$(id -un)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$dir/id"
cp "$dir/id.pub" "$dir/authorized_keys"
mkdir -p /run/sshd 2>/dev/null || true
start_sshd() {  # host key file
  cat > "$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
HostKey $1
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin yes
UsePAM no
CONF
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" -p "$port" 2>>"$dir/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 1 400); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && return 0; nap 0.05; done
  echo "FAIL: sshd did not start"; exit 1
}
stop_sshd() { kill "$sshd_pid"; wait "$sshd_pid" 2>/dev/null || true; sshd_pid=""; }
cat > "$dir/config" <<CONF
Host t
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $dir/id
  UserKnownHostsFile $dir/known_hosts
  HostKeyAlgorithms ssh-ed25519
CONF
# A sleep that starts no process (tests/agent/testlib.sh): the waits poll.
exec {_nap_fd}<> <(:)
nap() { local _nap; read -rt "$1" -u "$_nap_fd" _nap || :; }
wait_for() {  # seconds, command...
  local n=$(( $1 * 20 )); shift
  for _ in $(seq 1 "$n"); do "$@" && return 0; nap 0.05; done
  return 1
}
pane_has() { T capture-pane -t t -p -J -S -200 | tr -d '\n' | grep -qF "$1"; }

ssh-keygen -q -t ed25519 -N '' -f "$dir/host1"
start_sshd "$dir/host1"
T new-session -d -s t -x 200 -y 50 "env -i PATH=/usr/bin:/bin TERM=xterm bash --norc --noprofile"
sleep 0.3

# First visit: asked, answered yes.
T send-keys -t t "clear; $dial -F $dir/config t echo ok > $dir/first.out 2> $dir/first.err; echo \$? > $dir/first.rc" Enter
if wait_for 40 pane_has "Add to known_hosts?: "; then
  pane_has "The authenticity of host 127.0.0.1 cannot be be established." || { echo "FAIL: question text"; fail=1; }
  pane_has "ssh-ed25519 key fingerprint is SHA256:" || { echo "FAIL: fingerprint line"; fail=1; }
  T send-keys -t t "yes" Enter
else
  echo "FAIL: no host-key question"; T capture-pane -t t -p; fail=1
fi
wait_for 40 test -s "$dir/first.rc" || { echo "FAIL: first visit did not end"; fail=1; }
[[ "$(cat "$dir/first.out" 2>/dev/null)" == "ok" ]] || { echo "FAIL: first visit: $(cat "$dir/first.err")"; fail=1; }
ssh-keygen -F "[127.0.0.1]:$port" -f "$dir/known_hosts" >/dev/null || { echo "FAIL: ssh-keygen -F finds nothing"; fail=1; }
out=$(ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$dir/known_hosts" \
  -i "$dir/id" -p "$port" "$user@127.0.0.1" echo ok 2>&1) || true
[[ "$out" == "ok" ]] || { echo "FAIL: OpenSSH with the recorded line: $out"; fail=1; }

# A replaced host key.
stop_sshd
ssh-keygen -q -t ed25519 -N '' -f "$dir/host2"
start_sshd "$dir/host2"
before=$(md5sum < "$dir/known_hosts")
T send-keys -t t "clear; $dial -F $dir/config t echo ok > $dir/second.out 2> $dir/second.err; echo \$? > $dir/second.rc" Enter
wait_for 40 test -s "$dir/second.rc" || { echo "FAIL: second visit did not end"; fail=1; }
pane_has "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @" || { echo "FAIL: no changed banner"; T capture-pane -t t -p; fail=1; }
pane_has "Offending ssh-ed25519 key in $dir/known_hosts:1" || { echo "FAIL: no offending line"; T capture-pane -t t -p -J; fail=1; }
grep -q "Hostkey rejected" "$dir/second.err" || { echo "FAIL: error was: $(cat "$dir/second.err")"; fail=1; }
[[ "$(md5sum < "$dir/known_hosts")" == "$before" ]] || { echo "FAIL: known_hosts changed"; fail=1; }

# No terminal: refused without asking.
rm -f "$dir/known_hosts"
setsid -w "$dial" -F "$dir/config" t echo ok </dev/null > "$dir/third.out" 2> "$dir/third.err" || true
grep -q "Maximum number of password prompts exceeded" "$dir/third.err" || { echo "FAIL: no-tty error: $(cat "$dir/third.err")"; fail=1; }
[[ ! -s "$dir/known_hosts" ]] || { echo "FAIL: no-tty run recorded a key"; fail=1; }

[[ $fail == 0 ]] && echo "hostkey_prompt: all checks passed"
exit $fail
