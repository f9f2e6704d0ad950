#!/usr/bin/env bash
# Builds the program and the command-line tool in a build folder of their own (no tests,
# no benchmarks) and makes the Debian package
#   <BUILD_DIR>/brenlo-tarnway_<version>_<arch>.deb
# Install it with: sudo apt-get install ./build-deb/brenlo-tarnway_*.deb
#
# Environment: BUILD_DIR (default build-deb), JOBS (default: number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-deps.sh
build=${BUILD_DIR:-$root/build-deb}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DRZ_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
(cd "$build" && cpack -G DEB)
ls "$build"/brenlo-tarnway_*.deb
