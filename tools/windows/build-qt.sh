#!/usr/bin/env bash
# Builds Qt 6 (Core, Gui, Widgets, Test; the windows and offscreen platform plugins; PNG and
# GIF) for 64-bit Windows with mingw-w64 from Debian's qt6-base source, using this machine's
# Qt tools (moc, rcc, uic) as the host tools. Debian has no mingw build of Qt.
#
# Result: ${RZ_WIN_CACHE:-$HOME/.cache/rz-mingw}/qt6 (a prefix for CMAKE_PREFIX_PATH).
# Built once: a stamp in the prefix, written only after a complete install, makes later runs
# return at once. An interrupted build resumes in its build folder in the cache.
#
#   tools/windows/build-qt.sh            build in the foreground (about 30 minutes on 2 cores)
#   RZ_JOBS=4 tools/windows/build-qt.sh  more parallel jobs (default 2)
#   tools/windows/build-qt.sh --check    exit 0 when the cached build is ready, 1 when not
#
# The log of the last build is ${cache}/qt6-build.log.
set -euo pipefail

CACHE=${RZ_WIN_CACHE:-$HOME/.cache/rz-mingw}
PREFIX=$CACHE/qt6
WORK=$CACHE/qt6-work
LOG=$CACHE/qt6-build.log
JOBS=${RZ_JOBS:-2}
QT_VERSION=6.4.2
# The host tools must be the same Qt version as the target libraries.
HOST_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake

# Changing what is configured below must change this, so that an old prefix is not reused.
CONFIG_ID="qt${QT_VERSION}-core-gui-widgets-test-windows-offscreen-png-gif-noopengl-notablet-2"
STAMP=$PREFIX/.rz-built

if [[ -f $STAMP && $(cat "$STAMP") == "$CONFIG_ID" ]]; then
    [[ ${1:-} == --check ]] || echo "Qt for mingw-w64 is ready: $PREFIX"
    exit 0
fi
[[ ${1:-} == --check ]] && exit 1

mkdir -p "$CACHE"
exec > >(tee -a "$LOG") 2>&1
echo "=== $(date -u '+%F %T') building Qt $QT_VERSION for mingw-w64 into $PREFIX"
start=$(date +%s)

# --- packages -------------------------------------------------------------------------------
PACKAGES=(
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    qt6-base-dev qt6-base-dev-tools
    cmake ninja-build perl xz-utils patch ca-certificates
)
bash "$(dirname "$0")/../apt-install.sh" "${PACKAGES[@]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
host_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
if [[ $host_version != "$QT_VERSION"* ]]; then
    echo "error: host Qt tools are $host_version, the target is $QT_VERSION" >&2
    exit 1
fi

# --- source ---------------------------------------------------------------------------------
SRC_DL=$CACHE/src
SRC=$WORK/qtbase-everywhere-src-$QT_VERSION
mkdir -p "$SRC_DL" "$WORK"
if ! ls "$SRC_DL"/qt6-base_"$QT_VERSION"*.orig.tar.xz >/dev/null 2>&1 \
   || ! ls "$SRC_DL"/qt6-base_"$QT_VERSION"*.debian.tar.xz >/dev/null 2>&1; then
    # A deb-src line for the main archive, only for as long as the download takes.
    list=/etc/apt/sources.list.d/rz-qt6-base-src.sources
    cleanup_list() { $SUDO rm -f "$list"; }
    trap cleanup_list EXIT
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm" \
        "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" \
        | $SUDO tee "$list" >/dev/null
    $SUDO apt-get update -qq
    (cd "$SRC_DL" && apt-get source --download-only "qt6-base=$(apt-cache showsrc qt6-base \
        | sed -n "s/^Version: \($QT_VERSION.*\)/\1/p" | sort -V | tail -1)")
    cleanup_list
    trap - EXIT
