# Sourced by e2e.sh with an enrolled, logged-in team, the stand-in at $url and
# the tmux session "t": the vault, local commands, server listing and the
# connection commands.

kxt_abs=$(readlink -f "$KXT")
admin() { curl -s --cacert "$SSL_CERT_FILE" -H "Authorization: Bearer $STANDIN_ADMIN" "$@"; }
jq -s '.[0] * .[1]' "$here/scenario.json" "$here/connect_scenario.json" >"$tmp/scenario2.json"
admin -X PUT --data-binary @"$tmp/scenario2.json" -o /dev/null "$url/_admin/scenario"
# requests <method> <path regex>: how many the stand-in logged.
requests() { admin "$url/_admin/requests" | jq --arg m "$1" --arg p "$2" '[.[] | select(.method == $m and (.path | test($p)))] | length'; }
# trun <name> <prompt> <answer> <command line>: runs it in tmux, answers the prompt.
trun() {
  local name=$1 prompt=$2 answer=$3 line=$4
  T send-keys -t t "clear; $line > $tmp/$name.out 2> $tmp/$name.err; echo \$? > $tmp/$name.rc" Enter
  wait_for 20 bash -c "tmux -S $sock capture-pane -t t -p | grep -qF \"\$0\"" "$prompt"
  T send-keys -t t "$answer" Enter
  wait_for 30 test -s "$tmp/$name.rc"
}

# ---- secrets
V=(--resource-group default --project web)
run secrets create "${V[@]}" --path db/ --name app --key user --key password --value app --value 's3cret pass' \
  --description "the app"
check "secrets create" test "$out" == '"app" was successfully created'
before=$(requests POST '/secrets$')
run secrets create "${V[@]}" --path db --name dup --key a --key a --value 1 --value 2
check "secrets create: duplicate keys refused" test "$(tail -1 <<<"$err")" == "error: secret cannot contain duplicate keys"
check "secrets create: nothing sent" test "$(requests POST '/secrets$')" -eq "$before"
run secrets list
check "secrets list: header" grep -Eq '^NAME +TYPE +ID +RESOURCE_GROUP +PROJECT +DESCRIPTION' <<<"$out"
check "secrets list: top-level folder" grep -Eq '^db +folder +f-db +default +web +databases' <<<"$out"
run secrets list "${V[@]}" --path /db/
check "secrets list of a folder" grep -Eq '^app +key_value_secret +[^ ]+ +default +web +the app' <<<"$out"
run secrets describe "${V[@]}" --path db --name app -o json
check "secrets describe -o json" test "$(jq -r '.[0].name + "|" + .[0].description' <<<"$out")" == "app|the app"
run secrets reveal "${V[@]}" --path db --name app
check "secrets reveal: all keys" test "$(sed 's/ *$//' <<<"$out")" == "$(printf 'KEY_NAME    SECRET_VALUE\npassword    s3cret pass\nuser        app')"
run secrets reveal "${V[@]}" --path db --name app --key password
check "secrets reveal --key: the value alone" test "$out" == "s3cret pass"
run secrets reveal "${V[@]}" --path db --name app --key Password
check "secrets reveal of a missing key" test "$out" == "no secret found"
run secrets update-secret "${V[@]}" --path db --name app --key user --key user --value x --value app2
check "secrets update-secret" test "$out" == 'Your changes to "app" were successfully saved'
run secrets reveal "${V[@]}" --path db --name app
check "secrets update-secret replaces all values" test "$(sed 's/ *$//' <<<"$out" | tail -n +2)" == "user        app2"
run secrets update-secret-metadata "${V[@]}" --path db --name app --new-name app3
check "secrets update-secret-metadata: new name" test "$out" == 'Your changes to "app3" were successfully saved'
run secrets update-secret-metadata "${V[@]}" --path db --name app3 --description ""
run secrets describe "${V[@]}" --path db --name app3 -o json
check "secrets: explicitly empty description" test "$(jq -r '.[0].description' <<<"$out")" == ""
run secrets update-folder-metadata "${V[@]}" --name db --description dbs
check "secrets update-folder-metadata" test "$out" == 'Your changes to "/db" were successfully saved'
trun del "Are you sure you want to delete this secret" n "$KXT secrets delete ${V[*]} --path db --name app3"
check "secrets delete answered n" grep -qx "error: secret deletion canceled by user" "$tmp/del.err"
check "secrets delete answered n: exit 1" test "$(cat "$tmp/del.rc")" -eq 1
check "secrets delete answered n: nothing sent" test "$(requests DELETE '/secrets/')" -eq 0
run secrets delete "${V[@]}" --path db --name app3 --force
check "secrets delete --force" test "$out" == '"app3" was successfully deleted'
check "secrets delete --force: sent" test "$(requests DELETE '/secrets/')" -eq 1
while IFS='|' read -r args want; do
  eval "a=($args)"
  run secrets "${a[@]}"
  check "secrets ${args}: $want" test "$(tail -1 <<<"$err")" == "error: $want"
