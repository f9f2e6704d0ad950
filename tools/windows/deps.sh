#!/usr/bin/env bash
# Installs the Windows cross toolchain and Wine, and builds the libraries the Windows
# build needs that Debian ships no mingw build of: OpenSSL (static) from Debian's source
# package and GoogleTest from /usr/src/googletest. They go to a cache folder outside the
# clone, reused when present and rebuilt when missing:
#   ${RZ_WIN_CACHE:-$HOME/.cache/rz-mingw}/{openssl,googletest}
# Prints nothing but progress; exits non-zero on failure.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
CACHE=${RZ_WIN_CACHE:-$HOME/.cache/rz-mingw}
JOBS=${JOBS:-$(nproc)}
mkdir -p "$CACHE"

step() { echo "[windows deps] $*"; }

PACKAGES=(g++-mingw-w64-x86-64-posix wine64 wine googletest dpkg-dev cmake ninja-build perl make)
bash "$(dirname "$0")/../apt-install.sh" "${PACKAGES[@]}"

# --- OpenSSL -------------------------------------------------------------------------
# The library reads no configuration file on its own (no-autoload-config) and loads no
# module (no-dso: no provider or engine from a DLL, wherever a configuration or a program
# might point). The folders compiled into it (OPENSSLDIR, also where a program that asks
# would look for openssl.cnf, and the engines' and modules' folders, which then load
# nothing) are ones that only administrators can create on Windows: a build-machine path
# such as /root/... would resolve on the current drive, where any user may create folders.
# OpenSSL's build takes a directory without a leading slash as relative to its prefix
# ("C:/..." included), so the three are given to make, which writes them into the code
# as they stand. The Windows suites check the built programs' strings for them.
# Changing these options must change OSSL_CONFIG_ID, so that a cached build made with
# other options is rebuilt (once).
OSSL_DIR_WIN='C:/Program Files/Common Files/brenlo Tarnway/SSL'
OSSL_OPTIONS=(mingw64 no-shared no-tests no-autoload-config no-engine no-dso)
OSSL_DIRS=("OPENSSLDIR=$OSSL_DIR_WIN" "ENGINESDIR=$OSSL_DIR_WIN/engines"
           "MODULESDIR=$OSSL_DIR_WIN/modules")
OSSL_CONFIG_ID="noautoload-noengine-nodso-dirs-programfiles-2"
OSSL=$CACHE/openssl
if [[ ! -f $OSSL/.complete || $(cat "$OSSL/.complete") != "$OSSL_CONFIG_ID" ]]; then
    step "building OpenSSL for mingw into $OSSL"
    work=$(mktemp -d "$CACHE/openssl-build.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # The source package comes through apt with a deb-src list of its own, read with
    # private index folders: the system's sources and indexes stay as they are.
    mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts"
    uris=()
    while read -r uri; do uris+=("$uri"); done < <(
        grep -h '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | awk '{print $2}' | sort -u)
    if ((${#uris[@]} == 0)); then uris=(http://deb.debian.org/debian http://deb.debian.org/debian-security); fi
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    : > "$work/apt/sources.list"
    for uri in "${uris[@]}"; do
        case $uri in
            *security*) echo "deb-src $uri $codename-security main" >> "$work/apt/sources.list" ;;
            *) echo "deb-src $uri $codename main" >> "$work/apt/sources.list" ;;
        esac
    done
    OPTS=(-q -o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts="$work/apt/parts"
          -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache" -o Debug::NoLocking=1
          -o APT::Sandbox::User=root)
    apt-get "${OPTS[@]}" update >/dev/null
    (
        cd "$work"
        # The security suite's files may be gone from the mirror (404): then the main
        # suite's version.
        if ! apt-get "${OPTS[@]}" source --download-only openssl >/dev/null 2>&1; then
            rm -f openssl_*
            ver=$(apt-cache "${OPTS[@]}" showsrc openssl | awk '/^Version:/{print $2}' | sort -V | head -1)
            step "newest OpenSSL source not available, using $ver"
            apt-get "${OPTS[@]}" source --download-only "openssl=$ver" >/dev/null
        fi
        dsc=$(ls openssl_*.dsc | head -1)
        dpkg-source --no-check -x "$dsc" src >/dev/null
    )
    (
        cd "$work/src"
        ./Configure "${OSSL_OPTIONS[@]}" --cross-compile-prefix=x86_64-w64-mingw32- \
            --prefix="$OSSL" --libdir=lib >/dev/null
        nice -n 5 make "${OSSL_DIRS[@]}" build_libs -j"$JOBS" >"$work/make.log" 2>&1 || { tail -40 "$work/make.log"; exit 1; }
    )
    rm -rf "$OSSL"
    mkdir -p "$OSSL/lib" "$OSSL/include"
    cp -r "$work/src/include/openssl" "$OSSL/include/"
    cp "$work/src/libssl.a" "$work/src/libcrypto.a" "$OSSL/lib/"
    echo "$OSSL_CONFIG_ID" > "$OSSL/.complete"
    rm -rf "$work"
    trap - EXIT
fi

# --- GoogleTest ----------------------------------------------------------------------
GT=$CACHE/googletest
if [[ ! -f $GT/.complete ]]; then
    step "building GoogleTest for mingw into $GT"
    work=$(mktemp -d "$CACHE/googletest-build.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$HERE/../../cmake/mingw-w64.cmake" \
        -DCMAKE_INSTALL_PREFIX="$GT" -Dgtest_disable_pthreads=OFF >/dev/null
    nice -n 5 cmake --build "$work" -j"$JOBS" >/dev/null
    rm -rf "$GT"
    cmake --install "$work" >/dev/null
    touch "$GT/.complete"
    rm -rf "$work"
    trap - EXIT
fi
step "ready: $OSSL $GT"
