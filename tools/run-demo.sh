#!/usr/bin/env bash
# The demo in one command: installs what it needs, builds, starts the service stand-in
# (local cloud API, relay server and simulated devices on 127.0.0.1) and points the program
# at it with a settings folder of its own. Logs: <build>/demo-state/ (setup.log: installing
# and building; standin.log: the stand-in's requests; RURazuvir.log: the window's).
#
#   bash tools/run-demo.sh              the window (RURazuvir); without a display (no
#                                       DISPLAY or WAYLAND_DISPLAY) the headless demo
#   bash tools/run-demo.sh --headless   no window: tarnway opens the KNX and WWW links of
#                                       the first online device, proves them once with
#                                       knxd/knxtool and curl, then holds them until Ctrl-C
#
# The headless demo ends after the proof instead of holding when standard input is not a
# terminal or RZ_DEMO_ONCE=1 (RZ_DEMO_ONCE=0 holds in any case); its exit code is then 0
# only when every proof passed. Everything it started is stopped on the way out.
#
# Environment: BUILD_DIR (default build), JOBS (default: number of cores), RZ_DEMO_STATE
# (the demo's certificates, settings and logs; default <build>/demo-state), RZ_DEMO_PREBUILT=1
# (install and build nothing: the programs in the build folder as they are).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

headless=0
for arg in "$@"; do
    case $arg in
        --headless) headless=1 ;;
        -h | --help)
            # The comment at the top, whatever its length.
            awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
            exit 0
            ;;
        *)
            echo "run-demo.sh: unknown option $arg (try --help)" >&2
            exit 2
            ;;
    esac
done
if ((!headless)) && [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    echo "run-demo.sh: no display: the headless demo (tarnway) instead of the window" >&2
    headless=1
fi

build=${BUILD_DIR:-$root/build}
state=${RZ_DEMO_STATE:-$build/demo-state}
mkdir -p "$state"

# Installing and building talk a lot; the demo's own text stays readable, and the whole
# story of this run is in the log when something fails.
setup_log="$state/setup.log"
echo "== $(date -u '+%F %T') UTC: run-demo.sh $*" >"$setup_log"
if [[ ${RZ_DEMO_PREBUILT:-0} == 1 ]]; then
    echo "  Using the programs built in $build as they are (log: $setup_log)"
else
    echo "  Installing what is missing and building; progress goes to $setup_log"
    {
        bash tools/install-deps.sh --demo &&
            cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
            cmake --build "$build" --target RURazuvir tarnway tarnway-standin -j "${JOBS:-$(nproc)}"
    } >>"$setup_log" 2>&1 </dev/null || {
        echo "run-demo.sh: installing or building failed; the end of $setup_log:" >&2
        tail -n 25 "$setup_log" | sed 's/^/    /' >&2
        exit 1
    }
fi
tarnway="$build/cli/tarnway"
if ((headless)); then prog=$tarnway; else prog="$build/app/RURazuvir"; fi
standin="$build/tools/standin/tarnway-standin"
for f in "$prog" "$tarnway" "$standin"; do
    if [[ ! -x $f ]]; then
        echo "run-demo.sh: the build produced no $f (see $setup_log)" >&2
        exit 1
    fi
done

# Certificates on first use; the demo's own settings folder (the user's stay untouched).
bash tools/standin/make-certs.sh "$state/certs" >>"$setup_log" 2>&1
config="$state/config"
mkdir -p "$config"

# What the demo starts, stopped in reverse order on every way out: tarnway first (with
# SIGINT, so it still tells the running stand-in that its links close), the stand-in last.
# The stand-in runs in a session of its own: Ctrl-C in the terminal goes to the whole
# foreground process group, and a stand-in that stopped with it would never hear the
# closes of the links that the same Ctrl-C ends.
standin_pid="" tarnway_pid="" knxd_pid="" tail_pid=""
alive() { # an ended child stays a zombie until waited for; kill -0 would still see it
    local s
    s=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $s != Z* ]]
}
stopped_rc=0
stop() { # pid signal seconds: the signal, then SIGKILL when it has not ended in time
    local pid=$1 sig=$2 i
    stopped_rc=0
    [[ -n $pid ]] || return 0
    kill "-$sig" "$pid" 2>/dev/null || return 0
    for ((i = 0; i < $3 * 10; i++)); do
        alive "$pid" || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || stopped_rc=$?
}
cleanup() {
    stop "$tail_pid" TERM 1
    stop "$knxd_pid" TERM 3
    stop "$tarnway_pid" INT 10
    stop "$standin_pid" TERM 3
}
trap cleanup EXIT
trap 'exit 130' INT TERM

