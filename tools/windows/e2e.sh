#!/usr/bin/env bash
# End to end under Wine: RURazuvir.exe, installed by its own installer into a fresh Wine
# prefix, shown by Qt's windows plugin on a virtual display and driven like a user would,
# against the service stand-in (cloud API, relay server, simulated devices) on Linux.
#
#   1. builds the package (tools/windows/package.sh) and the Linux stand-in;
#   2. in a network namespace of its own (so 127.0.0.1:3671 and :443 are free and nobody
#      else's): starts the stand-in, Xvfb and a fresh Wine prefix; runs the installer
#      silently; writes "apihost" into the registry; trusts the stand-in's CA in the
#      user's ROOT store;
#   3. starts the installed RURazuvir.exe, types the demo account's user name and password,
#      checks the device rows on a screenshot, clicks the first row's KNX image;
#   4. knxd + knxtool on Linux through 127.0.0.1:3671: a group write reaches the simulated
#      device, a group read is answered;
#   5. clicks the WWW image of the same row and fetches the device page through
#      127.0.0.1:443 with curl;
#   6. a second site: clicks the next row's WWW image; that device's link listens on an
#      address of its own, 127.0.0.2:443, and each address serves its own device's page
#      (WWW only: Wine would bind a UDP socket asked for 127.0.0.2 to 0.0.0.0, so the
#      program refuses a second device's KNX listener under Wine, which is checked too:
#      with the first device's KNX link closed, nothing listens on 0.0.0.0:3671; see the
#      README);
#   7. closes the window, finds both ports free, uninstalls.
# Screenshots and logs: ${RZ_WIN_APP_BUILD:-build-win-app}/e2e/. Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
APP_BUILD=$(realpath -m "${RZ_WIN_APP_BUILD:-build-win-app}")
LINUX_BUILD=${BUILD_DIR:-build}
OUT=$APP_BUILD/e2e
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
SCREEN=(/usr/bin/python3 "$ROOT/tools/windows/screen.py")
IMAGES=$ROOT/resources/images

step() { echo "[windows e2e] $*"; }
fail() { echo "[windows e2e] FAILED: $*" >&2; exit 1; }

if [[ ${RZ_E2E_NETNS:-} != 1 ]]; then
    PACKAGES=(xvfb xdotool x11-apps python3-numpy python3-pil knxd knxd-tools curl openssl
              iproute2 util-linux unzip wine64 wine)
    bash tools/apt-install.sh "${PACKAGES[@]}"
    if command -v systemctl >/dev/null 2>&1; then
        systemctl disable --now knxd.service knxd.socket >/dev/null 2>&1 || true
    fi

    # Unsigned: a test build, declared as one (a release must be signed).
    RZ_TEST_BUILD=1 bash tools/windows/package.sh
    if [[ ! -f $LINUX_BUILD/build.ninja ]]; then
        cmake -S . -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$LINUX_BUILD" --target tarnway-standin -j "${JOBS:-$(nproc)}"

    export RZ_E2E_NETNS=1
    if [[ $(id -u) -eq 0 ]]; then
        exec unshare --net -- "$0" "$@"
    else
        exec unshare --user --map-root-user --net -- "$0" "$@"
    fi
fi

# ---- inside the network namespace ----------------------------------------------------------
ip link set lo up
rm -rf "$OUT"
mkdir -p "$OUT"
t_start=$SECONDS

pids=()
cleanup() {
    "$WINESERVER" -k >/dev/null 2>&1 || true
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# Wait until a command succeeds, at most $1 seconds.
wait_for() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.5
    done
}

# --- the stand-in ---
bash tools/standin/make-certs.sh "$OUT/certs"
standin=$(find "$LINUX_BUILD" -type f -name tarnway-standin -perm -u+x -print -quit)
[[ -n $standin ]] || fail "no tarnway-standin in $LINUX_BUILD"
fifo=$OUT/standin.fifo
mkfifo "$fifo"
"$standin" --data tools/standin/demo-devices.json \
    --cert "$OUT/certs/localhost.pem" --key "$OUT/certs/localhost.key" \
    --state-file "$OUT/ports.json" >"$fifo" 2>"$OUT/standin.log" &
pids+=($!)
exec 3<"$fifo"
rm -f "$fifo"
line=""
read -r -t 10 -u 3 line && [[ $line == STANDIN* ]] || fail "the stand-in did not start ($OUT/standin.log)"
api_port=$(sed -E 's/.*"api":([0-9]+).*/\1/' <<<"$line")
api="https://localhost:$api_port"
admin() {  # GET path -> JSON on stdout
    curl -sS -f --cacert "$OUT/certs/ca.pem" "$api$1"
}
json() {  # expression over the JSON object "j" read from stdin
    /usr/bin/python3 -c "import json,sys; j=json.load(sys.stdin); print($1)"
}
step "stand-in on $api"

