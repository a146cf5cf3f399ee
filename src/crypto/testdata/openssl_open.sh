#!/bin/sh
# Opens a sealed secret with the openssl command line only.
# usage: openssl_open.sh key.pem enckey.bin sealed.bin
set -eu
key=$1 enc=$2 sealed=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl pkeyutl -decrypt -inkey "$key" -in "$enc" -out "$tmp/session" \
  -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256
enc_key=$(head -c 16 "$tmp/session" | od -An -tx1 | tr -d ' \n')
mac_key=$(tail -c 16 "$tmp/session" | od -An -tx1 | tr -d ' \n')
n=$(wc -c < "$sealed")
head -c $((n - 16)) "$sealed" > "$tmp/body"
tail -c 16 "$sealed" > "$tmp/tag"
printf '\0\0\0\0\0\0\0\0' > "$tmp/al"
cat "$tmp/body" "$tmp/al" | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$mac_key" -binary | head -c 16 > "$tmp/want"
cmp -s "$tmp/want" "$tmp/tag" || { echo "message authentication failed" >&2; exit 1; }
iv=$(head -c 16 "$tmp/body" | od -An -tx1 | tr -d ' \n')
tail -c +17 "$tmp/body" | openssl enc -d -aes-128-cbc -K "$enc_key" -iv "$iv"
