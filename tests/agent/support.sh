#!/usr/bin/env bash
# Support bundles end to end: "kxtd support collect" and "kxtd support submit"
# on a simulated host with logs in both log directories, a configuration
# file and planted secrets; unreadable logs; a system profile that cannot be
# listed; uploads to the stand-in and its failures.
#   support.sh <kxtd> <kxt-standin> <simhost>
set -uo pipefail
KXTD=$(realpath "$1") STANDIN=$(realpath "$2") SIMHOST=$(realpath "$3")
tmp=$(mktemp -d /tmp/kxtd-support-XXXXXX)
standin_pid=""
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

cleanup() {
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  [[ -n "${KEEP_TMP:-}" ]] || rm -rf "$tmp"
}
trap cleanup EXIT

export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata TMPDIR=$tmp/tmpdir SystemRoot=$tmp/Windows
export SSL_CERT_FILE=$tmp/tls/ca.pem
export AWS_METADATA_HOST=127.0.0.1:9 AZURE_METADATA_HOST=127.0.0.1:9 GCE_METADATA_HOST=127.0.0.1:9
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy KXT_DIAG_HOST KXTD_SERVICE_INCEPTION
"$SIMHOST" reset >/dev/null
conf=$LOCALAPPDATA/Kestrix
syslogs=$SystemRoot/System32/config/systemprofile/AppData/Local/Kestrix/Logs
mkdir -p "$TMPDIR" "$conf/Logs/kxtd" "$conf/state" "$syslogs/kxtd" "$tmp/work"

# Logs (one old, one large) and the configuration, with secrets planted.
printf 'agent started on %s\n' "$(hostname)" >"$conf/Logs/kxtd/kxtd-1.txt"
touch -d '3 days ago' "$conf/Logs/kxtd/kxtd-1.txt"
head -c 3000000 /dev/urandom | base64 >"$conf/Logs/kxtd/kxtd-2.txt"
echo "service log" >"$syslogs/kxtd/kxtd.txt"
printf 'LogLevel: info\nForwardProxy: http://pxuser:FWD-MARK-1@127.0.0.1:3128\n' >"$conf/kxtd.yaml"
echo "DEVICE-TOKEN-MARK-2" >"$conf/state/device.token"
echo "ENROLL-TOKEN-MARK-3" >"$conf/enrollment.token"

gathered_tmp() { sed -n 's/^Gathering diagnostics: \[tmp\] //p' "$1"; }

# ---- collect
cd "$tmp/work" || exit 1
timeout 120 "$KXTD" support collect 2>"$tmp/collect.err"
rc=$?
check "collect: exit 0" test "$rc" = 0 || cat "$tmp/collect.err"
tmpzip=$(gathered_tmp "$tmp/collect.err")
base=$(basename "$tmpzip")
check "collect: temporary zip named in the temporary directory" bash -c "[[ '$tmpzip' == '$TMPDIR'/ruvo-zna-diagnostics-*.zip ]]"
check "collect: copy announced" grep -qxF "Support bundle gathered: $tmp/work/$base" "$tmp/collect.err"
check "collect: attach line" grep -qxF "Please attach $base when contacting Ruvo support." "$tmp/collect.err"
check "collect: no warning with a readable system profile" bash -c "! grep -q WARNING '$tmp/collect.err'"
check "collect: copy is mode 600" test "$(stat -c %a "$tmp/work/$base")" = 600
check "collect: temporary zip kept, mode 600" test "$(stat -c %a "$tmpzip")" = 600
check "collect: copy equals the temporary zip" cmp -s "$tmpzip" "$tmp/work/$base"

listing=$(unzip -Z1 "$tmp/work/$base")
for m in windows/logs/kxtd/kxtd-1.txt windows/logs/kxtd/kxtd-2.txt windows-system/logs/kxtd/kxtd.txt \
  device/info.json "${conf#/}/kxtd.yaml" meta/metadata.json; do
  check "collect: member $m" grep -qxF "$m" <<<"$listing"
done
check "collect: no error list" bash -c "! grep -qx meta/errors.json <<<'$listing'"
check "collect: Deflate and file times" python3 - "$tmp/work/$base" "$conf/Logs/kxtd" "$syslogs/kxtd" <<'EOF'
import os, sys, time, zipfile
z = zipfile.ZipFile(sys.argv[1])
files = {"windows/logs/kxtd/" + n: os.path.join(sys.argv[2], n) for n in os.listdir(sys.argv[2])}
files.update({"windows-system/logs/kxtd/" + n: os.path.join(sys.argv[3], n) for n in os.listdir(sys.argv[3])})
for i in z.infolist():
    assert i.compress_type == zipfile.ZIP_DEFLATED, i.filename
    if i.filename in files:
        assert abs(time.mktime(i.date_time + (0, 0, -1)) - os.stat(files[i.filename]).st_mtime) <= 2, i.filename
        assert z.read(i) == open(files[i.filename], "rb").read(), i.filename
assert z.testzip() is None
EOF
meta=$(unzip -p "$tmp/work/$base" meta/metadata.json)
check "collect: metadata" quiet jq -e '.file_format == "1" and (.version | length > 0) and (.created_at | test("T"))
  and (.created_by.Username | test("Administrator")) and (.created_by.Uid | startswith("S-1-5-"))' <<<"${meta:-null}"
