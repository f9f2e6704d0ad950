#!/usr/bin/env bash
# Builds RURazuvir.exe for 64-bit Windows from this Linux machine and packages it:
#   build-win-app/brenlo-tarnway-<version>-win64.zip        unzip anywhere, run RURazuvir.exe
#   build-win-app/brenlo-tarnway-<version>-win64-setup.exe  per-user installer (no admin rights)
# First builds what the cross-build needs and Debian does not ship for mingw (OpenSSL,
# GoogleTest: tools/windows/deps.sh; Qt: tools/windows/build-qt.sh, about 30 minutes the first
# time), all cached in ${RZ_WIN_CACHE:-$HOME/.cache/rz-mingw} and reused afterwards.
#   RZ_WIN_APP_BUILD  the build folder (default build-win-app)
#   RZ_SIGN_CERT ...  sign RURazuvir.exe, its DLLs, the installer and the uninstaller with
#                     this certificate, or with a key on a token (RZ_SIGN_PKCS11_MODULE; see
#                     tools/windows/sign.sh)
#   RZ_TEST_BUILD=1   without a certificate: an unsigned build for tests; without either the
#                     build stops (tools/windows/release-check.sh checks the result)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
CACHE=${RZ_WIN_CACHE:-$HOME/.cache/rz-mingw}
BUILD=$(realpath -m "${RZ_WIN_APP_BUILD:-build-win-app}")
MINGW=x86_64-w64-mingw32

t0=$SECONDS
timings=()
lap() { timings+=("$1 $((SECONDS - t0)) s"); t0=$SECONDS; }
trap 'echo "[windows package] step times: ${timings[*]}"' EXIT
step() { echo "[windows package] $*"; }

PACKAGES=(zip nsis nlohmann-json3-dev ccache osslsigncode binutils-mingw-w64-x86-64)
bash tools/apt-install.sh "${PACKAGES[@]}"
source tools/windows/signing.sh
# An unsigned build is for tests alone, and says so: stop before the long build.
if ! signing_configured && [[ ${RZ_TEST_BUILD:-0} != 1 ]]; then
    echo "[windows package] no signing certificate (RZ_SIGN_CERT or RZ_SIGN_PKCS11_MODULE):" \
        "a release must be signed; RZ_TEST_BUILD=1 builds an unsigned test build" >&2
    exit 1
fi

bash tools/windows/deps.sh
lap deps
bash tools/windows/build-qt.sh
lap qt