fi
if [[ ! -f $SRC/.rz-unpacked ]]; then
    rm -rf "$SRC" "$WORK/debian"
    tar -xJf "$(ls "$SRC_DL"/qt6-base_"$QT_VERSION"*.orig.tar.xz | tail -1)" -C "$WORK"
    tar -xJf "$(ls "$SRC_DL"/qt6-base_"$QT_VERSION"*.debian.tar.xz | tail -1)" -C "$WORK" debian/patches
    # Debian's upstream fixes (security and correctness) apply; its packaging-only patches
    # (system zstd, Debian paths, cross-building tools for Debian) stop at the marker.
    while read -r p; do
        [[ $p == "# Debian specific"* ]] && break
        [[ -z $p || $p == \#* ]] && continue
        echo "applying $p"
        patch -d "$SRC" -p1 --forward --quiet < "$WORK/debian/patches/$p"
    done < "$WORK/debian/patches/series"
    touch "$SRC/.rz-unpacked"
fi

# Qt 6.4's Gui builds its DirectWrite font database only along with Direct2D, which is off
# here, while the windows plugin asks for it whenever DirectWrite 3 is there: the plugin is
# made to ask under Gui's own condition (the GDI font database serves instead).
INTEGRATION=$SRC/src/plugins/platforms/windows/qwindowsintegration.cpp
if ! grep -q 'QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)' "$INTEGRATION"; then
    sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' "$INTEGRATION"
fi

# Debian's source leaves out src/3rdparty/wintab (its header is not free), which the windows
# plugin's Wintab tablet path needs; without tablet events a pen still acts as a mouse through
# the pointer messages of Windows, which is all this program needs.

# --- configure ------------------------------------------------------------------------------
BUILD=$WORK/build
TOOLCHAIN=$WORK/mingw-w64-toolchain.cmake
cat > "$TOOLCHAIN.new" <<'EOF'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cmp -s "$TOOLCHAIN.new" "$TOOLCHAIN" && rm "$TOOLCHAIN.new" || mv "$TOOLCHAIN.new" "$TOOLCHAIN"

if [[ ! -f $BUILD/build.ninja || $(cat "$BUILD/.rz-config" 2>/dev/null) != "$CONFIG_ID" ]]; then
    rm -rf "$BUILD"
    mkdir -p "$BUILD"
    (cd "$BUILD" && "$SRC/configure" \
        -prefix "$PREFIX" -release -shared -xplatform win32-g++ -qt-host-path /usr \
        -nomake tests -nomake examples \
        -no-opengl -no-feature-vulkan -no-direct2d -no-dbus -no-icu -no-zstd \
        -no-feature-sql -no-feature-network -no-feature-concurrent -no-feature-xml \
        -no-feature-printsupport -no-feature-androiddeployqt -no-feature-tabletevent \
        -qt-zlib -qt-libpng -no-libjpeg -gif -qt-freetype -qt-harfbuzz -qt-pcre \
        -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQT_HOST_PATH_CMAKE_DIR="$HOST_CMAKE_DIR")
    echo "$CONFIG_ID" > "$BUILD/.rz-config"
    echo "--- configured after $(( $(date +%s) - start )) s"
fi

# --- build and install ----------------------------------------------------------------------
cmake --build "$BUILD" --parallel "$JOBS"
echo "--- built after $(( $(date +%s) - start )) s"
rm -rf "$PREFIX"
cmake --install "$BUILD"
for dll in Qt6Core Qt6Gui Qt6Widgets; do
    [[ -f $PREFIX/bin/$dll.dll ]] || { echo "error: $dll.dll missing after install" >&2; exit 1; }
done
[[ -f $PREFIX/plugins/platforms/qwindows.dll ]] || { echo "error: qwindows.dll missing" >&2; exit 1; }
echo "$CONFIG_ID" > "$STAMP"
echo "=== Qt for mingw-w64 ready in $(( $(date +%s) - start )) s: $PREFIX"