done <<'TABLE'
list --resource-group default|must either specify --resource-group, --project, and either --path or id, or none of these options
list --resource-group default --project web --path a --id b|cannot specify both --path and --id
describe --resource-group default --project web --id 1 --name b|cannot specify --path or --name with --id
describe --resource-group default --project web --path db|must specify --id, or --path and --name
describe --project web --id 1|must specify --resource-group
describe --resource-group default --id 1|must specify --project
describe-folder --resource-group default --project web --path db|must either specify id, or --path and name
create-folder --resource-group default --project web --name x|must specify either --path or parent-folder-id
create-folder --resource-group default --project web --path db --parent-folder-id f-db --name x|must specify either --path or parent-folder-id
create --resource-group default --project web --path db --key a --value 1|must specify name
create --resource-group default --project web --path db --name x --value 1|must specify --key
update-secret --resource-group default --project web --id 1 --key a|must specify --value
create --resource-group default --project web --path db --name x --key a --key b --value 1|mismatched number of keys and values
create --resource-group default --project web --path db --name x --key a:b --value 1|invalid format for key. Must contain only alphanumeric characters or _, -, or . Key: a:b
update-secret-metadata --resource-group default --project web --path db --name x --new-name ""|must specify either --new-name or --description
list --resource-group default --project web --path db x|secrets does not take arguments
TABLE
run secrets list "${V[@]}" --path closed
check "secrets refused without methods: message" test "$(tail -1 <<<"$err")" == 'error: access to "closed" refused by the platform (HTTP 403)'
check "secrets refused without methods: exit 1, nothing printed" test "$rc.$out" == "1."
trun locked "Select an access method" 1 "$KXT secrets list ${V[*]} --path locked"
check "secrets refused with methods: exit 0" test "$(cat "$tmp/locked.rc")" -eq 0
check "secrets refused with methods: access request sent" test "$(admin "$url/_admin/requests" | \
  jq -r '[.[] | select(.path == "/v1/teams/team/access_requests") | .body | fromjson][-1] | .resource_type')" == secret