: >"$state/standin.log"
fifo=$(mktemp -u "${TMPDIR:-/tmp}/tarnway-demo.XXXXXX")
mkfifo "$fifo"
setsid "$standin" --data tools/standin/demo-devices.json \
    --cert "$state/certs/localhost.pem" --key "$state/certs/localhost.key" \
    --state-file "$state/ports.json" --log "$state/standin.log" >"$fifo" 2>>"$state/standin.log" &
standin_pid=$!
exec 3<"$fifo"
rm -f "$fifo"

line=""
if ! read -r -t 10 -u 3 line || [[ $line != STANDIN* ]]; then
    echo "run-demo.sh: the stand-in did not start; see $state/standin.log" >&2
    exit 1
fi
api_port=$(sed -E 's/.*"api":([0-9]+).*/\1/' <<<"$line")

# The programs read "apihost" from "<XDG_CONFIG_HOME>/brenlo Tarnway.conf" (top-level INI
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

port_state() { # PORT [udp]: "free", "permission" or "in-use" for 127.0.0.1:PORT (TCP, and UDP)
    # Asked of the system rather than guessed from the user id: root in a container may
    # lack the capability, and the sysctl may allow everyone. Bound as the program binds,
    # without address reuse.
    python3 - "$@" <<'EOF_BIND'
import errno, socket, sys
kinds = [socket.SOCK_STREAM] + ([socket.SOCK_DGRAM] if sys.argv[2:] == ["udp"] else [])
for kind in kinds:
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", int(sys.argv[1])))
    except OSError as e:
        print("permission" if e.errno in (errno.EACCES, errno.EPERM) else "in-use")
        sys.exit()
    finally:
        s.close()
print("free")
EOF_BIND
}
www_state() { # port_state of 443, for the program (which may hold the capability itself)
    local st
    st=$(port_state 443)
    if [[ $st == permission ]] && getcap "$prog" 2>/dev/null | grep -q cap_net_bind_service; then
        st=free
    fi
    echo "$st"
}
in_use_note() { # PORT what
    echo
    echo "  Note: 127.0.0.1:$1 is in use by another program (another copy of this program, or"
    echo "  $2?), so the $( (($1 == 443)) && echo WWW || echo KNX) link cannot listen there."
}
low_port_note() {
    cat <<EOF_WARN

  Note: binding 127.0.0.1:443 needs a privilege on Linux, which this run lacks. The KNX
  link (port 3671) works; the WWW link's listener cannot bind. To allow it (until reboot):
      sudo sysctl net.ipv4.ip_unprivileged_port_start=443
  (setcap cap_net_bind_service=+ep on the program also works, but a program with file
  capabilities runs in secure mode, where OpenSSL ignores SSL_CERT_FILE: the demo CA
  would then have to be trusted system-wide.)
EOF_WARN
}

export XDG_CONFIG_HOME="$config"
export SSL_CERT_FILE="$state/certs/ca.pem"

# The exact commands for another terminal. tarnway gets the demo's settings folder: the
# API host comes from there, the user's own settings stay untouched, and a device keeps
# the address the window or the demo gave it.
printf -v tarnway_cmd 'XDG_CONFIG_HOME=%q SSL_CERT_FILE=%q %q --user demo' \
    "$config" "$SSL_CERT_FILE" "$tarnway"
# A relay server that restarts, as real ones do: its connections end and its port refuses
# for 2 s, while the service keeps the grants, so open links heal by themselves.
printf -v restart_cmd 'curl -sS --cacert %q -d down_ms=2000 https://localhost:%s/admin/relay-restart' \
    "$SSL_CERT_FILE" "$api_port"
# A device other than the one given (an online one with links), for tarnway's example.
other_device() { # devices-json except-id
    python3 -c '
import json, sys
ok = [d["id"] for d in json.load(sys.stdin) if d["online"] and d["supported"] and str(d["id"]) != sys.argv[1]]
if ok: print(ok[0])' "$2" <<<"$1"
}

