#!/usr/bin/env bash
# kxt's tool commands end to end against the stand-in platform, enrolled and
# logged in like a user: session logs (log verify/export), the kubeconfig
# (kubernetes list-clusters/kubeconfig update/authenticate, the login's
# update, kubectl reading and using it against a loopback API server), URL
# links (_url_handler and --url with stand-in terminal and notifier programs,
# register-url-handler) and mirsker-init.
# Disconnected mode: dm activate against the stand-in gateway, the fingerprint
# confirmed or refused in tmux.
#   extras_e2e.sh <kxt> <kxt-standin> <sessionlog-tool> <simhost> <kxt-standin-gateway> <mkpki.sh>
set -uo pipefail
KXT=$(realpath "$1") STANDIN=$2 LOGTOOL=$3 SIMHOST=$4 GATEWAY=$5 MKPKI=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d /tmp/kxt-extras-XXXXXX)
standin_pid="" api_pid="" gw_pid=""
source "$here/../agent/testlib.sh"
sock="$tmp/tmux.sock"
T() { tmux -S "$sock" "$@"; }
cleanup() {
  T kill-server 2>/dev/null
  [[ -n "$gw_pid" ]] && kill "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  [[ -n "$api_pid" ]] && kill "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null
  [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"
}
trap cleanup EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata SSL_CERT_FILE=$tmp/tls/ca.pem HOME=$tmp/home
isolate_from_host
unset KXT_KEYRING KXT_TEAM KXT_INSTANCE KXT_ACCOUNT KXT_NO_BROWSER KXT_AUTH_SOCK KXT_PROFILE_FILE KXT_KUBECONFIG \
  KUBECONFIG KUBERNETES_EXEC_INFO
data=$LOCALAPPDATA/kxt
mkdir -p "$LOCALAPPDATA" "$HOME" && mkdir -m 700 "$data"
printf 'section "network" {\n  tls_use_bundled_cas = false\n}\n' >"$data/kxt.conf"

# A loopback Kubernetes API server: /version for a bearer token, which it records.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/api.key" -out "$tmp/api.pem" 2>/dev/null
cat >"$tmp/api.py" <<'PY'
import http.server, json, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[2], "a") as f:
            f.write(self.path + " " + self.headers.get("Authorization", "-") + "\n")
        ok = self.headers.get("Authorization", "").startswith("Bearer kube-")
        body = json.dumps({"major": "1", "minor": "32", "gitVersion": "v1.32.0"} if ok else {"kind": "Status", "code": 401}).encode()
        self.send_response(200 if ok else 401)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
open(sys.argv[1] + ".tmp", "w").write(str(s.server_port))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
s.serve_forever()
PY
/usr/bin/python3 "$tmp/api.py" "$tmp/api.port" "$tmp/api.log" "$tmp/api.pem" "$tmp/api.key" &
api_pid=$!
wait_for 20 test -s "$tmp/api.port" || { echo "API server did not start"; exit 1; }
api_url="https://127.0.0.1:$(cat "$tmp/api.port")"

mkdir "$tmp/logs" && "$LOGTOOL" gen "$tmp/logs" >/dev/null
jq -n --slurpfile keys "$tmp/logs/keys.json" --arg api "$api_url" --rawfile cert "$tmp/api.pem" '{
  team: "team",
  client_enrollment: {user: "alice", auto_complete: false},
  client_login: {user: "alice"},
  kubernetes_clusters: [
    {id: "k1", key: "prod", api_url: $api, auth: "token", labels: {env: "prod"}, public_certificate: $cert},
    {id: "k2", key: "lab", api_url: "https://127.0.0.1:9", auth: "token", public_certificate: $cert}],
  gateway_signing_keys: $keys[0]}' >"$tmp/scenario.json"
