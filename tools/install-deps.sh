#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: apt-get runs only when
# something is missing.
#
#   bash tools/install-deps.sh           everything: the build, the demo, the package and
#                                        every test and benchmark (tools/test.sh)
#   bash tools/install-deps.sh --demo    the build and the demo only (tools/run-demo.sh)
#   bash tools/install-deps.sh --build   the build and the Debian package only
#                                        (tools/package-deb.sh)
#
# A daemon that comes with a package this run installs (Apache, HAProxy, Squid, knxd) is disabled
# and stopped at once: the tests and the demo start their own on loopback, and nothing of
# them may stay behind listening on this computer. Daemons of packages that were installed
# before are left as they were (with a note when one starts at boot).
set -euo pipefail

# Configuring the build folder (tests included: BUILD_TESTING is on by default) and making
# the .deb (dpkg-shlibdeps is in dpkg-dev, cpack asks `file` which files are programs).
BUILD=(
    build-essential cmake ninja-build pkg-config
    libssl-dev openssl ca-certificates
    nlohmann-json3-dev libgtest-dev libgmock-dev
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
    # The window's accessibility test switches Qt's accessibility on, as Qt's own tests do.
    qt6-base-private-dev
    libcpp-httplib-dev
    dpkg-dev file
)
# What the demo runs besides the build: the headless proof (knxd/knxtool, curl, python3 for
# the stand-in's JSON, ps, getcap) and a font for the window.
DEMO=(
    python3 knxd knxd-tools curl procps libcap2-bin
    fonts-dejavu-core
)
# What the tests and the benchmarks add.
TESTS=(
    python3-pil
    apache2 socat haproxy squid
    xvfb xauth iproute2 util-linux nftables
)

case ${1:-} in
    "") PACKAGES=("${BUILD[@]}" "${DEMO[@]}" "${TESTS[@]}") ;;
    --demo) PACKAGES=("${BUILD[@]}" "${DEMO[@]}") ;;
    --build) PACKAGES=("${BUILD[@]}") ;;
    *)
        echo "install-deps.sh: unknown option $1 (--demo or --build, or none for everything)" >&2
        exit 2
        ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# package: its daemons (systemd units; the first one's name is also its init script's)
declare -A DAEMONS=(
    [apache2]="apache2.service apache-htcacheclean.service"
    [haproxy]="haproxy.service"
    [squid]="squid.service"
    [knxd]="knxd.service knxd.socket"
)
# Pid files the packages' init scripts write, for a daemon started without systemd.
declare -A PIDFILES=(
    [apache2.service]=/run/apache2/apache2.pid
    [haproxy.service]=/run/haproxy.pid
    [squid.service]=/run/squid.pid
    [knxd.service]=/run/knxd.pid
)
fresh=() earlier=()
for p in "${PACKAGES[@]}"; do
    [[ -n ${DAEMONS[$p]:-} ]] || continue
    if installed "$p"; then earlier+=("$p"); else fresh+=("$p"); fi
done

bash "$(dirname "$0")/apt-install.sh" "${PACKAGES[@]}"

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

quiet_daemon() { # unit: disabled at boot and stopped if it runs, with or without systemd
    local unit=$1 name=${1%.*} pidfile pid
    if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null 2>&1; then
        $SUDO systemctl disable --now "$unit" >/dev/null 2>&1 || true
        return 0
    fi
    # No systemd running (a container, another init): disable the unit's links anyway,
    # then the SysV links, then stop what the init script started.
    if command -v systemctl >/dev/null 2>&1; then
        $SUDO systemctl disable "$unit" >/dev/null 2>&1 || true
    fi
    [[ $unit == *.socket ]] && return 0
    if [[ -x /etc/init.d/$name ]]; then
        if command -v update-rc.d >/dev/null 2>&1; then
            $SUDO update-rc.d "$name" disable >/dev/null 2>&1 || true
        fi
        # service(8), unlike invoke-rc.d, does not ask policy-rc.d, which may forbid it.
        if $SUDO service "$name" status >/dev/null 2>&1; then
            $SUDO service "$name" stop >/dev/null 2>&1 || true
        fi
    fi
    pidfile=${PIDFILES[$unit]:-}
    if [[ -n $pidfile && -f $pidfile ]]; then
        read -r pid <"$pidfile" || pid=""
        # Only the daemon itself: a stale pid file may name an unrelated process by now.
        if [[ $pid =~ ^[0-9]+$ ]] && [[ $(ps -o comm= -p "$pid" 2>/dev/null) == "$name"* ]]; then
            $SUDO kill -TERM "$pid" 2>/dev/null || true
        fi
    fi
}

for p in "${fresh[@]}"; do
    if installed "$p"; then
        for unit in ${DAEMONS[$p]}; do quiet_daemon "$unit"; done
    fi
done
# Someone may run a daemon that was here before on purpose (a web server): say so, once a
# run, rather than switch it off.
if command -v systemctl >/dev/null 2>&1; then
    for p in "${earlier[@]}"; do
        for unit in ${DAEMONS[$p]}; do
            if [[ $(systemctl is-enabled "$unit" 2>/dev/null) == enabled ]]; then
                echo "install-deps.sh: $unit (installed before) starts at boot; the tests and the" \
                    "demo do not need it: sudo systemctl disable --now $unit" >&2
            fi
        done
    done
fi
