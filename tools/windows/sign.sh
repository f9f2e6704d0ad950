#!/usr/bin/env bash
# Signs Windows programs and DLLs in place (Authenticode, SHA-256) with osslsigncode, with
# the certificate given through the environment:
#   RZ_SIGN_CERT       the code-signing certificate: a PKCS#12 file (.p12/.pfx), or PEM
#                      (the certificate, then its intermediates)
#   RZ_SIGN_KEY        its private key (PEM) when RZ_SIGN_CERT is PEM
#   RZ_SIGN_PASS_FILE  a file whose first line is the password of the key or PKCS#12 file
#   RZ_SIGN_TIMESTAMP  an RFC 3161 time-stamp server (URL): a release's signatures then stay
#                      valid after the certificate expires
# usage: tools/windows/sign.sh FILE...   (exits non-zero when a file could not be signed)
set -euo pipefail
: "${RZ_SIGN_CERT:?RZ_SIGN_CERT names no certificate}"
args=(-h sha256 -n "brenlo Tarnway" -i "https://tarnway.brenlo.com/")
case ${RZ_SIGN_CERT,,} in
    *.p12 | *.pfx) args+=(-pkcs12 "$RZ_SIGN_CERT") ;;
    *) args+=(-certs "$RZ_SIGN_CERT" -key "${RZ_SIGN_KEY:?RZ_SIGN_KEY names no key for the PEM certificate}") ;;
esac
if [[ -n ${RZ_SIGN_PASS_FILE:-} ]]; then args+=(-readpass "$RZ_SIGN_PASS_FILE"); fi
if [[ -n ${RZ_SIGN_TIMESTAMP:-} ]]; then args+=(-ts "$RZ_SIGN_TIMESTAMP"); fi
for f in "$@"; do
    tmp=$f.signing
    rm -f "$tmp"
    if ! osslsigncode sign "${args[@]}" -in "$f" -out "$tmp" >/dev/null; then
        rm -f "$tmp"
        echo "sign.sh: could not sign $f" >&2
        exit 1
    fi
    mv -f "$tmp" "$f"
done