if ((!headless)); then
    prog_log="$state/RURazuvir.log"
    cat <<EOF_INFO

  brenlo Tarnway demo
  -------------------
  Cloud API stand-in:  https://localhost:$api_port   (log: $state/standin.log)
  Program log:         $prog_log
  Log in with          user name: demo
                       password:  tarnway-demo

  Each device's links listen on an address of its own: the first device you open
  gets 127.0.0.1, the next 127.0.0.2, and so on (kept for the next run); a row shows
  its address above the port when it is not 127.0.0.1.
  KNX link:  open it on an online device, then point a KNXnet/IP tool at the device's
             address, port 3671 (UDP or TCP), or let the tool search. With knxd, in a
             terminal of its own (it stays in the foreground until Ctrl-C):
               knxd -e 0.0.1 -E 0.0.2:8 -u /tmp/knx.sock -b iptn:127.0.0.1:3671
             then in another terminal:
               knxtool groupswrite local:/tmp/knx.sock 1/1/1 1
               knxtool groupreadresponse local:/tmp/knx.sock 1/1/1
  WWW link:  open it, then browse https://127.0.0.1/ (or the device's address;
             certificate by the demo CA $SSL_CERT_FILE)

  tarnway on the same stand-in and the demo's settings, from another terminal while the
  window is open (it asks for the password, tarnway-demo):
    $tarnway_cmd devices
  and for a device whose links the window does not hold (a device's link has one grant
  at the service, whichever program holds it: see the README's demo section), e.g.
    $tarnway_cmd open 1002 knx

  To see open links heal, restart the stand-in's relay server: its connections end and
  it refuses for 2 s, the service keeps the grants, and each row shows "reconnecting"
  until its link is back by itself:
    $restart_cmd
EOF_INFO
    case $(www_state) in
        permission) low_port_note ;;
        in-use) in_use_note 443 "a local web server" ;;
    esac
    [[ $(port_state 3671 udp) == in-use ]] && in_use_note 3671 "a KNX tool or server"
    echo
    echo "  The stand-in stops when the window closes."
    status=0
    # Diagnostics on, into the log, each line with its time: a link that fails leaves its
    # reason there.
    "$prog" --log-file "$prog_log" || status=$?
    if ((status != 0)); then
        echo "run-demo.sh: RURazuvir ended with exit $status; the end of $prog_log:" >&2
        tail -n 10 "$prog_log" | sed 's/^/    /' >&2
    fi
    exit "$status"
fi

# ---- The headless demo: tarnway holds the links, knxd/knxtool and curl prove them. ----
export TARNWAY_PASSWORD=tarnway-demo
# The API host comes from the demo's settings, as for the commands it prints.
tw=("$prog" --user demo)
api() { curl -sS -f --max-time 10 --cacert "$SSL_CERT_FILE" "https://localhost:$api_port$1"; }
grants_left() { # DEVICE: the link grants the service still holds for it ("?": no answer)
    # Only the demo's device: a tarnway in another terminal may hold another one's links.
    api /admin/state | python3 -c '
import json, sys
print(sum(1 for g in json.load(sys.stdin)["service"]["grants"] if str(g["device"]) == sys.argv[1]))' "$1" 2>/dev/null || echo "?"
}

echo
echo "  brenlo Tarnway headless demo"
echo "  ----------------------------"
echo "  Cloud API stand-in:  https://localhost:$api_port   (log: $state/standin.log)"
echo "  Account:             demo (password tarnway-demo, through TARNWAY_PASSWORD)"
devices=$("${tw[@]}" devices --json) || {
    echo "run-demo.sh: tarnway devices failed" >&2
    exit 1
}
read -r devid devname < <(python3 -c '
import json, sys
ok = [d for d in json.load(sys.stdin) if d["online"] and d["supported"]]
if ok: print(ok[0]["id"], ok[0]["name"])' <<<"$devices") || true
if [[ -z ${devid:-} ]]; then
    echo "run-demo.sh: the demo account has no online device" >&2
    exit 1
fi
# Only the links whose ports this run can listen on: the others are told, not attempted.
links=()
if [[ $(port_state 3671 udp) == free ]]; then
    links+=(knx)
else
    in_use_note 3671 "a KNX tool or server"
fi
case $(www_state) in
    free) links+=(www) ;;
    permission) low_port_note ;;
    in-use) in_use_note 443 "a local web server" ;;
