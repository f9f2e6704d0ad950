#!/usr/bin/env bash
# The demo in one command: installs what is needed, builds, starts the service stand-in
# (local cloud API, relay server and simulated devices on 127.0.0.1) and RURazuvir pointed
# at it with a settings folder of its own, prints the demo account, and stops the stand-in
# when the window closes.
#
#   bash tools/run-demo.sh              a real window (needs a display)
#   bash tools/run-demo.sh --headless   under a virtual display (xvfb-run)
#
# Environment: BUILD_DIR (default build), JOBS (default: number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

headless=0
for arg in "$@"; do
    case $arg in
        --headless) headless=1 ;;
        -h | --help)
            sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "run-demo.sh: unknown option $arg (try --help)" >&2
            exit 2
            ;;
    esac
done

bash tools/install-deps.sh

build=${BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target RURazuvir tarnway-standin -j "${JOBS:-$(nproc)}"

prog=$(find "$build" -type f -name RURazuvir -perm -u+x -print -quit)
standin=$(find "$build" -type f -name tarnway-standin -perm -u+x -print -quit)
if [[ -z $prog || -z $standin ]]; then
    echo "run-demo.sh: the build produced no RURazuvir or tarnway-standin" >&2
    exit 1
fi

# Certificates on first use; the demo's own settings folder (the user's stay untouched).
state="$build/demo-state"
bash tools/standin/make-certs.sh "$state/certs"
config="$state/config"
mkdir -p "$config"

fifo=$(mktemp -u "${TMPDIR:-/tmp}/tarnway-demo.XXXXXX")
mkfifo "$fifo"
"$standin" --data tools/standin/demo-devices.json \
    --cert "$state/certs/localhost.pem" --key "$state/certs/localhost.key" \
    --state-file "$state/ports.json" >"$fifo" 2>"$state/standin.log" &
standin_pid=$!
exec 3<"$fifo"
rm -f "$fifo"
cleanup() {
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

line=""
if ! read -r -t 10 -u 3 line || [[ $line != STANDIN* ]]; then
    echo "run-demo.sh: the stand-in did not start; see $state/standin.log" >&2
    exit 1
fi
api_port=$(sed -E 's/.*"api":([0-9]+).*/\1/' <<<"$line")

# The program reads "apihost" from "<XDG_CONFIG_HOME>/brenlo Tarnway.conf" (top-level INI
# values); other values the demo folder holds (say "language") are kept.
conf="$config/brenlo Tarnway.conf"
if [[ -f $conf ]] && grep -q '^apihost=' "$conf"; then
    sed -i "s/^apihost=.*/apihost=localhost:$api_port/" "$conf"
elif [[ -f $conf ]] && grep -q '^\[General\]' "$conf"; then
    sed -i "/^\[General\]/a apihost=localhost:$api_port" "$conf"
else
    { echo "[General]"; echo "apihost=localhost:$api_port"; [[ -f $conf ]] && cat "$conf"; } >"$conf.new"
    mv "$conf.new" "$conf"
fi

low_ports_ok() {
    [[ $(id -u) -eq 0 ]] && return 0
    local start
    start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
    ((start <= 443)) && return 0
    getcap "$prog" 2>/dev/null | grep -q cap_net_bind_service
}

cat <<EOF_INFO

  brenlo Tarnway demo
  -------------------
  Cloud API stand-in:  https://localhost:$api_port   (log: $state/standin.log)
  Log in with          user name: demo
                       password:  tarnway-demo

  KNX link:  open it on an online device, then point a KNXnet/IP tunnelling tool at
             127.0.0.1:3671 (UDP, NAT mode), e.g.
               knxd -e 0.0.1 -E 0.0.2:8 -u /tmp/knx.sock -b iptn:127.0.0.1:3671
               knxtool groupswrite local:/tmp/knx.sock 1/1/1 1
               knxtool groupreadresponse local:/tmp/knx.sock 1/1/1
  WWW link:  open it, then browse https://127.0.0.1/ (certificate by the demo CA
             $state/certs/ca.pem)
EOF_INFO
if ! low_ports_ok; then
    cat <<EOF_WARN

  Note: binding 127.0.0.1:443 needs a privilege on Linux, which this run lacks. The KNX
  link (port 3671) works; the WWW link's listener cannot bind, so that link stays in its
  opening animation. To allow it (until reboot):
      sudo sysctl net.ipv4.ip_unprivileged_port_start=443
  (setcap cap_net_bind_service=+ep on the program also works, but a program with file
  capabilities runs in secure mode, where OpenSSL ignores SSL_CERT_FILE: the demo CA
  would then have to be trusted system-wide.)
EOF_WARN
fi
echo

export XDG_CONFIG_HOME="$config"
export SSL_CERT_FILE="$state/certs/ca.pem"
status=0
if ((headless)); then
    xvfb-run -a -s "-screen 0 1024x768x24" "$prog" || status=$?
else
    if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
        echo "run-demo.sh: no display; run with --headless for a virtual one" >&2
        exit 1
    fi
    "$prog" || status=$?
fi
exit "$status"