# --- the display ---
Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$OUT/display" 2>"$OUT/xvfb.log" &
pids+=($!)
wait_for 10 test -s "$OUT/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -1 "$OUT/display")

# --- Wine: a fresh prefix, its services started before the first program (see WINDOWS.md) ---
export WINEPREFIX=$OUT/wineprefix
export WINEDEBUG=-all
# Windows programs trust the system's ROOT store, not the Linux bundle these would name.
unset SSL_CERT_FILE SSL_CERT_DIR
# The server refuses a prefix folder that is not there yet and quits at once; wineboot would
# then start one that lingers 3 s after each program, holding the test's output pipe.
mkdir -p "$WINEPREFIX"
"$WINESERVER" -p >/dev/null 2>&1 </dev/null &
"$WINE" wineboot -i >/dev/null 2>&1 </dev/null
step "Wine prefix ready after $((SECONDS - t_start)) s"
winpath() { echo "Z:${1//\//\\}"; }

# --- install ---
setup=$(ls "$APP_BUILD"/brenlo-tarnway-*-win64-setup.exe | tail -1)
zip=$(ls "$APP_BUILD"/brenlo-tarnway-*-win64.zip | tail -1)
"$WINE" "$(winpath "$setup")" /S >"$OUT/setup.log" 2>&1 || fail "the installer failed"
appdir=$(find "$WINEPREFIX/drive_c/users" -type d -path '*/AppData/Local/Programs/brenlo Tarnway' -print -quit)
[[ -n $appdir && -f $appdir/RURazuvir.exe ]] || fail "the installer put no RURazuvir.exe under LOCALAPPDATA\\Programs"
find "$WINEPREFIX/drive_c/users" -path '*Start Menu/Programs/brenlo Tarnway.lnk' | grep -q . ||
    fail "no Start-menu shortcut"
"$WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\brenlo Tarnway' \
    /v UninstallString >/dev/null 2>&1 || fail "no uninstall entry"
# The installer carries exactly the zip's files (plus its uninstaller).
diff <(unzip -Z1 "$zip" | grep -v '/$' | cut -d/ -f2- | sort) \
     <(cd "$appdir" && find . -type f ! -name uninstall.exe | cut -c3- | sort) >"$OUT/zip-vs-installed.diff" ||
    fail "zip and installer differ ($OUT/zip-vs-installed.diff)"
step "installed into $(winpath "$appdir")"

# --- settings and trust ---
"$WINE" reg add 'HKCU\Software\brenlo Tarnway' /v apihost /t REG_SZ /d "localhost:$api_port" /f \
    >/dev/null 2>&1 || fail "could not write apihost"
openssl x509 -in "$OUT/certs/ca.pem" -outform der -out "$OUT/ca.der"
x86_64-w64-mingw32-gcc-posix -municode -O2 -o "$OUT/trust-ca.exe" tools/windows/trust-ca.c -lcrypt32
"$WINE" "$(winpath "$OUT/trust-ca.exe")" "$(winpath "$OUT/ca.der")" || fail "the CA was not added"

# --- the program ---
# Its diagnostics go to a log file whose name is not ASCII, as a user may name one: it must
# arrive under that name (the arguments are read from the wide command line).
log_name='tarnway-Prüfung-日本.log'
log_file=$WINEPREFIX/drive_c/$log_name
rm -f "$log_file"
(cd "$appdir" && exec "$WINE" RURazuvir.exe --log-file "C:\\$log_name") \
    >"$OUT/program.log" 2>&1 &
prog_pid=$!
pids+=($prog_pid)
window=""
find_window() { window=$(xdotool search --onlyvisible --name '^brenlo Tarnway' 2>/dev/null | head -1); [[ -n $window ]]; }
wait_for 60 find_window || fail "no window after 60 s ($OUT/program.log)"
step "window $window after $((SECONDS - t_start)) s"
sleep 1
"${SCREEN[@]}" shot "$OUT/01-login.png"

# Log in as a user does: the user name field has the focus; Enter moves on to the password,
# Enter there presses Connect.
# A click on the panel's empty corner activates the window (there is no window manager)
# without moving the focus away from the user name field.
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool mousemove --window "$window" 10 10 click 1
sleep 0.5
xdotool type --delay 80 demo
xdotool key Return
xdotool type --delay 80 tarnway-demo
xdotool key Return

