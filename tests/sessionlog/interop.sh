#!/usr/bin/env bash
# Session logs against independent readers: python3-protobuf's json_format
# reads the same frames as the JSON export, asciinema plays the asciicast
# export, and openssl checks one block's Ed25519 signature.
# usage: interop.sh SESSIONLOG_TOOL PROTO_DIR
set -euo pipefail
tool=$1 proto_dir=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" gen "$work"

"$tool" verify "$work/keys.json" "$work/ssh-v2.log" | grep -qx "Session file signatures were successfully validated"
for bad in flipped removed swapped replaced v1-hash appended truncated huge-claim; do
  if "$tool" verify "$work/keys.json" "$work/$bad.log" 2>"$work/err"; then
    echo "FAIL: $bad.log verified"; exit 1
  fi
  echo "$bad: $(cat "$work/err")"
done

# JSON export equals python3-protobuf's reading of the same file.
"$tool" export --keys "$work/keys.json" --output "$work/export.json" "$work/ssh-v2.log"
protoc -I"$proto_dir" --python_out="$work" "$proto_dir/connection_log.proto"
PYTHONPATH="$work" /usr/bin/python3 "$here/pyreader.py" "$work/ssh-v2.log" "$work/export.json" "$work/block1"
echo "json_format: equal ($(wc -c < "$work/export.json") bytes)"

# The asciicast export plays.
"$tool" export --insecure --format asciinema --output "$work/export.cast" "$work/ssh-v2.log"
# asciinema cat wants a terminal: script(1) gives it one.
script -qec "asciinema cat '$work/export.cast'" /dev/null </dev/null > "$work/played"
grep -q "bye" "$work/played" && grep -q "<html> & \"quotes\"" "$work/played" && ! grep -q "ls" "$work/played"
echo "asciinema cat: $(wc -c < "$work/played") bytes played"

# One block's signature, checked by openssl.
openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -rawin -in "$work/block1.msg" -sigfile "$work/block1.sig"
echo "PASS"
