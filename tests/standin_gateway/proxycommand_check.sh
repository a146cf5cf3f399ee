#!/usr/bin/env bash
# OpenSSH's ssh through the stand-in gateway with kx-gwpipe (mode "tcp") as
# its ProxyCommand, to a loopback sshd of our own: "echo ok" runs; with the
# gateway's certificate unpinned ssh never gets a stream.
#   tests/standin_gateway/proxycommand_check.sh <kxt-standin-gateway> <kx-gwpipe>
set -euo pipefail
gateway=$1 pipe=$2
here=$(cd "$(dirname "$0")" && pwd)
[[ -x /usr/sbin/sshd ]] || { echo "sshd not installed; skipped"; exit 0; }
dir=$(mktemp -d)
sshd_pid="" gw_pid=""
cleanup() {
  [[ -n "$gw_pid" ]] && kill "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null || true
  [[ -n "$sshd_pid" ]] && kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
user=$(id -un)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$dir/id"
ssh-keygen -q -t ed25519 -N '' -f "$dir/host"
cp "$dir/id.pub" "$dir/authorized_keys"
mkdir -p /run/sshd 2>/dev/null || true
cat > "$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
HostKey $dir/host
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin yes
UsePAM no
CONF
/usr/sbin/sshd -D -e -f "$dir/sshd_config" -p "$port" 2>>"$dir/sshd.log" &
sshd_pid=$!
for _ in $(seq 1 400); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.05; done
"$here/mkpki.sh" "$dir/pki"
cat > "$dir/scenario.json" <<JSON
{"cert": "$dir/pki/gw.pem", "key": "$dir/pki/gw.key", "client_ca": "$dir/pki/ca.pem",
 "ssh_targets": {"enc-hops": "127.0.0.1:$port"}}
JSON
"$gateway" --scenario "$dir/scenario.json" --request-log "$dir/calls.jsonl" > "$dir/ready" &
gw_pid=$!
for _ in $(seq 1 400); do [[ -s "$dir/ready" ]] && break; sleep 0.05; done
gwaddr=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["address"])' "$dir/ready")
echo "127.0.0.1 $(cut -d' ' -f1,2 "$dir/host.pub")" > "$dir/known_hosts"
run_ssh() {  # pin file
  ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$dir/known_hosts" \
      -o HostKeyAlias=127.0.0.1 -i "$dir/id" -l "$user" \
      -o ProxyCommand="$pipe --gateway $gwaddr --pin $1 --cert $dir/pki/client.pem --key $dir/pki/client.key --hops enc-hops --mode tcp" \
      target 'echo ok'
}
fail=0
out=$(run_ssh "$dir/pki/gw.pem" 2>"$dir/err1") || true
if [[ "$out" == "ok" ]]; then echo "PASS: ssh through the gateway ran echo ok"; else echo "FAIL: got '$out'"; cat "$dir/err1"; fail=1; fi
streams_before=$(grep -c '"/gateway.SSH/Stream"' "$dir/calls.jsonl" || true)
out=$(run_ssh "$dir/pki/other.pem" 2>"$dir/err2") || true
streams_after=$(grep -c '"/gateway.SSH/Stream"' "$dir/calls.jsonl" || true)
if [[ -z "$out" ]] && grep -q "No matching HostCertificate found" "$dir/err2" && [[ "$streams_before" == "$streams_after" ]]; then
  echo "PASS: unpinned gateway refused, no stream"
else
  echo "FAIL: unpinned gateway: out='$out' streams $streams_before -> $streams_after"; cat "$dir/err2"; fail=1
fi
exit $fail
