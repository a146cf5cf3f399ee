#!/usr/bin/env bash
# An RDP link opened by kxt end to end: `kxt _url_handler kestrix://.../rdp`
# resolves the server at the stand-in platform, the RDP launcher tunnels to
# xrdp through the stand-in broker, and the stand-in "mstsc.exe" hands the
# saved password and the trusted thumbprint to xfreerdp under Xvfb. Ending the
# viewer ends the link's command without an error. (The console is opened for
# the access-method choice even when one method needs no question, so the
# link runs in a tmux terminal.)
#   url_rdp.sh <kxt> <kxt-standin> <kxt-standin-broker> <kxt-mstsc-standin> <simhost>
set -uo pipefail
KXT=$(realpath "$1") STANDIN=$(realpath "$2") BROKER=$(realpath "$3") MSTSC=$(realpath "$4") SIMHOST=$(realpath "$5")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for p in xrdp xfreerdp Xvfb openssl jq tmux; do
  command -v "$p" >/dev/null || { echo "SKIP: $p is not installed (scripts/install-deps)"; exit 77; }
done
tmp=$(mktemp -d /tmp/kxt-urlrdp-XXXXXX)
pids=()
cleanup() {
  tmux -S "$tmp/tmux.sock" kill-server 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"
}
trap cleanup EXIT
source "$here/../agent/testlib.sh"
free_port() { python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"; }
export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem HOME=$tmp/home GRPC_VERBOSITY=NONE
isolate_from_host
unset KXT_KEYRING KXT_TEAM KXT_INSTANCE KXT_ACCOUNT KXT_NO_BROWSER KXT_AUTH_SOCK KXT_PROFILE_FILE
data=$LOCALAPPDATA/kxt
mkdir -p "$tmp/bin" "$tmp/pki" "$HOME" "$LOCALAPPDATA" && mkdir -m 700 "$data"
printf 'section "network" {\n  tls_use_bundled_cas = false\n}\n' >"$data/kxt.conf"
ln -s "$MSTSC" "$tmp/bin/mstsc.exe"
printf '#!/bin/sh\nprintf "%%s|" "$@" >>"%s"; echo >>"%s"\n' "$tmp/notify.log" "$tmp/notify.log" >"$tmp/bin/notify-send"
"$SIMHOST" reset >/dev/null

# ---- xrdp on a loopback port (TLS only) under its own certificate, Xvfb for the viewer
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/pki/xrdp.key" -out "$tmp/pki/xrdp.pem" -subj /CN=xrdp -days 2 2>/dev/null
thumb=$(openssl x509 -in "$tmp/pki/xrdp.pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d : | tr A-F a-f)
rdp_port=$(free_port)
sed -e "s|^port=3389|port=tcp://127.0.0.1:$rdp_port|" -e "s|^certificate=|certificate=$tmp/pki/xrdp.pem|" \
  -e "s|^key_file=|key_file=$tmp/pki/xrdp.key|" -e "s|^LogFile=xrdp.log|LogFile=$tmp/xrdp.log|" \
  -e "s|^LogLevel=.*|LogLevel=DEBUG|" -e "s|^security_layer=.*|security_layer=tls|" \
  -e "s|^EnableSyslog=true|EnableSyslog=false|" -e "s|^fork=true|fork=false|" /etc/xrdp/xrdp.ini >"$tmp/xrdp.ini"
xrdp -n -c "$tmp/xrdp.ini" >"$tmp/xrdp.out" 2>&1 & pids+=($!)
wait_for 30 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$rdp_port) 2>/dev/null" || { bad "xrdp listening" "$(cat "$tmp/xrdp.out")"; exit 1; }
# The server picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.out" 2>&1 & pids+=($!)
wait_for 30 grep -q '[0-9]' "$tmp/display" || { bad "Xvfb started" "$(cat "$tmp/xvfb.out")"; exit 1; }
export DISPLAY=:$(tr -dc 0-9 <"$tmp/display")

# ---- the stand-in broker in front of xrdp (its certificate pinned by the platform)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/pki/broker.key" -out "$tmp/pki/broker.pem" -subj /CN=broker -days 2 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/pki/client.key" -out "$tmp/pki/client.pem" -subj /CN=client -days 2 2>/dev/null
"$BROKER" --cert "$tmp/pki/broker.pem" --key "$tmp/pki/broker.key" --target "127.0.0.1:$rdp_port" --fingerprint "$thumb" \
  --password Link-Pw-5 --domain CORP --ready-file "$tmp/broker.ready" >/dev/null 2>"$tmp/broker.err" & pids+=($!)
wait_for 30 test -s "$tmp/broker.ready" || { bad "broker" "$(cat "$tmp/broker.err")"; exit 1; }

# ---- the platform: one RDP server behind the broker
jq -s '.[0] * .[1]' "$here/../kxt/scenario.json" "$here/../kxt/connect_scenario.json" |
  jq --rawfile b "$tmp/pki/broker.pem" --rawfile c "$tmp/pki/client.pem" --rawfile k "$tmp/pki/client.key" \
    --argjson port "$(jq .port "$tmp/broker.ready")" 'del(.secrets, .databases)
    | .servers += [{id: "srv-rdp1", hostname: "rdp1", project_name: "web", team_name: "team", managed: true,
        state: "ACTIVE", services: ["rdp"], broker_host_certs: [$b]}]
    | .user_access_methods = [{identity: "user1", access_credential: "rdp-broker-certificate", server_id: "srv-rdp1"}]
    | .connection_info = {hops: [{type: "rdp", hop_details: {type: "brokered", address: "127.0.0.1", broker_port: $port,
        credential_key: "c1"}}], credentials: {c1: {type: "broker.rdp",
        details: {certificate: $c, private_key: $k, server_username: "user1"}}}}' >"$tmp/scenario.json"
"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 & pids+=($!)
wait_for 30 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
instance=${url#https://}; instance=${instance%%/*}
export STANDIN_URL=$url STANDIN_ADMIN=$(jq -r .admin_token "$tmp/ready")
cat >"$tmp/bin/xdg-open" <<'SH'
#!/usr/bin/env bash
case "$1" in
  */enroll/*) curl -s --cacert "$SSL_CERT_FILE" -o /dev/null -H "Authorization: Bearer $STANDIN_ADMIN" -d "{\"id\":\"${1##*/enroll/}\"}" "$STANDIN_URL/_admin/complete_enrollment" ;;
  *) curl -s --cacert "$SSL_CERT_FILE" -o /dev/null "$1" ;;