"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
url=$(jq -r .url "$tmp/ready")
instance=${url#https://}; instance=${instance%%/*}
export STANDIN_URL=$url STANDIN_ADMIN=$(jq -r .admin_token "$tmp/ready")

# Stand-ins for the browser, the terminal and the desktop notifier.
mkdir -p "$tmp/bin"
cat >"$tmp/bin/xdg-open" <<'SH'
#!/usr/bin/env bash
case "$1" in
  */enroll/*)
    curl -s --cacert "$SSL_CERT_FILE" -o /dev/null -H "Authorization: Bearer $STANDIN_ADMIN" -d "{\"id\":\"${1##*/enroll/}\"}" \
      "$STANDIN_URL/_admin/complete_enrollment" ;;
  *) curl -s --cacert "$SSL_CERT_FILE" -o /dev/null "$1" ;;
esac
SH
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$tmp/terminal.log" >"$tmp/bin/gnome-terminal"
printf '#!/bin/sh\nprintf "%%s|" "$@" >>"%s"; echo >>"%s"\n' "$tmp/notify.log" "$tmp/notify.log" >"$tmp/bin/notify-send"
chmod +x "$tmp/bin/"*
export PATH=$tmp/bin:$PATH

run() {
  "$KXT" "$@" >"$tmp/out" 2>"$tmp/err"; rc=$?
  out=$(cat "$tmp/out"); err=$(cat "$tmp/err")
}

# ---- enrolled and logged in; the login writes the kubeconfig
run enroll --url "$url"
check "enroll: exit 0" test $rc -eq 0
run login
check "login: exit 0" test $rc -eq 0
kc=$HOME/.kube/config
check "login wrote the kubeconfig" test -f "$kc"
check "login: .kube is 0700" test "$(stat -c %a "$HOME/.kube")" == 700
check "login: kubeconfig is 0600" test "$(stat -c %a "$kc")" == 600
check "login: both clusters" test "$(grep -c 'kxt-cluster-id' "$kc")" -ge 4

# ---- session logs
logs=$tmp/logs
run log verify "$logs/ssh-v2.log"
check "log verify: intact" test "$out" == "Session file signatures were successfully validated"
check "log verify: exit 0" test $rc -eq 0
check "log verify: keys asked of the team" grep -q '"/v1/teams/team/gateway_signing_keys' "$tmp/requests.jsonl"
"$KXT" log verify --stdin <"$logs/ssh-v2.log" >"$tmp/out" 2>"$tmp/err"
check "log verify --stdin" grep -qx "Session file signatures were successfully validated" "$tmp/out"
verify_fails() {  # <label> <log> <expected stderr line>
  run log verify "$logs/$2"
  check "log verify: $1" grep -qxF -- "error: $3" <<<"$err"
  check "log verify: $1: exit 1" test $rc -eq 1
}
verify_fails "flipped byte" flipped.log "validation with signing key failed: blockseal: invalid signature"
verify_fails "removed record" removed.log \
  "unexpected block counter '3' does not match expected counter '2'. data may have been removed from the session log"
verify_fails "appended bytes" appended.log \
  "unexpected data found following end of transmission block, someone may have appended data at the end of this log"
verify_fails "truncated" truncated.log "error reading block: unexpected EOF"
verify_fails "missing file" nosuch.log "log file $logs/nosuch.log does not exist"
run log verify --stdin "$logs/ssh-v2.log"
check "log verify: stdin and a file" grep -qxF "error: you must specify --stdin or a file name to export, not both" <<<"$err"
run log export --insecure --format asciinema "$logs/ssh-v2.log"
check "log export asciinema: header" grep -q '^{"version":2,' <<<"$out"
run log export --output "$tmp/export.json" "$logs/ssh-v2.log"
check "log export json: verified and written" quiet jq -e '.frames | length > 0' "$tmp/export.json"
echo keep >"$tmp/kept.json"
run log export --output "$tmp/kept.json" "$logs/flipped.log"
check "log export of a bad log: exit 1" test $rc -eq 1
check "log export of a bad log: file untouched" test "$(cat "$tmp/kept.json")" == keep
run log export --format mkv "$logs/ssh-v2.log"
check "log export mkv without output" grep -qxF "error: output flag is required for mkv format" <<<"$err"

