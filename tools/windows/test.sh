#!/usr/bin/env bash
# The Windows suites: cross-builds the network layers (platform, http, relay) and their
# portable tests with mingw-w64 and runs them through ctest under Wine, then checks the
# installer and the code signing (tools/windows/installer-test.sh). Exits non-zero when a
# test fails. Called by tools/test.sh; runs on its own as well.
#   RZ_WIN_CACHE  the libraries built for mingw (default ~/.cache/rz-mingw)
#   RZ_WIN_BUILD  the build folder (default build-win)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
CACHE=${RZ_WIN_CACHE:-$HOME/.cache/rz-mingw}
BUILD=${RZ_WIN_BUILD:-build-win}
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64

t0=$SECONDS
timings=()
lap() {  # name of the step that just ended
    timings+=("$1 $((SECONDS - t0)) s")
    t0=$SECONDS
}
report() {
    echo "[windows] step times: ${timings[*]}"
}

bash tools/windows/deps.sh
lap deps

# Wine's own prefix under the build folder, and its server started before the tests: the
# service processes the first Wine program would start inherit that test's output pipe
# and keep ctest waiting for it. The server alone (-p) is not enough; wineboot starts
# those services up front.
mkdir -p "$BUILD"
export WINEPREFIX=$ROOT/$BUILD/wineprefix
export WINEDEBUG=-all
stop_wine() { "$WINESERVER" -k >/dev/null 2>&1 || true; }
trap 'stop_wine; report' EXIT
# The server refuses a prefix folder that is not there yet and quits at once; wineboot would
# then start one that lingers 3 s after each program, holding the test's output pipe.
mkdir -p "$WINEPREFIX"
"$WINESERVER" -p >/dev/null 2>&1 </dev/null &
"$WINE" wineboot >/dev/null 2>&1 </dev/null
lap wine-start

launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_FIND_ROOT_PATH="$CACHE/openssl;$CACHE/googletest" \
    -DRZ_GUI=OFF -DRZ_BENCH=OFF "${launcher[@]}" >/dev/null
lap configure
cmake --build "$BUILD" -j "$JOBS"
lap build

status=0
# What OpenSSL compiled into the programs: its folders, and no path of this machine.
bash tools/windows/check-strings.sh "$BUILD/tests/platform/test_platform.exe" || status=1

# Under load a Wine process now and then dies as it starts, before the test's first line
# (seen once in some hundred runs: 0.07 s, no output). One more try tells that apart from a
# test that fails: a failing test fails again.
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 300 --repeat until-pass:2) || status=1
lap tests
# The installer and the signing, with a stand-in program (no Qt needed), in a Wine prefix
# of its own.
stop_wine
bash tools/windows/installer-test.sh || status=1
lap installer
exit $status
