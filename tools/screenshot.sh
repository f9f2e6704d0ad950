#!/usr/bin/env bash
# Retakes the README's picture docs/screenshot.png: the window demo (tools/run-demo.sh) on a
# virtual display (Xvfb), logged in to the demo account as a user does (xdotool types the
# user name and password), the first device's KNX and WWW links opened by clicks on their
# images, then the window at its default size.
#
#   bash tools/screenshot.sh [OUT.png]       (default docs/screenshot.png)
#
# As root it runs in a network namespace of its own, so the links' ports 3671 and 443 are
# free whatever else runs on this computer; otherwise those ports must be free (and 443
# bindable, see the README's "Ports below 1024 on Linux"). Logs: build/screenshot/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=$(realpath -m "${1:-docs/screenshot.png}")

if [[ -z ${RZ_SHOT_NETNS:-} ]]; then
    # Before a namespace without a way out: apt-get needs the network.
    bash tools/install-deps.sh --demo >/dev/null
    bash tools/apt-install.sh xvfb xdotool x11-apps python3-numpy python3-pil iproute2 >/dev/null
fi
if [[ $(id -u) -eq 0 && -z ${RZ_SHOT_NETNS:-} ]] && command -v unshare >/dev/null 2>&1; then
    exec env RZ_SHOT_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$out"
fi

work="$root/build/screenshot"
mkdir -p "$work"
SCREEN=(/usr/bin/python3 "$root/tools/windows/screen.py")
IMAGES="$root/resources/images"

pids=()
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[$i]}" 2>/dev/null || true
        wait "${pids[$i]}" 2>/dev/null || true
    done
}
trap cleanup EXIT
fail() {
    echo "screenshot.sh: $*" >&2
    exit 1
}
wait_for() { # seconds command...: until the command succeeds
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.3
    done
}

# A display number nobody uses; Xvfb tells it through -displayfd.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u "$fd" display || fail "Xvfb did not start ($work/xvfb.log)"
exec {fd}<&-
export DISPLAY=":$display"

bash tools/run-demo.sh >"$work/demo.log" 2>&1 </dev/null &
pids+=($!)

window=""
find_window() { window=$(xdotool search --onlyvisible --name '^brenlo Tarnway' 2>/dev/null | head -1); [[ -n $window ]]; }
# The demo installs and builds first.
wait_for 1800 find_window || fail "no window (see $work/demo.log)"
sleep 1

# As a user logs in: the user name field has the focus; Enter moves on to the password,
# Enter there presses Connect. A click on the panel's empty corner activates the window
# (there is no window manager) without moving the focus away from the user name field.
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool mousemove --window "$window" 10 10 click 1
sleep 0.5
xdotool type --delay 60 demo
xdotool key Return
xdotool type --delay 60 tarnway-demo
xdotool key Return

shot="$work/screen.png"
rows_ok() { # the online devices' grey KNX images
    "${SCREEN[@]}" shot "$shot"
    "${SCREEN[@]}" find "$shot" "$IMAGES/knx_grijs.png" 50 >"$work/knx.txt" || return 1
    [[ $(wc -l <"$work/knx.txt") -ge 2 ]]
}
wait_for 30 rows_ok || fail "no device rows after logging in (see $shot)"
"${SCREEN[@]}" find "$shot" "$IMAGES/www_grijs.png" 50 >"$work/www.txt" || fail "no WWW image"
read -r knx_x knx_y _ < <(head -1 "$work/knx.txt")
read -r www_x www_y _ < <(head -1 "$work/www.txt")

coloured() { # X Y: the image there shows an open link
    "${SCREEN[@]}" shot "$shot"
    [[ $("${SCREEN[@]}" colour "$shot" "$1" "$2" 40) == colour ]]
}
xdotool mousemove "$knx_x" "$knx_y" click 1
wait_for 20 coloured "$knx_x" "$knx_y" || fail "the KNX link did not open (see $shot)"
xdotool mousemove "$www_x" "$www_y" click 1
wait_for 20 coloured "$www_x" "$www_y" || fail "the WWW link did not open (see $shot)"
# The pointer away from the images, so no tooltip or hover shows in the picture.
xdotool mousemove 1000 750
sleep 2

"${SCREEN[@]}" shot "$out" "$window"
echo "$out: $(/usr/bin/python3 -c 'import sys; from PIL import Image; print("%dx%d" % Image.open(sys.argv[1]).size)' "$out")"

# The program ends on SIGTERM; the demo then stops the stand-in.
prog_pid=$(xdotool getwindowpid "$window" 2>/dev/null || true)
[[ -n $prog_pid ]] && kill -TERM "$prog_pid" 2>/dev/null || true
