#!/usr/bin/env bash
# Makes the Debian package <build folder>/brenlo-tarnway_<version>_<arch>.deb from the
# program and the command-line tool, building only those two.
#
# The build folder: BUILD_DIR when set; else build/ when it holds an optimised build of the
# whole program (Release or RelWithDebInfo, no sanitizer: what the demo and the tests
# build), which is then reused as it is; else build-deb/, made for the package (no tests,
# no benchmarks).
# Install the package with: sudo apt-get install ./<build folder>/brenlo-tarnway_*.deb
# (in a root shell, where there may be no sudo: apt-get install ./<build folder>/...).
#
# Environment: BUILD_DIR, JOBS (default: number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cache_value() { # build-folder name: the value in its CMakeCache.txt, empty when not set
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null | head -n1
}
reusable() { # build-folder: an optimised build of the whole program, for this source tree
    [[ -f $1/CMakeCache.txt && -f $1/build.ninja ]] || return 1
    [[ $(cache_value "$1" CMAKE_HOME_DIRECTORY) == "$root" ]] || return 1
    [[ $(cache_value "$1" CMAKE_BUILD_TYPE) == @(Release|RelWithDebInfo) ]] || return 1
    [[ $(cache_value "$1" RZ_GUI) != OFF && -z $(cache_value "$1" RZ_SANITIZE) ]]
}

bash tools/install-deps.sh --build
if [[ -n ${BUILD_DIR:-} ]]; then
    build=$BUILD_DIR
elif reusable "$root/build"; then
    build=$root/build
    echo "Reusing the build in $build"
else
    build=$root/build-deb
fi
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
        -DRZ_BENCH=OFF >/dev/null
fi
# Packing builds nothing itself (the install rules do not depend on "all"): the two
# programs are all the package holds.
cmake --build "$build" --target RURazuvir tarnway -j "${JOBS:-$(nproc)}"
rm -f "$build"/brenlo-tarnway_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/brenlo-tarnway_*.deb)
echo "$deb"
echo "Install it with:  sudo apt-get install $deb"
echo "   (as root:      apt-get install $deb)"