# ---- kubernetes
cp "$kc" "$tmp/kc.login"
run kubernetes list-clusters
check "list-clusters: header" grep -Eq '^KEY +API_URL +ID +AUTH +LABELS' <<<"$out"
check "list-clusters: a cluster" grep -Eq "^prod +$api_url +k1 +token +\{\"env\":\"prod\"\}" <<<"$out"
run kubernetes list-clusters -o json
check "list-clusters -o json" test "$(jq -r '[.[].id] | join(",")' <<<"$out")" == "k1,k2"
foreign=$tmp/foreign.yaml
cat >"$foreign" <<'YAML'
# my clusters
apiVersion: v1
clusters:
- cluster:
    server: https://other.example:6443   # theirs
  name: other
contexts: []
current-context: ""
kind: Config
preferences: {}
users:
# a user of another tool
- name: bob
  user:
    token: abc
YAML
chmod 640 "$foreign"
head -c 100 "$foreign" >"$tmp/foreign.head"
KXT_KUBECONFIG=$foreign run kubernetes kubeconfig update
check "kubeconfig update: told" test "$out" == "Updated $foreign successfully."
check "kubeconfig update: foreign entries kept byte for byte" cmp -n 100 "$foreign" "$tmp/foreign.head"
check "kubeconfig update: foreign user kept" grep -q "^# a user of another tool" "$foreign"
check "kubeconfig update: mode kept" test "$(stat -c %a "$foreign")" == 640
contexts=$(kubectl --kubeconfig "$foreign" config get-contexts -o name 2>&1 | sort | tr '\n' ' ')
check "kubectl reads the contexts" test "$contexts" == "alice@lab.team.127001 alice@prod.team.127001 "
check "kubectl sees the foreign entries" test "$(kubectl --kubeconfig "$foreign" config view -o jsonpath='{.clusters[*].name} {.users[*].name}')" == \
  "lab.team.127001 other prod.team.127001 alice@team.127001 bob"
# kubectl runs `kxt kubernetes authenticate` and sends its token.
if kubectl --kubeconfig "$foreign" --context alice@prod.team.127001 get --raw /version >"$tmp/version" 2>"$tmp/kubectl.err"; then
  ok "kubectl get --raw /version through the plugin"
else
  bad "kubectl get --raw /version through the plugin"; cat "$tmp/kubectl.err"
fi
check "the API server got the stand-in's token" grep -q "^/version Bearer kube-k1$" "$tmp/api.log"
printf 'users:\n- name: ALICE@TEAM.127001\n  user: {}\n' >"$tmp/dup.yaml"
cp "$tmp/dup.yaml" "$tmp/dup.before"
KXT_KUBECONFIG=$tmp/dup.yaml run kubernetes kubeconfig update
check "duplicate user: message" grep -q 'user name "alice@team.127001" with a different account exists in kubeconfig file' <<<"$err"
check "duplicate user: file unchanged" cmp "$tmp/dup.yaml" "$tmp/dup.before"
KXT_KUBECONFIG=$tmp/dup.yaml run kubernetes list-clusters
check "list-clusters survives a kubeconfig failure" test $rc -eq 0
check "list-clusters warns" grep -q "^warning: failed to synchronize kubeconfig: " <<<"$err"
KUBERNETES_EXEC_INFO='{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","spec":{}}' \
  run kubernetes authenticate
check "authenticate v1beta1" grep -qF 'kxt only supports "client.authentication.k8s.io/v1" of "ExecCredential" not "client.authentication.k8s.io/v1beta1" of "ExecCredential"' <<<"$err"
run kubernetes authenticate --cluster-id k2
check "authenticate --cluster-id" test "$(jq -r .status.token <<<"$out")" == kube-k2
run kubernetes kubeconfig
check "kubeconfig print: not implemented" grep -qxF "error: app: not implemented" <<<"$err"

