#!/usr/bin/env bash
# Signs Windows programs and DLLs in place (Authenticode, SHA-256) with osslsigncode, with
# the key given through the environment, either a file:
#   RZ_SIGN_CERT       the code-signing certificate: a PKCS#12 file (.p12/.pfx), or PEM
#                      (the certificate, then its intermediates)
#   RZ_SIGN_KEY        its private key (PEM) when RZ_SIGN_CERT is PEM
# or a key on a hardware token or HSM (a public authority issues new code-signing keys
# only there), through the token's PKCS#11 module:
#   RZ_SIGN_PKCS11_MODULE  the module (e.g. /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so)
#   RZ_SIGN_PKCS11_KEY     the key's PKCS#11 URI (pkcs11:token=...;object=...)
#   RZ_SIGN_CERT           the certificate chain (PEM), or else
#   RZ_SIGN_PKCS11_CERT    the certificate's PKCS#11 URI on the token
#   RZ_SIGN_PKCS11_ENGINE  the OpenSSL engine for PKCS#11 when osslsigncode needs it named
# and for both:
#   RZ_SIGN_PASS_FILE  a file whose first line is the password (of the key, the PKCS#12 file
#                      or the token's PIN)
#   RZ_SIGN_TIMESTAMP  an RFC 3161 time-stamp server (URL): a release's signatures then stay
#                      valid after the certificate expires
# usage: tools/windows/sign.sh FILE...   (exits non-zero when a file could not be signed)
set -euo pipefail
args=(-h sha256 -n "brenlo Tarnway" -i "https://tarnway.brenlo.com/")
if [[ -n ${RZ_SIGN_PKCS11_MODULE:-} ]]; then
    args+=(-pkcs11module "$RZ_SIGN_PKCS11_MODULE"
           -key "${RZ_SIGN_PKCS11_KEY:?RZ_SIGN_PKCS11_KEY names no key on the token}")
    if [[ -n ${RZ_SIGN_PKCS11_ENGINE:-} ]]; then args+=(-pkcs11engine "$RZ_SIGN_PKCS11_ENGINE"); fi
    if [[ -n ${RZ_SIGN_CERT:-} ]]; then
        args+=(-certs "$RZ_SIGN_CERT")
    else
        args+=(-pkcs11cert "${RZ_SIGN_PKCS11_CERT:?neither RZ_SIGN_CERT nor RZ_SIGN_PKCS11_CERT names the certificate}")
    fi
else
    : "${RZ_SIGN_CERT:?RZ_SIGN_CERT names no certificate (or RZ_SIGN_PKCS11_MODULE no token)}"
    case ${RZ_SIGN_CERT,,} in
        *.p12 | *.pfx) args+=(-pkcs12 "$RZ_SIGN_CERT") ;;
        *) args+=(-certs "$RZ_SIGN_CERT" -key "${RZ_SIGN_KEY:?RZ_SIGN_KEY names no key for the PEM certificate}") ;;
    esac
fi
if [[ -n ${RZ_SIGN_PASS_FILE:-} ]]; then args+=(-readpass "$RZ_SIGN_PASS_FILE"); fi
if [[ -n ${RZ_SIGN_TIMESTAMP:-} ]]; then args+=(-ts "$RZ_SIGN_TIMESTAMP"); fi
# The command osslsigncode would run, for a test that checks what reaches it.
if [[ -n ${RZ_SIGN_DRY_RUN:-} ]]; then
    printf '%s\n' osslsigncode sign "${args[@]}" >"$RZ_SIGN_DRY_RUN"
    exit 0
fi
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