# The rows: every device of the account but the one without relay support; the online ones
# with their grey KNX and WWW images.
rows_ok() {
    "${SCREEN[@]}" shot "$OUT/02-rows.png"
    "${SCREEN[@]}" find "$OUT/02-rows.png" "$IMAGES/knx_grijs.png" 50 >"$OUT/knx.txt" || return 1
    [[ $(wc -l <"$OUT/knx.txt") -eq 3 ]]
}
wait_for 30 rows_ok || fail "the rows did not appear as expected (see $OUT/02-rows.png)"
"${SCREEN[@]}" find "$OUT/02-rows.png" "$IMAGES/www_grijs.png" 50 >"$OUT/www.txt" || true
logos=$( { "${SCREEN[@]}" find "$OUT/02-rows.png" "$IMAGES/logo_brenlo.png" 50 --max-diff 30 || true
           "${SCREEN[@]}" find "$OUT/02-rows.png" "$IMAGES/logo_fenmar.png" 50 --max-diff 30 || true; } | wc -l)
[[ $logos -eq 4 && $(wc -l <"$OUT/www.txt") -eq 3 ]] ||
    fail "expected 4 rows and 3 WWW images, found $logos and $(wc -l <"$OUT/www.txt")"
step "logged in, 4 rows after $((SECONDS - t_start)) s"
wait_for 10 grep -q . "$log_file" || fail "no diagnostics in the log file named $log_name"
cp "$log_file" "$OUT/diagnostics.log"

read -r knx_x knx_y _ < <(head -1 "$OUT/knx.txt")
read -r www_x www_y _ < <(head -1 "$OUT/www.txt")

bound() {  # udp|tcp PORT: something listens on 127.0.0.1:PORT
    if [[ $1 == udp ]]; then ss -Hlun "sport = :$2" | grep -q .; else ss -Hltn "sport = :$2" | grep -q .; fi
}
coloured() {  # X Y NAME: the image at X, Y shows the open link's colours
    "${SCREEN[@]}" shot "$OUT/$3"
    [[ $("${SCREEN[@]}" colour "$OUT/$3" "$1" "$2" 40) == colour ]]
}

# --- KNX ---
bound udp 3671 && fail "127.0.0.1:3671 is taken before the link opened"
xdotool mousemove "$knx_x" "$knx_y" click 1
wait_for 20 bound udp 3671 || fail "the KNX link's UDP listener did not open"
wait_for 10 bound tcp 3671 || fail "the KNX link's TCP listener did not open"
wait_for 10 coloured "$knx_x" "$knx_y" 03-knx-open.png || fail "the KNX image did not show the open link"
step "KNX link open after $((SECONDS - t_start)) s"

sock=$OUT/knx.sock
knxd -e 0.0.1 -E 0.0.2:8 -u "$sock" -b iptn:127.0.0.1:3671 >"$OUT/knxd.log" 2>&1 &
knxd_pid=$!
pids+=($knxd_pid)
channels() { [[ $(admin "/admin/knx?device=1001" | json 'len(j["channels"])') -ge 1 ]]; }
wait_for 15 channels || fail "knxd did not connect through the link ($OUT/knxd.log)"
wait_for 5 test -S "$sock" || fail "knxd made no socket"
timeout 15 knxtool groupswrite "local:$sock" 1/1/1 1 >"$OUT/knxtool.log" 2>&1 || fail "knxtool groupswrite failed"
written() {
    [[ $(admin "/admin/knx?device=1001" |
        json '"yes" if j["writes"] and j["writes"][-1]["ga"] == "1/1/1" and j["writes"][-1]["data"] == "01" else "no"') == yes ]]
}
wait_for 10 written || fail "the group write did not reach the device"
answer=$(timeout 15 knxtool groupreadresponse "local:$sock" 1/2/1 2>&1 || true)
echo "$answer" >>"$OUT/knxtool.log"
grep -q "Response from 1.1.10: 0C 1A" <<<"$answer" || fail "no answer to the group read: $answer"
kill "$knxd_pid" 2>/dev/null || true
step "KNX: group write arrived, group read answered after $((SECONDS - t_start)) s"