# ---- local commands
run config --config-file "$tmp/none.conf"
check "config without a file" grep -qx "# File \"$tmp/none.conf\" does not exist. All options using default values." <<<"$out"
run config a b c
check "config a b c: usage" test "$(tail -1 <<<"$err")" == "error: usage: kxt config [section.key] [value]"
run config foo
check "config foo" test "$(tail -1 <<<"$err")" == "error: invalid config name: foo"
run config --config-file "$tmp/c.conf" --append ssh_agent.keys k
run config --config-file "$tmp/c.conf" --append ssh_agent.keys k2
check "config --append twice" test "$(tail -1 <<<"$out")" == '["k","k2"]'
check "config --append: position" grep -Eq "^# ssh_agent.keys set by \"$tmp/c.conf\" @ [0-9]+:[0-9]+$" <<<"$out"
run config --config-file "$tmp/c.conf" ssh.port_forward_method
check "config: unset value" test "$out" == "# ssh.port_forward_method is not set by \"$tmp/c.conf\""
run env
check "env: four lines" test "$(cut -d= -f1 <<<"$out" | tr -d '\t' | tr '\n' ' ')" == "CONFIG DATA LOGS RUNTIME "
run env nothing
check "env nothing" test "$rc|$(tail -1 <<<"$err")" == '1|no env variable "NOTHING"'
run version
check "version: nothing on stdout" test -z "$out"
run device-info
check "device-info is JSON" jq -e 'type == "object"' <<<"$out"
run dash
check "dash opens the team's dashboard" test "$(tail -1 "$BROWSER_LOG")" == "$url/t/team"
EDITOR="no-such-editor -w" run config edit
check "config edit: missing editor" grep -q "^error: Unable to find editor on PATH no-such-editor: " <<<"$err"
# On a client that has no data folder yet.
mkdir -p "$tmp/home" && touch "$tmp/home/.bashrc"
fresh=$tmp/fresh-appdata
trun ac "Append autocomplete script activation to" y \
  "env HOME=$tmp/home LOCALAPPDATA=$fresh SHELL=/bin/bash $KXT autocomplete bash"