mkdir -p "$tmp/unpacked"
unzip -q -d "$tmp/unpacked" "$tmp/work/$base"
check "collect: unpacked" test -s "$tmp/unpacked/device/info.json"
check "collect: no planted secret in the bundle" bash -c "! grep -rqE 'MARK-[0-9]' '$tmp/unpacked'"
check "collect: proxy password masked, user kept" grep -q 'http://pxuser:xxxxx@127.0.0.1:3128' "$tmp/unpacked/${conf#/}/kxtd.yaml"
check "collect: host name kept" grep -rqF "$(hostname)" "$tmp/unpacked/windows/logs/kxtd"

# ---- unreadable logs: rows named by their zip names, nothing hangs
ln -s "$tmp/nowhere" "$conf/Logs/kxtd/dangling.txt"
mkfifo "$conf/Logs/kxtd/pipe.txt"
rm -rf "$tmp/work"/*
timeout 60 "$KXTD" support collect 2>"$tmp/rows.err"
check "rows: exit 0 without hanging" test $? = 0
base=$(basename "$(gathered_tmp "$tmp/rows.err")")
rows=$(unzip -p "$tmp/work/$base" meta/errors.json)
check "rows: the dangling link and the FIFO" quiet jq -e '[.[].name] | sort == ["windows/logs/kxtd/dangling.txt", "windows/logs/kxtd/pipe.txt"]' <<<"${rows:-null}"
check "rows: the rest collected" bash -c "unzip -Z1 '$tmp/work/$base' | grep -qx windows/logs/kxtd/kxtd-2.txt"
rm -f "$conf/Logs/kxtd/dangling.txt" "$conf/Logs/kxtd/pipe.txt"

# ---- submit
mkdir -p "$tmp/uploads"
echo "{\"diag_upload_dir\": \"$tmp/uploads\"}" >"$tmp/scenario.json"
"$STANDIN" --scenario "$tmp/scenario.json" --tls-dir "$tmp/tls" --request-log "$tmp/requests.jsonl" \
  --ready-file "$tmp/ready" >"$tmp/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 test -s "$tmp/ready" || { echo "stand-in did not start"; cat "$tmp/standin.out"; exit 1; }
port=$(jq -r .port "$tmp/ready")
admin_token=$(jq -r .admin_token "$tmp/ready")
answer() {
  echo "{\"diag_upload_dir\": \"$tmp/uploads\", \"diag_answer\": $1}" |
    curl -fsS --cacert "$tmp/tls/ca.pem" -o /dev/null -H "Authorization: Bearer $admin_token" -X PUT \
      --data-binary @- "https://127.0.0.1:$port/_admin/scenario"
}
export KXT_DIAG_HOST=127.0.0.1:$port

timeout 120 "$KXTD" support submit 2>"$tmp/submit.err"
check "submit: exit 0" test $? = 0 || cat "$tmp/submit.err"
check "submit: support code after four blanks" bash -c \
  "grep -A1 -xF 'Your Support Code: ' '$tmp/submit.err' | tail -1 | grep -qE '^    KX-[0-9]+$'"
check "submit: temporary zip deleted" test ! -e "$(gathered_tmp "$tmp/submit.err")"
req=$(grep '"path":"/v1/submit-server-diag"' "$tmp/requests.jsonl")
check "submit: one POST" test "$(grep -c . <<<"$req")" = 1
check "submit: request headers" quiet jq -e '.method == "POST" and .headers.accept == "application/json"
  and .headers["content-type"] == "application/octet-stream" and (.headers["content-length"] | tonumber) == .upload_bytes
  and (.headers["user-agent"] | test("kxtd"))' <<<"${req:-null}"
check "submit: saved upload passes unzip -t" quiet bash -c "unzip -tq '$tmp/uploads'/*-server-diag.zip"

answer '{"status": 500, "body": "maintenance"}'
timeout 120 "$KXTD" support submit 2>"$tmp/fail.err"
check "submit 500: exit 1" test $? = 1
check "submit 500: the submission error" grep -qxF \
  "error: Submission Error: (url=https://127.0.0.1:$port/v1/submit-server-diag status=500) maintenance" "$tmp/fail.err"
check "submit 500: temporary zip kept" test -s "$(gathered_tmp "$tmp/fail.err")"

answer '{"status": 200, "body": "<html>not json</html>"}'
timeout 120 "$KXTD" support submit 2>"$tmp/nojson.err"
check "submit non-JSON: exit 1" test $? = 1
check "submit non-JSON: the decoding error" grep -q '^error: .*json' "$tmp/nojson.err"

# ---- a system profile that cannot be listed: six warning lines first
rm -rf "$SystemRoot/System32/config/systemprofile"
mkdir -p "$SystemRoot/System32/config/systemprofile"
unset KXT_DIAG_HOST
rm -rf "$tmp/work"/*
timeout 120 "$KXTD" support collect 2>"$tmp/warn.err"
check "warning: exit 0" test $? = 0
check "warning: six lines before the bundle" python3 - "$tmp/warn.err" <<'EOF'
import sys
lines = open(sys.argv[1]).read().split("\n")
i = next(n for n, l in enumerate(lines) if l.startswith("WARNING"))
want = ["WARNING: Ruvo ZNA diagnostic collection should be run as Administrator or ",
        "         with a user that can read C:/Windows/System32/config/systemprofile"]
assert lines[i:i + 2] == want, lines[i:i + 2]
assert lines[i + 2].startswith("    current user: ") and "Administrator" in lines[i + 2], lines[i + 2]
assert lines[i + 3].startswith("    current sid: S-1-5-"), lines[i + 3]
assert lines[i + 4] == "We recommend running this program again using Administrator" and lines[i + 5] == ""
assert lines[i + 6].startswith("Gathering diagnostics: "), lines[i + 6]
EOF

echo "passed=$passed failed=$failed"
((failed == 0))