# nlohmann-json is headers only; a copy of Debian's headers and CMake files under the cache
# lets the cross-build find it without searching the host's /usr (whose C library headers
# must never reach the mingw compiler).
JSON=$CACHE/nlohmann_json
if [[ ! -f $JSON/.complete || /usr/include/nlohmann/json.hpp -nt $JSON/.complete ]]; then
    rm -rf "$JSON"
    mkdir -p "$JSON/include" "$JSON/share/cmake"
    cp -r /usr/include/nlohmann "$JSON/include/"
    cp -r /usr/share/cmake/nlohmann_json "$JSON/share/cmake/"
    touch "$JSON/.complete"
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The program shares the C++ runtime DLLs with Qt (one libstdc++ and one winpthread in the
# process), so the toolchain's fully static link is turned off here; OpenSSL stays static.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_FIND_ROOT_PATH="$CACHE/openssl;$CACHE/qt6;$JSON" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_EXE_LINKER_FLAGS="" -DOPENSSL_USE_STATIC_LIBS=TRUE \
    -DRZ_GUI=ON -DBUILD_TESTING=OFF -DRZ_BENCH=OFF "${launcher[@]}" >/dev/null
lap configure
cmake --build "$BUILD" -j "$JOBS" --target RURazuvir
lap build

VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
NAME=brenlo-tarnway-$VERSION-win64
STAGE=$BUILD/package/$NAME
rm -rf "$BUILD/package"
mkdir -p "$STAGE"

QT=$CACHE/qt6
GCC_DIR=$(dirname "$("$MINGW-g++-posix" -print-libgcc-file-name)")
# Where the DLLs a module imports come from; Windows' own DLLs are not in these folders.
DLL_DIRS=("$QT/bin" "$GCC_DIR" "/usr/$MINGW/lib" "/usr/$MINGW/bin")

cp "$BUILD/app/RURazuvir.exe" "$STAGE/"
# Plugins: the Windows platform, GIF (the rows' animations; PNG is built into Qt6Gui) and the
# native widget style.
for plugin in platforms/qwindows.dll imageformats/qgif.dll styles/qwindowsvistastyle.dll; do
    mkdir -p "$STAGE/$(dirname "$plugin")"
    cp "$QT/plugins/$plugin" "$STAGE/$plugin"
done
# Plugins and DLLs load from beside the program, wherever it was unpacked.
printf '[Paths]\nPrefix = .\nPlugins = .\n' > "$STAGE/qt.conf"

# Every DLL the program and its plugins import, transitively, that is not part of Windows.
find_dll() {
    local d
    for d in "${DLL_DIRS[@]}"; do
        if [[ -f $d/$1 ]]; then echo "$d/$1"; return 0; fi
    done
    return 1
}
declare -A seen=()
queue=("$STAGE/RURazuvir.exe")
while read -r f; do queue+=("$f"); done < <(find "$STAGE" -name '*.dll')
while ((${#queue[@]})); do
    mod=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
        key=${dll,,}
        [[ -n ${seen[$key]:-} ]] && continue
        seen[$key]=1
        if src=$(find_dll "$dll"); then
            cp "$src" "$STAGE/$dll"
            queue+=("$STAGE/$dll")
        fi
    done < <("$MINGW-objdump" -p "$mod" | sed -n 's/^\s*DLL Name: //p')
done
find "$STAGE" \( -name '*.exe' -o -name '*.dll' \) -exec "$MINGW-strip" --strip-unneeded {} +
# The installer's check of the folder it installs into (tools/windows/folder-check.c),
# carried inside the setup program.
FOLDERCHECK=$BUILD/folder-check.exe
"$MINGW-gcc" -O2 -municode -Wall -o "$FOLDERCHECK" tools/windows/folder-check.c -ladvapi32
"$MINGW-strip" --strip-unneeded "$FOLDERCHECK"
sign=()
if signing_configured; then
    # Signed after stripping (which would cut the signature off), before packing.
    find "$STAGE" \( -name '*.exe' -o -name '*.dll' \) -exec bash "$ROOT/tools/windows/sign.sh" {} +
    bash "$ROOT/tools/windows/sign.sh" "$FOLDERCHECK"
    sign=(-DSIGN="bash $ROOT/tools/windows/sign.sh")
    step "signed with ${RZ_SIGN_CERT:-$RZ_SIGN_PKCS11_MODULE}"
fi
# The list of the installation's files: what the uninstaller and a later upgrade remove.
write_file_list "$STAGE"
step "staged: $(cd "$STAGE" && find . -type f | sort | tr '\n' ' ')"

ZIP=$BUILD/$NAME.zip
rm -f "$ZIP"
(cd "$BUILD/package" && zip -qr9 -X "$ZIP" "$NAME")
lap zip

SETUP=$BUILD/$NAME-setup.exe
makensis -V2 -DVERSION="$VERSION" -DSTAGE="$STAGE" -DOUTFILE="$SETUP" "${sign[@]}" \
    -DICON="$ROOT/resources/icons/RURazuvir.ico" -DFOLDERCHECK="$FOLDERCHECK" tools/windows/installer.nsi
lap installer

# What OpenSSL compiled into the program: its folders, and no path of this machine.
bash tools/windows/check-strings.sh "$STAGE/RURazuvir.exe"
# A release is signed; only a build declared a test build (RZ_TEST_BUILD=1) may be not.
bash tools/windows/release-check.sh "$ZIP" "$SETUP"

step "$(du -h "$ZIP" | cut -f1)  $ZIP"
step "$(du -h "$SETUP" | cut -f1)  $SETUP"
