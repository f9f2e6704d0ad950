#!/usr/bin/env bash
# Checks what OpenSSL compiled into a Windows program: its folders (OPENSSLDIR, and the
# engines' and modules' folders, which load nothing in a build without DSO support) are
# the ones the README names under Program Files, where only administrators create
# folders, and no path of the build machine is left among the program's strings (such a
# path is drive-relative on Windows: any user may create it on the system drive). The
# debug information, which names the build's source files, is left out of the check.
#   tools/windows/check-strings.sh FILE.exe...
set -euo pipefail
CACHE=${RZ_WIN_CACHE:-$HOME/.cache/rz-mingw}
DIR='C:/Program Files/Common Files/brenlo Tarnway/SSL'
status=0
for exe in "$@"; do
    stripped=$(mktemp)
    x86_64-w64-mingw32-strip --strip-debug -o "$stripped" "$exe"
    text=$(strings -n 8 "$stripped"; strings -n 8 -e l "$stripped")
    rm -f "$stripped"
    # The folders as OpenSSL's code uses them (a program links only the parts it calls:
    # the modules' folder with the provider loader, OPENSSLDIR with the default paths)...
    for want in "$DIR/cert.pem" "$DIR/modules"; do
        if ! grep -qxF "$want" <<<"$text"; then
            echo "[strings] $exe: missing $want" >&2
            status=1
        fi
    done
    # ...and as OpenSSL_version reports them, where that is linked in.
    for name in OPENSSLDIR ENGINESDIR MODULESDIR; do
        case $name in
            OPENSSLDIR) want="$name: \"$DIR\"" ;;
            ENGINESDIR) want="$name: \"$DIR/engines\"" ;;
            MODULESDIR) want="$name: \"$DIR/modules\"" ;;
        esac
        while IFS= read -r line; do
            if [[ $line != "$want" ]]; then
                echo "[strings] $exe: $line, not $want" >&2
                status=1
            fi
        done < <(grep -E "^$name: \".+\"$" <<<"$text" || true)
    done
    # OpenSSL's build folder and prefix in the cache, and the folders of a Unix OpenSSL (a
    # test program also names the test framework's headers in the cache, which is harmless).
    for bad in "$CACHE/openssl" "/usr/local/ssl" "/usr/lib/ssl"; do
        if grep -qF "$bad" <<<"$text"; then
            echo "[strings] $exe: holds a build-machine path: $(grep -F "$bad" <<<"$text" | head -3 | tr '\n' ' ')" >&2
            status=1
        fi
    done
done
exit $status
