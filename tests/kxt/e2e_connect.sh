# Sourced by e2e.sh with an enrolled, logged-in team, the stand-in at $url and
# the tmux session "t": the vault, local commands, server listing and the
# connection commands.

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
mkdir -p "$tmp/home" && touch "$tmp/home/.bashrc"
trun ac "Append autocomplete script activation to" y "env HOME=$tmp/home SHELL=/bin/bash $KXT autocomplete bash"
check "autocomplete bash: exit 0" test "$(cat "$tmp/ac.rc")" -eq 0
check "autocomplete bash: activation lines" grep -qx "source $data/kxt_bash_autocomplete" "$tmp/home/.bashrc"
check "autocomplete bash: script 0700" test "$(stat -c %a "$data/kxt_bash_autocomplete")" == 700
ln -sf "$(readlink -f "$KXT")" "$tmp/bin/kxt"
completed=$(HOME=$tmp/home bash -c 'source ~/.bashrc; f=$(complete -p kxt | awk "{print \$(NF-1)}")
  COMP_WORDS=(kxt use ""); COMP_CWORD=2; "$f"; printf "%s\n" "${COMPREPLY[@]}"')
check "completion of 'kxt use ' offers the teams" test "$completed" == "team"