esac
SH
chmod +x "$tmp/bin/"*
export PATH=$tmp/bin:$PATH
"$KXT" enroll --url "$url" >"$tmp/enroll.out" 2>&1 || { echo "enroll failed"; cat "$tmp/enroll.out"; }
"$KXT" login >"$tmp/login.out" 2>&1 || { echo "login failed"; cat "$tmp/login.out"; }

# ---- the link, in a terminal of its own (tmux): one access method, so nothing is asked
sock=$tmp/tmux.sock
tls_count() { local n; n=$(grep -c 'TLS connection established' "$tmp/xrdp.log" 2>/dev/null); echo "${n:-0}"; }
before=$(tls_count)
tmux -S "$sock" new-session -d -s link -x 160 -y 40 \
  "env PATH=$PATH HOME=$HOME KXSIM_ROOT=$KXSIM_ROOT LOCALAPPDATA=$LOCALAPPDATA SSL_CERT_FILE=$SSL_CERT_FILE DISPLAY=$DISPLAY \
   GRPC_VERBOSITY=NONE KXT_MSTSC_LOG=$tmp/mstsc.log $KXT _url_handler kestrix://$instance/t/team/a/rdp1/rdp \
   >$tmp/link.out 2>$tmp/link.err; echo \$? >$tmp/link.rc"
check "rdp link: xrdp got a TLS connection through the broker" \
  wait_for 60 bash -c "(( \$(grep -c 'TLS connection established' '$tmp/xrdp.log' 2>/dev/null) > $before ))"
check "rdp link: username user1" wait_for 30 grep -q 'Client supplied username: user1' "$tmp/xrdp.log"
check "rdp link: domain CORP" wait_for 30 grep -q 'Client supplied domain: CORP' "$tmp/xrdp.log"
check "rdp link: the viewer got the broker's password" \
  test "$(jq -r .password_sha256 "$tmp/mstsc.log" 2>/dev/null)" == "$(printf %s Link-Pw-5 | sha256sum | cut -d' ' -f1)"
check "rdp link: the viewer trusts xrdp's thumbprint" test "$(jq -r .thumbprint "$tmp/mstsc.log" 2>/dev/null | tr A-F a-f)" == "$thumb"
check "rdp link: the server was resolved at the platform" grep -q 'rdp1' "$tmp/requests.jsonl"
viewer=$(jq -r .pid "$tmp/mstsc.log" 2>/dev/null)
[[ "$viewer" =~ ^[0-9]+$ ]] && kill -TERM "$viewer"
# The viewer's end ends the command.
check "rdp link: the command ended with the viewer" wait_for 60 test -s "$tmp/link.rc"
tmux -S "$sock" kill-server 2>/dev/null
rc=$(cat "$tmp/link.rc" 2>/dev/null)
check "rdp link: exit 0" test "$rc" == 0
check "rdp link: no error reported" bash -c "! grep -q 'RDP URL error' '$tmp/link.err' && ! test -s '$tmp/notify.log'"
check "rdp link: the saved password is gone afterwards" bash -c "! '$SIMHOST' creds | grep -q 'TERMSRV/127.0.0.1'"
[[ $failed -eq 0 ]] || { cat "$tmp/link.out" "$tmp/link.err" "$tmp/mstsc.log" 2>/dev/null; tail -20 "$tmp/xrdp.log"; }
echo "passed $passed, failed $failed"
exit $((failed > 0))