# ---- URL links
run _url_handler "kestrix://$instance/t/team/a/web1/ssh?via=b1"
check "link: exit 0" test $rc -eq 0
check "link: terminal runs ssh" grep -qxF "$KXT ssh --instance $instance --team team --via b1 -- web1 ; read line" "$tmp/terminal.log"
check "link: terminal arguments" test "$(head -3 "$tmp/terminal.log" | tr '\n' ' ')" == "-x bash -c "
: >"$tmp/terminal.log"
run --url "kestrix://$instance/t/team/a/it%27s/ssh"
check "--url: quote reaches the shell quoted" grep -qF -- "-- 'it'\"'\"'s' ; read line" "$tmp/terminal.log"
link_fails() {  # <address> <message>
  : >"$tmp/notify.log"
  run _url_handler "$1"
  check "link $1: message" grep -qxF -- "error: $2" <<<"$err"
  check "link $1: exit 1" test $rc -eq 1
  check "link $1: notified" grep -qF -- "-u|critical|-a|Kestrix|-i|network-error|Kestrix Error|$2|" "$tmp/notify.log"
}
: >"$tmp/terminal.log"
link_fails "kestrix://h/t/x/a/web1" "Invalid Kestrix URL: Path segment must contain 5 parts"
link_fails "kestrix://h/x/x/a/web1/ssh" "Invalid Kestrix URL: /t missing"
link_fails "https://h/t/x/a/web1/ssh" "invalid URL Scheme"
link_fails "kestrix://access/ssh?team=x&via=a&via=b" "URL did not include target"
run _url_handler "kestrix://h/t/x/a/--command=id/ssh"
check "link with an option as target: refused" test $rc -eq 1
check "link with an option as target: nothing run" test ! -s "$tmp/terminal.log"
# RDP links: a team not enrolled is the state's error; an enrolled one reaches the RDP launcher.
run _url_handler "kestrix://$instance/t/other/a/win1/rdp"
check "rdp link, team not enrolled: reported" grep -q "^error: RDP URL error: " <<<"$err"
check "rdp link, team not enrolled: the command succeeds" test $rc -eq 0
run _url_handler "kestrix://$instance/t/team/a/win1/rdp"
check "rdp link: the launcher ran" grep -q '"/v1/teams/team/.*resolve\|"/v1/resolve' "$tmp/requests.jsonl"
check "rdp link: its failure is reported" grep -q "^error: RDP URL error: " <<<"$err"
run _url_handler
check "link: no address" grep -qxF "error: Single URL parameter expected" <<<"$err"
mkdir -p "$tmp/noterm"
ln -s "$tmp/bin/notify-send" "$tmp/noterm/notify-send"
if command -v konsole >/dev/null || [[ -x /usr/bin/gnome-terminal ]]; then
  echo "SKIP: a terminal program is installed on this machine"
else
  : >"$tmp/notify.log"
  PATH=$tmp/noterm:/usr/bin:/bin run _url_handler "kestrix://$instance/t/team/a/web1/ssh"
  check "no terminal: reported" grep -qxF "error: SSH URL error: No Terminal Found. Please install one of: [gnome-terminal konsole]" <<<"$err"
  check "no terminal: the command itself succeeds" test $rc -eq 0
  check "no terminal: notified" grep -q "SSH URL error|No Terminal Found" "$tmp/notify.log"
fi
run register-url-handler
check "register without the desktop app: refused" test $rc -eq 1
mkdir -p "$LOCALAPPDATA/Apps/Kestrix" && : >"$LOCALAPPDATA/Apps/Kestrix/Kestrix.exe"
run register-url-handler
check "register-url-handler: exit 0" test $rc -eq 0
check "register-url-handler: command" test "$("$SIMHOST" reg get 'HKCU\SOFTWARE\CLASSES\kestrix\shell\open\command')" == \
  "REG_SZ \"$LOCALAPPDATA/Apps/Kestrix/Kestrix.exe\" \"--url\" \"%1\""
check "register-url-handler: protocol" test "$("$SIMHOST" reg get 'HKCU\SOFTWARE\CLASSES\kestrix' 'URL Protocol')" == "REG_SZ "

