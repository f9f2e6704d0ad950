#!/usr/bin/env bash
# The test command: installs what is needed, builds, and runs every test through ctest,
# then the relay tests under ThreadSanitizer and the byte-level tests under
# AddressSanitizer+UBSan, then the network layers' suites cross-built for Windows and run
# under Wine (tools/windows/test.sh). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step's time, printed at the end: the whole command must stay well inside CI's budget.
t0=$SECONDS
timings=()
lap() { timings+=("$1 $((SECONDS - t0)) s"); t0=$SECONDS; }
bash tools/install-deps.sh
lap deps

JOBS=${JOBS:-$(nproc)}
status=0
# A compiler cache where the machine has one, shared by clones at any path.
launcher=()
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR=$PWD
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
cmake --build build -j "$JOBS"
lap build
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600) || status=1
lap tests

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRZ_GUI=OFF -DRZ_SANITIZE=thread \
    "${launcher[@]}"
cmake --build build-tsan -j "$JOBS" --target rz_relay_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$JOBS" -L relay --timeout 600) || status=1
lap tsan

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRZ_GUI=OFF -DRZ_SANITIZE=address \
    "${launcher[@]}"
cmake --build build-asan -j "$JOBS" --target rz_bytes_tests
(cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest --output-on-failure -j "$JOBS" -L bytes --timeout 600) || status=1
lap asan

linux=$status
windows=0
bash tools/windows/test.sh || windows=1
lap windows

# RURazuvir.exe end to end under Wine, when Qt for mingw is in the cache already (building it
# takes about 30 minutes: tools/windows/build-qt.sh) and the Windows build of the network
# layers is there.
# RZ_WIN_E2E=0 leaves it out.
if [[ ${RZ_WIN_E2E:-1} == 1 && -f cmake/mingw-w64.cmake && -f tools/windows/deps.sh ]] &&
    bash tools/windows/build-qt.sh --check; then
    bash tools/windows/e2e.sh || windows=1
    lap windows-e2e
fi
echo "step times: ${timings[*]}"

echo "Linux suites: $([[ $linux == 0 ]] && echo passed || echo FAILED)"
echo "Windows suites (Wine): $([[ $windows == 0 ]] && echo passed || echo FAILED)"
exit $((linux || windows))