check "autocomplete bash: exit 0" test "$(cat "$tmp/ac.rc")" -eq 0
check "autocomplete bash: activation lines" grep -qx "source $fresh/kxt/kxt_bash_autocomplete" "$tmp/home/.bashrc"
check "autocomplete bash: script 0700" test "$(stat -c %a "$fresh/kxt/kxt_bash_autocomplete")" == 700
ln -sf "$kxt_abs" "$tmp/bin/kxt"
completed=$(HOME=$tmp/home bash -c 'source ~/.bashrc; f=$(complete -p kxt | awk "{print \$(NF-1)}")
  COMP_WORDS=(kxt use ""); COMP_CWORD=2; "$f"; printf "%s\n" "${COMPREPLY[@]}"')
check "completion of 'kxt use ' offers the teams" test "$completed" == "team"

# ---- server listing and resolution
run list-servers
check "list-servers: header" grep -Eq '^HOSTNAME +OS_TYPE +PROJECT_NAME +ID +ACCESS_ADDRESS +LABELS' <<<"$out"
check "list-servers: sorted by project, then host" test "$(tail -n +2 <<<"$out" | awk '{print $1}' | tr '\n' ' ')" == "db1 unmanaged1 web1 web2 "
check "list-servers: labels" grep -Eq '^web1 +linux +web +srv-web1 +127.0.0.1 +\{"env":"prod"\}' <<<"$out"
run list-servers --project db --project web -o json
check "list-servers --project a --project b" test "$(jq -r '[.[].hostname] | join(" ")' <<<"$out")" == "db1 unmanaged1 web1 web2"
check "list-servers --project twice: the platform asked for both" grep -q "project_name=db&project_name=web" \
  <<<"$(admin "$url/_admin/requests" | jq -r '[.[] | select(.path == "/v1/teams/team/servers")][-1].query')"
run list-servers --project web -l project_name=web
check "list-servers: conflicting flag and selector" test "$(tail -1 <<<"$err")" == "error: conflicting flag 'project' and selector 'project_name'"
check "list-servers: conflict exit 1" test $rc -eq 1
run list-servers -l hostname=nosuch
check "list-servers: none found" test "$rc|$out" == "0|no servers found"
run list-projects
check "list-projects: header and rows" test "$(sed 's/ *$//' <<<"$out" | tr -s ' ')" == "$(printf 'NAME TEAM NEXT_UNIX_UID NEXT_UNIX_GID\ndb team 3000 3000\nweb team 2000 2000')"
check "list-projects: assigned only by default" grep -q "self=true" <<<"$(admin "$url/_admin/requests" | jq -r '[.[] | select(.path == "/v1/teams/team/projects")][-1].query')"
printf '%*s' 5000 '' | tr ' ' x >"$tmp/r.json"
# ---- next-page links: followed only on the stand-in's own origin, and never without end
port=${url##*:}
admin -X POST --data "{\"path\":\"/v1/teams/team/servers\",\"endless_pages\":true,\"next_origin\":\"https://localhost:$port\"}" \
  -o /dev/null "$url/_admin/fault"
admin -X DELETE -o /dev/null "$url/_admin/requests"
run list-servers
check "list-servers: an off-origin next link ends the listing" test "$rc" -eq 1
check "list-servers: an off-origin next link: the error says why" grep -q \
  "^error: .*next page refused: the link https://localhost:$port/v1/teams/team/servers?.* leaves the listing's origin https://127.0.0.1:$port" <<<"$err"
check "list-servers: an off-origin next link: one request" test "$(requests GET '/servers$')" -eq 1
check "list-servers: an off-origin next link: nothing sent there" \
  test "$(admin "$url/_admin/requests" | jq '[.[] | select(.headers.host | startswith("127.0.0.1:") | not)] | length')" -eq 0
admin -X POST --data '{"path":"/v1/teams/team/servers","endless_pages":true}' -o /dev/null "$url/_admin/fault"
admin -X DELETE -o /dev/null "$url/_admin/requests"
/usr/bin/time -f '%M %e' -o "$tmp/endless.time" "$KXT" list-servers >"$tmp/out" 2>"$tmp/err"; rc=$?
check "list-servers: an endless listing ends with an error" \
  test "$rc|$(tail -1 "$tmp/err")" == "1|error: next page refused: the listing goes on past 1000 pages"
check "list-servers: an endless listing: 1000 pages asked for" test "$(requests GET '/servers$')" -eq 1000
read -r endless_kib endless_secs < <(tail -1 "$tmp/endless.time")
echo "endless listing: ${endless_kib} KiB at most, ${endless_secs} s"
check "list-servers: an endless listing stays small" test "$endless_kib" -lt 262144
admin -X DELETE -o /dev/null "$url/_admin/faults"
run list-servers
check "list-servers: whole again without the faults" \
  test "$rc|$(tail -n +2 <<<"$out" | awk '{print $1}' | tr '\n' ' ')" == "0|db1 unmanaged1 web1 web2 "

run list-servers-rjson --filename "$tmp/r.json"
check "list-servers-rjson --filename overwrites without leftovers" jq -e '.Objects | length == 5' "$tmp/r.json"
check "list-servers-rjson: ssh entry" test "$(jq -r '.Objects[] | select(.Name == "web2" and .Type == "TerminalConnection") | .CustomCommand' "$tmp/r.json")" == \
  "/usr/local/bin/kxt ssh --team=team -- web2"
check "list-servers-rjson: rdp entry" test "$(jq -r '.Objects[] | select(.Type == "WebConnection") | .URL' "$tmp/r.json")" == \
  "kestrix://${url#https://}/t/team/a/web2/rdp"
check "list-servers-rjson file is 0644" test "$(stat -c %a "$tmp/r.json")" == 644
run resolve web1
check "resolve web1" grep -qx $'\tName: \tweb1' <<<"$out"
check "resolve web1: id and project" bash -c 'grep -qx $'"'"'\t\tId: \t\tsrv-web1'"'"' <<<"$0" && grep -qx $'"'"'\t\tProject: \tweb'"'"' <<<"$0"' "$out"
run resolve nosuch
check "resolve nosuch" test "$rc|$(tail -1 <<<"$err")" == "1|error: Could not resolve: nosuch"
run resolve unmanaged1
check "resolve of an unmanaged server" test "$(tail -1 <<<"$err")" == "error: Could not resolve: unmanaged1"
run resolve KESTRIX-SYNTHESIZED-HOP-x
check "resolve of a synthesized hop" test "$(tail -1 <<<"$err")" == "error: Skipping resolution for synthetic hop: KESTRIX-SYNTHESIZED-HOP-x"
(cd "$tmp" && "$kxt_abs" resolve -q web1 >"$tmp/out" 2>"$tmp/err"); rc=$?
check "resolve -q web1: 0, silent" test "$rc|$(cat "$tmp/out" "$tmp/err")" == "0|"
(cd "$tmp" && "$kxt_abs" resolve -q nosuch >"$tmp/out" 2>"$tmp/err"); rc=$?
check "resolve -q nosuch: non-zero, silent" test "$rc" -ne 0 -a -z "$(cat "$tmp/out" "$tmp/err")"
cp "$data/state.json" "$tmp/state.saved"
expire
n=$(admin "$url/_admin/requests" | jq length)
(cd "$tmp" && "$kxt_abs" resolve -q web1 >"$tmp/out" 2>"$tmp/err"); rc=$?
check "resolve -q with an expired session: 126" test "$rc" -eq 126
check "resolve -q with an expired session: silent" test -z "$(cat "$tmp/out" "$tmp/err")"
check "resolve -q with an expired session: no request" test "$(admin "$url/_admin/requests" | jq length)" -eq "$n"
check "resolve -q: no file named NUL" test -z "$(find "$tmp" "$here" -name NUL)"
cp "$tmp/state.saved" "$data/state.json"
run db resolve db-main
check "db resolve" test "$(sed -n '1p;3p' <<<"$out")" == "$(printf 'Name:       db-main\nProject:    db')"
run db resolve nosuch
check "db resolve nosuch" test "$(tail -1 <<<"$err")" == "error: could not resolve DB instance: nosuch"
run ssh-info --type ssh web1
check "ssh-info --type ssh: JSON" jq -e 'type == "object"' <<<"$out"
check "ssh-info: one id target, type ssh" test "$(admin "$url/_admin/requests" | \
  jq -c '[.[] | select(.path == "/v1/teams/team/connection_info")][-1].body | fromjson | [.targets, .connection_type]')" == '[[{"id":"srv-web1"}],"ssh"]'
run ssh-info --type telnet web1
check "ssh-info --type telnet refused" test "$rc" -eq 1

# ---- connection commands: arguments, loops, the printed configuration, PuTTY and WinSCP
run ssh
check "ssh alone" test "$rc|$(tail -1 <<<"$err")" == "1|error: single target host expected"
run ssh nosuch --command true </dev/null
check "ssh nosuch: non-zero, nothing on stdout" test "$rc" -ne 0 -a -z "$out"
check "ssh nosuch: the platform's refusal naming nosuch" grep -qx "error: no server found for target nosuch" <<<"$err"
KXT__PROXYCOMMAND_DEPTH=17 run proxycommand web1
check "proxycommand at depth 17" test "$rc|$(tail -1 <<<"$err")" == "1|error: Detected proxycommand loop: reached max depth of 17"
KXT__PROXYCOMMAND_DEPTH=abc run proxycommand web1
check "proxycommand with an unreadable depth" test "$(tail -1 <<<"$err")" == \
  'error: Failed parsing env:KXT__PROXYCOMMAND_DEPTH: parsing "abc": invalid syntax'
run ssh-config --via b1
check "ssh-config: header" test "$(sed -n 1p <<<"$out")" == '# To use Kestrix proxycommand, add this configuration block to your $HOME/.ssh/config'
check "ssh-config: Match line" test "$(sed -n 2p <<<"$out")" == "Match exec \"$kxt_abs resolve -q  -- %h\""
check "ssh-config: ProxyCommand with --via" test "$(sed -n 3p <<<"$out")" == "    ProxyCommand \"$kxt_abs\" proxycommand --via b1 -- %h"
check "ssh-config: known hosts" test "$(sed -n 4p <<<"$out")" == "    UserKnownHostsFile $data/proxycommand_known_hosts"
run proxycommand --config --via b1 --team team
check "proxycommand --config: its header" grep -qx '# To use Ruvo proxycommand, add this configuration block to your $HOME/.ssh/config' <<<"$out"
check "proxycommand --config: no --via" test "$(sed -n 3p <<<"$out")" == "    ProxyCommand \"$kxt_abs\" proxycommand --team team -- %h"
ProgramFiles=$tmp/pf run putty web1
check "putty not installed" test "$(tail -1 <<<"$err")" == \
  "error: Failed to find putty.exe.  Tried: []string{\"$tmp/pf/PuTTY/putty.exe\", \"PuTTY/putty.exe\", \"$LOCALAPPDATA/Apps/PuTTY/putty.exe\"}"
mkdir -p "$tmp/pf/PuTTY" "$tmp/pf/WinSCP"
# Recording stand-ins of the two Windows programs: their arguments, one a line.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\n' "$tmp/putty.args" >"$tmp/pf/PuTTY/putty.exe"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\n' "$tmp/winscp.args" >"$tmp/pf/WinSCP/WinSCP.exe"
chmod +x "$tmp/pf/PuTTY/putty.exe" "$tmp/pf/WinSCP/WinSCP.exe"
ProgramFiles=$tmp/pf run putty --via "bastion one" web1
hostkey=$(sed -n 5p "$tmp/putty.args")
line="$kxt_abs proxycommand --via \"bastion one\" web1"
check "putty: exit 0" test $rc -eq 0
check "putty: run line" test "$out" == "run: &'$tmp/pf/PuTTY/putty.exe' -ssh -l kestrix-user -hostkey $hostkey -proxycmd $line web1"
check "putty: arguments" test "$(cat "$tmp/putty.args")" == "$(printf '%s\n' -ssh -l kestrix-user -hostkey "$hostkey" -proxycmd "$line" web1)"
check "putty: the bridge's host key" bash -c 'ssh-keygen -l -f <(echo "$0") >/dev/null' "$hostkey"
ProgramFiles=$tmp/pf run winscp web1
check "winscp: arguments" test "$(cat "$tmp/winscp.args")" == "$(printf '%s\n' kestrix@web1 /newinstance /sessionname kestrix@web1 \
  /hostkey "$hostkey" /rawsettings SshProt=3 ProxyMethod=5 "ProxyTelnetCommand=$kxt_abs proxycommand web1" \
  "ProxyLocalCommand=$kxt_abs proxycommand web1")"
ProgramFiles=$tmp/pf run winscp root@web1
check "winscp: a user@host target is kept" test "$(sed -n 1p "$tmp/winscp.args")" == "root@web1"
"$kxt_abs" ssh --log-traffic "$tmp/t.log" web1 --command true </dev/null >/dev/null 2>&1
check "traffic log is 0600" test "$(stat -c %a "$tmp/t.log")" == 600
check "traffic log starts with GatewayLog, version 2" test "$(head -c 11 "$tmp/t.log" | od -An -c | tr -s ' ')" == " G a t e w a y L o g 002"
printf 'earlier' >"$tmp/t2.log"
chmod 644 "$tmp/t2.log"
"$kxt_abs" ssh --log-traffic "$tmp/t2.log" web1 --command true </dev/null >/dev/null 2>&1
check "traffic log: an existing file is made 0600" test "$(stat -c %a "$tmp/t2.log")" == 600
check "traffic log: an existing file is replaced" test "$(head -c 11 "$tmp/t2.log")" == "GatewayLog$(printf '\002')"
printf 'keep' >"$tmp/victim"
chmod 644 "$tmp/victim"
ln -s "$tmp/victim" "$tmp/t3.log"
"$kxt_abs" ssh --log-traffic "$tmp/t3.log" web1 --command true </dev/null >/dev/null 2>"$tmp/t3.err"
check "traffic log: a symbolic link is refused" grep -q "refusing a symbolic link: open $tmp/t3.log" "$tmp/t3.err"
check "traffic log: the link's target is untouched" test "$(cat "$tmp/victim")|$(stat -c %a "$tmp/victim")" == "keep|644"
# ---- host names that begin with "-" are operands, never options
run ssh --team=team -- -oProxyCommand=touch\ "$tmp/pwned"
check "ssh -- -oProxyCommand=...: refused as a server name" test "$rc|$(tail -1 <<<"$err")" == "1|error: not a valid server name"
run resolve -q -- -oProxyCommand=x
check "resolve -q -- -x: a name, not an option" test "$rc" -ne 0
ProgramFiles=$tmp/pf run putty -- -oProxyCommand=x
check "putty -- -x: refused" test "$(tail -1 <<<"$err")" == 'error: target "-oProxyCommand=x" must not begin with "-"'
check "nothing ran a -oProxyCommand" test ! -e "$tmp/pwned"

# ---- rdp: the RDP client program's exit status becomes the command's
if [[ -n "$BROKER" ]]; then
  # (the client's credential must be RSA; the broker's is EC, to keep the scenario small)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/client.key" -out "$tmp/client.pem" -subj /CN=client -days 2 2>/dev/null
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/broker.key" -out "$tmp/broker.pem" \
    -subj /CN=broker -days 2 2>/dev/null
  "$BROKER" --cert "$tmp/broker.pem" --key "$tmp/broker.key" --target 127.0.0.1:9 \
    --fingerprint 0123456789abcdef0123456789abcdef01234567 --ready-file "$tmp/broker.ready" >/dev/null 2>&1 &
  broker_pid=$!
  wait_for 20 test -s "$tmp/broker.ready"
  jq --arg b "$(cat "$tmp/broker.pem")" --arg c "$(cat "$tmp/client.pem")" --arg k "$(cat "$tmp/client.key")" \
    --argjson port "$(jq .port "$tmp/broker.ready")" 'del(.secrets, .databases) | .servers += [{id: "srv-rdp1", hostname: "rdp1", project_name: "web",
      team_name: "team", managed: true, state: "ACTIVE", services: ["rdp"], broker_host_certs: [$b]}]
    | .user_access_methods = [{identity: "user1", access_credential: "rdp-broker-certificate", server_id: "srv-rdp1"}]
    | .connection_info = {hops: [{type: "rdp", hop_details: {type: "brokered", address: "127.0.0.1", broker_port: $port,
        credential_key: "c1"}}], credentials: {c1: {type: "broker.rdp",
        details: {certificate: $c, private_key: $k, server_username: "user1"}}}}' "$tmp/scenario2.json" >"$tmp/scenario3.json"
  # (the stand-in takes small scenario bodies: no vault here)
  admin -X PUT --data-binary @"$tmp/scenario3.json" -o /dev/null "$url/_admin/scenario"
  printf '#!/bin/sh\nexit 3\n' >"$tmp/bin/mstsc.exe" && chmod +x "$tmp/bin/mstsc.exe"
  T send-keys -t t "clear; $KXT rdp rdp1 > $tmp/rdp.out 2> $tmp/rdp.err; echo \$? > $tmp/rdp.rc" Enter
  wait_for 60 test -s "$tmp/rdp.rc"
  check "rdp: the viewer's exit status 3" test "$(cat "$tmp/rdp.rc")" -eq 3
  logs=$("$KXT" version 2>&1 | sed -n 's/^\tLOGDIR=//p')
  check "rdp: Failed to execute RDP logged" bash -c 'grep -q "msg=\"Failed to execute RDP\"" "$0"/logfile-*.txt' "$logs"
  kill "$broker_pid"; wait "$broker_pid" 2>/dev/null
fi