# ---- disconnected mode and developer commands
run dm list-groups
check "dm list-groups without credentials" test "$out" == "no disconnected mode groups found"
run dm set-defaults --gateway gw1
check "dm set-defaults: told" test "$out" == "Set disconnected mode's default gateway to 'gw1'"
check "dm set-defaults: stored without a port" test "$(jq -r '.teams[0].dm_default_gateway_address' "$data/state.json")" == gw1
run dm get-defaults
check "dm get-defaults: the gateway" grep -Eq "^$(jq -r '.teams[0].id' "$data/state.json") +team +alice +gw1 *$" <<<"$out"
run dm proxycommand web1
check "dm proxycommand without disconnected mode" grep -qxF "error: Disconnected mode not enabled" <<<"$err"
check "dm proxycommand without disconnected mode: exit 1" test $rc -eq 1
run dev create-cert --output "$tmp/t"
check "dev create-cert: t.pem 0644" test "$(stat -c %a "$tmp/t.pem")" == 644
check "dev create-cert: t.key 0600" test "$(stat -c %a "$tmp/t.key")" == 600
check "dev create-cert: a CA with path length 1" grep -q "CA:TRUE, pathlen:1" <<<"$(openssl x509 -noout -text -in "$tmp/t.pem")"
run dev create-cert
check "dev create-cert needs --output" test $rc -ne 0

# ---- dm activate, deactivate and the developer endpoint against the stand-in gateway
"$MKPKI" "$tmp/gwpki"
jq -n --arg cert "$tmp/gwpki/gw.pem" --arg key "$tmp/gwpki/gw.key" '{cert: $cert, key: $key, min_tls: "1.3", dev: true}' \
  >"$tmp/gw.json"
"$GATEWAY" --scenario "$tmp/gw.json" --request-log "$tmp/gw.jsonl" --ready-file "$tmp/gw.ready" >"$tmp/gw.out" 2>&1 &
gw_pid=$!
wait_for 20 jq -e .port "$tmp/gw.ready" >/dev/null 2>&1 || { echo "stand-in gateway did not start"; cat "$tmp/gw.out"; }
gw="127.0.0.1:$(jq -r .port "$tmp/gw.ready")" dev="127.0.0.1:$(jq -r .dev_port "$tmp/gw.ready")"
group=0b9d1f2e-3c4a-4b5c-9d6e-7f8091a2b3c4
printf 'activation-secret' >"$tmp/secret"
activations() { cat "$tmp/gw.jsonl" 2>/dev/null | grep -c '"/gateway.DisconnectedModeSSH/ActivateDm"'; }
T new-session -d -s dm -x 160 -y 40 "env PATH=$PATH HOME=$HOME KXSIM_ROOT=$KXSIM_ROOT LOCALAPPDATA=$LOCALAPPDATA SSL_CERT_FILE=$SSL_CERT_FILE TERM=xterm bash --norc --noprofile"
# activate <name> <answer>: runs dm activate in tmux and answers the fingerprint question.
activate() {
  T send-keys -t dm "clear; $KXT dm activate --group $group --gateway $gw --secret-file $tmp/secret > $tmp/$1.out 2> $tmp/$1.err; echo \$? > $tmp/$1.rc" Enter
  wait_for 30 bash -c "tmux -S $sock capture-pane -t dm -p | grep -q 'Send the activation secret to this gateway'"
  T capture-pane -t dm -p >"$tmp/$1.screen"
  T send-keys -t dm "$2" Enter
  wait_for 30 test -s "$tmp/$1.rc"
}
activate refused n
check "dm activate: the fingerprint is shown" grep -Eq "SHA256 Fingerprint [0-9A-F]{64}" "$tmp/refused.screen"
check "dm activate: progress line" grep -qxF "Activating disconnected mode for group '$group' on gateway '$gw' using the secret from '$tmp/secret'." "$tmp/refused.out"
check "dm activate answered no: message" grep -qxF "error: activation cancelled by user" "$tmp/refused.err"
check "dm activate answered no: exit 1" test "$(cat "$tmp/refused.rc")" -eq 1
check "dm activate answered no: nothing sent" test "$(activations)" -eq 0
# setsid: no controlling terminal, even when the script itself runs in one.
setsid -w "$KXT" dm activate --group $group --gateway "$gw" --secret-file "$tmp/secret" >"$tmp/out" 2>"$tmp/err" </dev/null
rc=$?
check "dm activate without a terminal: nothing sent" test "$(activations)" -eq 0
check "dm activate without a terminal: refused" test $rc -eq 1
activate confirmed y
check "dm activate confirmed: success" grep -qx "Success!" "$tmp/confirmed.out"
check "dm activate confirmed: the secret reached the gateway" \
  test "$(jq -r 'select(.method=="/gateway.DisconnectedModeSSH/ActivateDm") | "\(.offlineGroupId) \(.activationPrivateKeyBytes)"' "$tmp/gw.jsonl")" == "$group 17"