# --- WWW ---
xdotool mousemove "$www_x" "$www_y" click 1
wait_for 20 bound tcp 443 || fail "the WWW link's listener did not open"
wait_for 10 coloured "$www_x" "$www_y" 04-www-open.png || fail "the WWW image did not show the open link"
web_port=$(sed -E 's/.*"1001":([0-9]+).*/\1/' <<<"$line")
curl -sS --max-time 20 --cacert "$OUT/certs/ca.pem" --resolve localhost:443:127.0.0.1 \
    https://localhost/ -o "$OUT/page-via-link.html" || fail "no page through the WWW link"
curl -sS --max-time 20 --cacert "$OUT/certs/ca.pem" "https://localhost:$web_port/" -o "$OUT/page-direct.html"
cmp -s "$OUT/page-via-link.html" "$OUT/page-direct.html" || fail "the page through the link differs"
grep -q "Living room gateway" "$OUT/page-via-link.html" || fail "not the device's page"
step "WWW: device page fetched through 127.0.0.1:443 after $((SECONDS - t_start)) s"
"${SCREEN[@]}" shot "$OUT/05-both-open.png" "$window"

# --- a second site: the next device's WWW link on an address of its own ---
listening_at() {  # ADDRESS PORT: a TCP listener on exactly that address
    ss -Hltn "sport = :$2" | awk '{print $4}' | grep -qxF "$1:$2"
}
page_at() {  # ADDRESS FILE: the page served at https://ADDRESS/ (the certificate names localhost)
    curl -sS --max-time 20 --cacert "$OUT/certs/ca.pem" --resolve "localhost:443:$1" \
        https://localhost/ -o "$2"
}
read -r www2_x www2_y _ < <(sed -n 2p "$OUT/www.txt")
xdotool mousemove "$www2_x" "$www2_y" click 1
wait_for 20 listening_at 127.0.0.2 443 || fail "the second device's WWW link does not listen on 127.0.0.2:443"
wait_for 10 coloured "$www2_x" "$www2_y" 06-second-www-open.png ||
    fail "the second WWW image did not show the open link"
listening_at 127.0.0.1 443 || fail "the first device's WWW link closed when the second opened"
page_at 127.0.0.2 "$OUT/page-second-site.html" || fail "no page through 127.0.0.2:443"
grep -q "Holiday home" "$OUT/page-second-site.html" || fail "127.0.0.2 does not serve the second device's page"
page_at 127.0.0.1 "$OUT/page-first-site.html" || fail "no page through 127.0.0.1:443 beside the second site"
grep -q "Living room gateway" "$OUT/page-first-site.html" || fail "127.0.0.1 no longer serves the first device's page"
step "two sites: each device's page through its own address after $((SECONDS - t_start)) s"
"${SCREEN[@]}" shot "$OUT/07-two-sites.png" "$window"

# Wine would bind the second device's KNX listener (UDP 127.0.0.2:3671) to every address of
# the computer, 0.0.0.0:3671, where nothing else holds the port: the program refuses it.
not_bound() { ! bound "$@"; }
xdotool mousemove "$knx_x" "$knx_y" click 1
wait_for 10 not_bound udp 3671 || fail "the first device's KNX link did not close"
read -r knx2_x knx2_y _ < <(sed -n 2p "$OUT/knx.txt")
xdotool mousemove "$knx2_x" "$knx2_y" click 1
sleep 3
bound udp 3671 && fail "under Wine a second device's KNX link listens on: $(ss -Hlun 'sport = :3671')"
coloured "$knx2_x" "$knx2_y" 08-second-knx.png &&
    fail "the second device's KNX image shows an open link under Wine"
step "second device's KNX link refused under Wine, nothing listens on every address"

# --- close ---
# Alt+F4, as a user closes it: Wine turns it into the window's close command.
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key alt+F4
gone() { ! kill -0 "$prog_pid" 2>/dev/null; }
wait_for 20 gone || fail "the program did not end after its window was closed"
! bound udp 3671 && ! bound tcp 3671 && ! bound tcp 443 || fail "a port is still in use after the program ended"
step "window closed, ports 3671 and 443 free after $((SECONDS - t_start)) s"

# --- uninstall ---
# Started as a user starts it: it copies itself away and removes the folder from there, so
# its end is awaited by the files. (Wine quotes an argument with a space, and NSIS reads a
# quoted "_?=folder" as no folder at all.)
"$WINE" "$(winpath "$appdir/uninstall.exe")" /S >/dev/null 2>&1 || fail "the uninstaller failed"
wait_for 30 test ! -e "$appdir" || fail "the uninstaller left the program behind"
"$WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\brenlo Tarnway' >/dev/null 2>&1 &&
    fail "the uninstall entry is still there"
step "passed in $((SECONDS - t_start)) s; screenshots in $OUT"
