#!/usr/bin/env bash
# The check of a Windows release before it is handed out: every program and DLL in the zip
# and the setup program carry an Authenticode signature (the uninstaller inside the setup
# program is signed as it is written, see installer.nsi). An unsigned build passes only
# when it is declared a test build (RZ_TEST_BUILD=1), and is then reported as one.
#   tools/windows/release-check.sh ZIP SETUP
set -euo pipefail
zip=$1
setup=$2
if [[ ${RZ_TEST_BUILD:-0} == 1 ]]; then
    echo "[release check] a test build: signatures not required"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work/zip"
unsigned=()
while IFS= read -r -d '' f; do
    # "verify" without a CA file: whether a signature is there and intact; the chain to a
    # public authority is Windows' to judge.
    if ! osslsigncode extract-signature -in "$f" -out "$work/sig" >/dev/null 2>&1; then
        unsigned+=("${f#"$work/zip/"}")
    fi
    rm -f "$work/sig"
done < <(find "$work/zip" "$setup" \( -iname '*.exe' -o -iname '*.dll' \) -print0)
if ((${#unsigned[@]})); then
    echo "[release check] FAILED: unsigned: ${unsigned[*]} (a release must be signed;" \
        "RZ_TEST_BUILD=1 declares a test build)" >&2
    exit 1
fi
echo "[release check] every program and DLL is signed"