# The gateway is now pinned: no question (this run has no terminal), and it must show the same certificate.
run dm activate --group $group --gateway "$gw" --secret-file - <"$tmp/secret"
check "dm activate of a pinned gateway: no question" test $rc -eq 0
check "dm activate from STDIN" grep -q "using the secret from 'STDIN'" <<<"$out"
check "dm activate of a pinned gateway: sent" test "$(activations)" -eq 2
run dev gateway add-trust --gateway "$dev" --cert "$tmp/t.pem"
check "dev gateway add-trust reaches the developer endpoint" grep -q '"/devgateway.Dev/AddTrust"' "$tmp/gw.jsonl"
jq -n --arg cert "$tmp/gwpki/other.pem" --arg key "$tmp/gwpki/other.key" '{cert: $cert, key: $key, min_tls: "1.3"}' \
  >"$tmp/gw2.json"
kill "$gw_pid"; wait "$gw_pid" 2>/dev/null
"$GATEWAY" --scenario "$tmp/gw2.json" --request-log "$tmp/gw2.jsonl" >"$tmp/gw2.out" 2>&1 &
gw_pid=$!
wait_for 20 grep -q '"port"' "$tmp/gw2.out"
gw2="127.0.0.1:$(head -1 "$tmp/gw2.out" | jq -r .port)"
[[ "$gw2" == "$gw" ]] || sed -i "s/^$gw /$gw2 /" "$data/gateway_known_certificates"
run dm activate --group $group --gateway "$gw2" --secret-file "$tmp/secret"
check "dm activate: another certificate at a pinned address is refused" test $rc -eq 1
check "dm activate: another certificate: nothing sent" test ! -s "$tmp/gw2.jsonl" -o "$(grep -c ActivateDm "$tmp/gw2.jsonl")" -eq 0
kill "$gw_pid"; wait "$gw_pid" 2>/dev/null; gw_pid=""
run dm set-defaults --gateway gw1.invalid
run dm activate --group $group --secret-file "$tmp/secret"
check "dm activate dials the default gateway with the default port" grep -q "on gateway 'gw1.invalid:7234'" <<<"$out"
run dm activate --group $group --gateway "" --secret-file "$tmp/secret"
check "dm activate with an empty --gateway" grep -qxF "error: Gateway flag not set and no default found" <<<"$err"

# ---- mirsker-init
run mirsker-init
key=$data/mirsker_ssh_id_rsa.key
check "mirsker-init: exit 0" test $rc -eq 0
check "mirsker-init: key 0600" test "$(stat -c %a "$key")" == 600
check "mirsker-init: public key printed" grep -qxF "$(cat "$key.pub")" <<<"$err"
check "mirsker-init: agent on" grep -q "ssh_agent" "$data/kxt.conf"
run mirsker-init
check "mirsker-init again: exists" grep -qx "ERROR: '$key' exists. Delete this file if you wish to re-run" <<<"$err"

echo "passed: $passed, failed: $failed"
[[ $failed -eq 0 ]]
