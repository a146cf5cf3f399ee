#!/usr/bin/env bash
# Writes the certificates gateway checks use into DIR (made when missing):
#   ca.pem/ca.key           client CA (issues client.pem/client.key)
#   gwca.pem, gwint.pem     gateway root and intermediate
#   gw.pem/gw.key           gateway leaf for 127.0.0.1 (signed by the intermediate)
#   gw-chain.pem            leaf followed by the intermediate
#   gw-reissued.pem         a second leaf for the same key (another serial)
#   other.pem/other.key     an unrelated self-signed gateway certificate
#   client.pem/client.key   a client certificate from ca.pem
set -euo pipefail
dir=${1:?usage: mkpki.sh DIR}
mkdir -p "$dir"
cd "$dir"
[[ -f client.key ]] && exit 0
q() { "$@" >/dev/null 2>&1; }
san=$(mktemp)
trap 'rm -f "$san"' EXIT
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n' > "$san"
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=stand-in client CA"
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout gwca.key -out gwca.pem -days 30 -subj "/CN=stand-in gateway root"
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout gwint.key -out gwint.csr -subj "/CN=stand-in gateway intermediate"
printf 'basicConstraints=critical,CA:TRUE\n' > int.ext
q openssl x509 -req -in gwint.csr -CA gwca.pem -CAkey gwca.key -CAcreateserial -out gwint.pem -days 30 -extfile int.ext
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout gw.key -out gw.csr -subj "/CN=127.0.0.1"
q openssl x509 -req -in gw.csr -CA gwint.pem -CAkey gwint.key -CAcreateserial -out gw.pem -days 30 -extfile "$san"
q openssl x509 -req -in gw.csr -CA gwint.pem -CAkey gwint.key -CAcreateserial -out gw-reissued.pem -days 30 -extfile "$san"
cat gw.pem gwint.pem > gw-chain.pem
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem -days 30 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1"
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key.tmp -out client.csr -subj "/CN=user@team"
q openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 30
rm -f ./*.csr ./*.srl int.ext
mv client.key.tmp client.key
