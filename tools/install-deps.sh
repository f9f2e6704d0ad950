#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent:
# apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config
    libssl-dev openssl ca-certificates
    nlohmann-json3-dev libgtest-dev libgmock-dev
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
    libcpp-httplib-dev
    python3 python3-pil
    apache2 knxd knxd-tools socat haproxy curl
    xvfb xauth iproute2 util-linux libcap2-bin procps nftables
    dpkg-dev file
    fonts-dejavu-core
)

bash "$(dirname "$0")/apt-install.sh" "${PACKAGES[@]}"
# The knxd package enables its daemon; the tests start their own on loopback.
if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now knxd.service knxd.socket >/dev/null 2>&1 || true
    # Likewise HAProxy: the relay benchmark starts its own on loopback.
    systemctl disable --now haproxy.service >/dev/null 2>&1 || true
fi