esac
if ((${#links[@]} == 0)); then
    echo "run-demo.sh: neither link's port is free; nothing to open" >&2
    exit 1
fi
echo "  Device:              $devname (id $devid)"
echo "  \$ TARNWAY_PASSWORD=tarnway-demo $tarnway_cmd open $devid ${links[*]}"

out="$state/tarnway.out"
: >"$out"
"${tw[@]}" open "$devid" "${links[@]}" >"$out" &
tarnway_pid=$!
want=${#links[@]}
# One line per link: "KNX: 127.0.0.x:3671 udp+tcp, ..." with the address the device's
# links listen on (127.0.0.1 unless the settings keep another one for this device).
endpoint_re='^\(KNX\|WWW\): 127\.[0-9.]*:[0-9]'
for ((i = 0; i < 600; i++)); do
    (($(grep -c "$endpoint_re" "$out") >= want)) && break
    if ! alive "$tarnway_pid"; then
        status=0
        wait "$tarnway_pid" || status=$?
        tarnway_pid=""
        echo "run-demo.sh: tarnway ended (exit $status) before its links opened" >&2
        exit 1
    fi
    sleep 0.1
done
sed 's/^/    /' "$out"
if (($(grep -c "$endpoint_re" "$out") < want)); then
    echo "run-demo.sh: the links did not open within 60 s" >&2
    exit 1
fi
addr=$(sed -n 's/^\(KNX\|WWW\): \(127\.[0-9.]*\):.*/\2/p' "$out" | head -n1)

echo
echo "  Proving the links once:"
failed=0
result() { # pass|FAIL what
    printf '    %-4s  %s\n' "$1" "$2"
    [[ $1 != FAIL ]] || failed=1
}

if [[ " ${links[*]} " == *" knx "* ]]; then
    # KNX: knxd tunnels to the link's address, port 3671; knxtool talks to knxd's local
    # socket.
    sock="$state/knx.sock"
    rm -f "$sock"
    knxd -e 0.0.1 -E 0.0.2:8 -u "$sock" -b "iptn:$addr:3671" >"$state/knxd.log" 2>&1 &
    knxd_pid=$!
    for ((i = 0; i < 100; i++)); do
        [[ -S $sock ]] && break
        sleep 0.1
    done
    if [[ ! -S $sock ]]; then
        result FAIL "knxd did not connect to $addr:3671 (log: $state/knxd.log)"
    else
        if timeout 10 knxtool groupswrite "local:$sock" 1/1/1 1 >/dev/null 2>"$state/knxtool.err"; then
            # What the simulated device received, from the stand-in's own record.
            arrived=""
            for ((i = 0; i < 50; i++)); do
                arrived=$(api "/admin/knx?device=$devid" 2>/dev/null | python3 -c '
import json, sys
w = json.load(sys.stdin).get("writes", [])
if w and w[-1]["ga"] == "1/1/1": print(w[-1]["data"])' 2>/dev/null || true)
                [[ -n $arrived ]] && break
                sleep 0.1
            done
            if [[ $arrived == 01 ]]; then
                result pass "KNX group write 1/1/1 = 1: arrived at the device"
            else
                result FAIL "KNX group write 1/1/1 = 1: sent, but the device did not receive it"
            fi
        else
            result FAIL "KNX group write 1/1/1 = 1: knxtool failed ($(head -c 200 "$state/knxtool.err"))"
        fi
        answer=$(timeout 10 knxtool groupreadresponse "local:$sock" 1/1/1 2>&1 | grep -m1 'Response' || true)
        if [[ $answer == *": 01"* ]]; then
            result pass "KNX group read 1/1/1: $answer"
        else
            result FAIL "KNX group read 1/1/1: no answer${answer:+ ($answer)}"
        fi
    fi
    stop "$knxd_pid" TERM 3
    knxd_pid=""
else
    result skip "KNX group write and read: the KNX link was not opened (see the note above)"
fi

if [[ " ${links[*]} " == *" www "* ]]; then
    page="$state/page.html"
    code=$(curl -sS --max-time 15 --cacert "$SSL_CERT_FILE" -o "$page" -w '%{http_code}' \
        "https://$addr/" 2>"$state/curl.err" || true)
    title=$(sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$page" 2>/dev/null | head -n1 || true)
    if [[ $code == 200 && -n $title ]]; then
        result pass "WWW page https://$addr/: HTTP $code, title \"$title\""
    else
        result FAIL "WWW page https://$addr/: ${code:-no answer} $(head -c 200 "$state/curl.err")"
    fi
else
    result skip "WWW page: the WWW link was not opened (see the note above)"
fi

once=${RZ_DEMO_ONCE:-}
if [[ -z $once ]]; then
    if [[ -t 0 ]]; then once=0; else once=1; fi
fi
if [[ $once == 1 ]]; then
    echo
    echo "  Not holding the links (no terminal on standard input, or RZ_DEMO_ONCE=1): closing them."
    stop "$tarnway_pid" INT 10
    tarnway_pid=""
    left=$(grants_left "$devid")
    if [[ $stopped_rc == 0 && $left == 0 ]]; then
        result pass "links closed: tarnway ended with exit 0, the service holds no grant for the device"
    else
        result FAIL "closing: tarnway exit $stopped_rc, grants left at the service: $left"
    fi
    if ((failed)); then
        echo "  Links closed; a proof FAILED (logs under $state)."
        exit 1
    fi
    echo "  Links closed; all proofs passed."
    echo "  To try tarnway on the stand-in yourself, run the demo in a terminal: it then holds"
    echo "  the links and prints how to use them."
    exit 0
fi

# Only what was opened: without the privilege for port 443 there is no WWW link to use.
echo
if ((${#links[@]} == 1)); then
    echo "  The ${links[0]^^} link stays open until Ctrl-C:"
else
    echo "  The links stay open until Ctrl-C:"
fi
if [[ " ${links[*]} " == *" knx "* ]]; then
    cat <<EOF_KNX
    KNX   $addr:3671 (UDP and TCP; a tool may also find it by a search). With knxd,
          in a terminal of its own (it stays in the foreground until Ctrl-C):
            knxd -e 0.0.1 -E 0.0.2:8 -u /tmp/knx.sock -b iptn:$addr:3671
          then in another terminal:
            knxtool groupswrite local:/tmp/knx.sock 1/1/1 1
            knxtool groupreadresponse local:/tmp/knx.sock 1/1/1
EOF_KNX
fi
if [[ " ${links[*]} " == *" www "* ]]; then
    cat <<EOF_WWW
    WWW   https://$addr/ (certificate by the demo CA), e.g.
            curl --cacert $SSL_CERT_FILE https://$addr/
EOF_WWW
fi
other=$(other_device "$devices" "$devid" || true)
cat <<EOF_USE

  tarnway on the same stand-in and the demo's settings, from another terminal (it asks
  for the password, tarnway-demo):
    $tarnway_cmd devices
EOF_USE
if [[ -n $other ]]; then
    cat <<EOF_OTHER
  and for another device (device $devid's links are held here, and a device's link has
  one grant at the service, whichever program holds it):
    $tarnway_cmd open $other knx
EOF_OTHER
fi
cat <<EOF_HEAL
  Your own account, the same way:  tarnway --user NAME open DEVICE knx www

  To see the links heal, restart the stand-in's relay server: its connections end and it
  refuses for 2 s, the service keeps the grants, and tarnway says "link lost" and then
  "link recovered" below:
    $restart_cmd
EOF_HEAL
echo "  Press Ctrl-C to close the links and stop the stand-in."
echo
tail -n 0 -f --pid "$tarnway_pid" "$out" &
tail_pid=$!
interrupted=0
trap 'interrupted=1' INT TERM
status=0
wait "$tarnway_pid" || status=$?
if ((interrupted)); then
    echo
    echo "  Closing the links."
    stop "$tarnway_pid" INT 10
    tarnway_pid=""
    # Closed is what the service says, not what was asked of it.
    left=$(grants_left "$devid")
    if [[ $left == 0 ]]; then
        echo "  Links closed at the service (tarnway exit $stopped_rc); stopping the stand-in."
        exit "$stopped_rc"
    fi
    echo "run-demo.sh: closing the links: tarnway exit $stopped_rc, grants left at the service: $left" >&2
    exit 1
fi
tarnway_pid=""
echo "run-demo.sh: tarnway ended (exit $status)" >&2
exit "$status"
