#!/usr/bin/env bash
# check-deb.sh BUILD_DIR VERSION: makes the .deb with cpack into a scratch folder, unpacks it
# with dpkg -x and checks its name, control fields, files, and that tarnway from it runs.
set -uo pipefail
build=$1 version=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rz-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fails=0
check() { # description command...
    local what=$1
    shift
    if "$@"; then echo "ok:   $what"; else echo "FAIL: $what"; fails=1; fi
}

arch=$(dpkg --print-architecture)
deb="$scratch/out/brenlo-tarnway_${version}_${arch}.deb"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack -G DEB"
    exit 1
fi
check "package file $(basename "$deb")" test -f "$deb"
[[ -f $deb ]] || { ls "$scratch/out"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
check "Package: brenlo-tarnway" test "$(field Package)" = brenlo-tarnway
check "Version: $version" test "$(field Version)" = "$version"
check "Architecture: $arch" test "$(field Architecture)" = "$arch"
depends=$(field Depends)
echo "      Depends: $depends"
# Computed from the binaries' libraries, not written by hand.
for lib in libqt6core6 libqt6widgets6 libssl3 libc6; do
    check "Depends names $lib" grep -q "\\b$lib" <<<"$depends"
done

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/RURazuvir usr/bin/tarnway; do
    check "$f is an executable" test -x "$root/$f"
done
desktop="$root/usr/share/applications/brenlo-tarnway.desktop"
check "desktop entry" test -f "$desktop"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
icon_name=$(sed -n 's/^Icon=//p' "$desktop")
check "desktop entry starts a program of the package ($exec_name)" test -x "$root/usr/bin/$exec_name"
for size in 16 24 32 48 64 96 128 256 512 1024; do
    check "icon ${size}x$size" test -s "$root/usr/share/icons/hicolor/${size}x$size/apps/$icon_name.png"
done
unexpected=$(cd "$root" && find . -type f | grep -v -e '^./usr/bin/' -e '^./usr/share/applications/' \
    -e '^./usr/share/icons/hicolor/' || true)
check "nothing else in the package${unexpected:+: $unexpected}" test -z "$unexpected"

out=$("$root/usr/bin/tarnway" --version 2>&1)
rc=$?
check "tarnway --version from the package runs (exit $rc: $out)" test "$rc" -eq 0
check "it reports version $version" test "$out" = "tarnway $version"
exit "$fails"
