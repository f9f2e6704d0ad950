#!/usr/bin/env bash
# Creates a test CA and a certificate for "localhost" / 127.0.0.1..127.0.0.16 (the
# addresses the links of several devices listen on) signed by it, once:
#   make-certs.sh DIR  ->  DIR/ca.pem, DIR/localhost.pem, DIR/localhost.key
# The client trusts the CA through OpenSSL's SSL_CERT_FILE=DIR/ca.pem. Existing files are
# kept while the certificate is valid for another day and was signed by the CA beside it.
set -euo pipefail
dir=${1:?usage: make-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

if [[ -s ca.pem && -s localhost.pem && -s localhost.key ]] &&
    openssl x509 -in localhost.pem -noout -checkend 86400 >/dev/null 2>&1 &&
    openssl verify -CAfile ca.pem localhost.pem >/dev/null 2>&1 &&
    openssl x509 -in localhost.pem -noout -ext subjectAltName 2>/dev/null | grep -q '127\.0\.0\.16$'; then
    exit 0
fi

umask 077
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 825 -sha256 \
    -subj "/CN=brenlo Tarnway demo CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/localhost.key" -out "$tmp/localhost.csr" -subj "/CN=localhost" 2>/dev/null

cat >"$tmp/ext.cnf" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
EXT
# A device's page is reached at the address of that device's links.
echo "subjectAltName=DNS:localhost$(printf ',IP:127.0.0.%d' $(seq 1 16))" >>"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/localhost.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
    -CAcreateserial -out "$tmp/localhost.pem" -days 365 -sha256 \
    -extfile "$tmp/ext.cnf" 2>/dev/null

# Readable certificates; the server key stays private to the user. The CA key is not kept:
# nobody can sign further certificates that a client trusting ca.pem would accept.
chmod 644 "$tmp/ca.pem" "$tmp/localhost.pem"
rm -f ca.key
mv -f "$tmp/ca.pem" "$tmp/localhost.key" "$tmp/localhost.pem" .
