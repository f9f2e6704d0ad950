#!/usr/bin/env bash
# check-deb.sh BUILD_DIR VERSION: makes the .deb with cpack into a scratch folder, unpacks it
# with dpkg -x and checks its name, control fields, files, its documentation, and that
# tarnway from it runs.
set -uo pipefail
build=$1 version=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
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

# The Description: the summary line, then the text as continuation lines. A list that CMake
# joined would leave its ";" in the text.
description=$(field Description)
echo "      Description: $description"
check "Description has no stray \";\"" test "${description//;/}" = "$description"
check "Description's summary line" test "$(head -n1 <<<"$description")" = \
    "Relay client for KNX and web links to remote devices"
check "Description's text names both programs" grep -q "RURazuvir.*tarnway" <<<"$description"
check "Description's text lines are continuation lines" \
    test -z "$(tail -n +2 <<<"$description" | grep -v '^ ')"
# Where the links listen today: an address per device, not 127.0.0.1 alone.
check "Description names the per-device addresses" grep -q "127\.0\.0\.2" <<<"$description"
check "Description names no fixed 127.0.0.1:3671" test -z "$(grep -F "127.0.0.1:3671" <<<"$description")"
check "Description names --log-file" grep -q -- "--log-file" <<<"$description"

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
# The user's guide, where the Description says it is and the window's tooltip for a port that
# needs permission sends the user: the README's section of the name the tooltip quotes.
docdir="$root/usr/share/doc/brenlo-tarnway"
guide="$docdir/README.md"
check "user's guide /usr/share/doc/brenlo-tarnway/README.md" test -s "$guide"
check "the Description names the guide's path" grep -q "/usr/share/doc/brenlo-tarnway/README.md" \
    <<<"$description"
hint_section=$(sed -n 's/^ *"See \\"\([^\\]*\)\\" in .*README.*",$/\1/p' "$source_dir/app/LangText.cpp" | head -n1)
check "the tooltip's hint names a README section (\"$hint_section\")" test -n "$hint_section"
for heading in "$hint_section" "Settings" "Trusting a local certificate authority" \
    "The command-line program \`tarnway\`" "When the network fails" "Diagnostics"; do
    check "the guide has \"## $heading\"" grep -qxF "## $heading" "$guide"
done
# Only the user's part: how to build, test or measure the program is no help to them, and
# the pictures the README shows are not in the package.
check "the guide leaves out the developer's sections" \
    test -z "$(grep -x -e '## Benchmarks' -e '## Layout' -e '## The two commands' "$guide")"
check "the guide refers to no picture of the source tree" test -z "$(grep -F '](docs/' "$guide")"
# Every section the guide sends its reader to ("see \"Settings\"") is in the guide.
missing=""
while IFS= read -r ref; do
    grep -qxE "#{2,3} $(sed 's/[][\.*^$()+?{}|`]/\\&/g' <<<"$ref")" "$guide" || missing+=" \"$ref\""
done < <(tr '\n' ' ' <"$guide" | grep -oiE 'see +"[^"]+"' | sed -E 's/^[Ss]ee +"(.*)"$/\1/' | sort -u)
check "every section the guide points to is in it${missing:+ (missing:$missing)}" test -z "$missing"
# Nothing that exists only in a source tree the user does not have.
check "the guide names no demo folder" test -z "$(grep -F 'build/demo-state' "$guide")"

unexpected=$(cd "$root" && find . -type f | grep -v -e '^./usr/bin/' -e '^./usr/share/applications/' \
    -e '^./usr/share/icons/hicolor/' -e '^./usr/share/doc/brenlo-tarnway/' || true)
check "nothing else in the package${unexpected:+: $unexpected}" test -z "$unexpected"

out=$("$root/usr/bin/tarnway" --version 2>&1)
rc=$?
check "tarnway --version from the package runs (exit $rc: $out)" test "$rc" -eq 0
check "it reports version $version" test "$out" = "tarnway $version"
exit "$fails"
