#!/usr/bin/env bash
# check-demo.sh BUILD_DIR: runs the headless demo (tools/run-demo.sh --headless) on the
# programs of BUILD_DIR as they are, in a network namespace of its own (the demo binds
# 127.0.0.1:3671 and :443), and checks what it tells its user:
#   - once (no terminal): every proof passes, nothing claims the links stay open, the links
#     are closed at the service, and every log file it names exists and has been written;
#   - without the privilege for port 443, or with the port taken: only the KNX link is
#     opened, named and proven, and the demo says why;
#   - holding (RZ_DEMO_ONCE=0): it says the links stay open and lists only those it opened;
#     the commands it prints work as printed with a scratch HOME, which they leave
#     untouched: tarnway lists the account, opens another device on an address of its own
#     and leaves the demo's link open when it ends, and the relay restart heals the
#     demo's link; SIGTERM closes the links;
#   - Ctrl-C in a terminal (SIGINT to the whole process group): the closes reach the
#     service before the stand-in stops, and only then does it say the links are closed.
# Needs root for the namespace: exit 77 (skipped) otherwise.
set -uo pipefail
build=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

if [[ -z ${RZ_DEMO_NETNS:-} ]]; then
    if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null 2>&1; then
        echo "skipped: needs root and unshare for a network namespace of its own"
        exit 77
    fi
    exec env RZ_DEMO_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$build"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rz-demo.XXXXXX")
demo_pid=""
trap '[[ -n $demo_pid ]] && kill -TERM "$demo_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$scratch"' EXIT
fails=0
check() { # description command...
    local what=$1
    shift
    if "$@"; then echo "ok:   $what"; else echo "FAIL: $what"; fails=1; return 1; fi
}
has() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }
# Every log file the demo's text names exists and holds something.
logs_written() { # output
    local f ok=0
    for f in $(grep -oE '/[^ ():]+\.log' "$1" | sort -u); do
        [[ -s $f ]] || { echo "      not written: $f"; ok=1; }
    done
    return $ok
}
run_demo() { # name [capsh-drop] -- env...: runs the demo to its end, output in $scratch/name.out
    local name=$1 drop=$2
    shift 3
    local cmd="cd '$source_dir' && env RZ_DEMO_PREBUILT=1 BUILD_DIR='$build' RZ_DEMO_STATE='$scratch/$name' $* bash tools/run-demo.sh --headless </dev/null"
    if [[ -n $drop ]]; then
        capsh --drop="$drop" -- -c "$cmd" >"$scratch/$name.out" 2>&1
    else
        bash -c "$cmd" >"$scratch/$name.out" 2>&1
    fi
}
show() { sed 's/^/      | /' "$1"; }

# --- once, with the privilege for port 443 ---
out="$scratch/once.out"
run_demo once "" -- RZ_DEMO_ONCE=1
rc=$?
show "$out"
check "once: exit 0 (exit $rc)" test "$rc" -eq 0
check "once: the first line says where installing and building go" \
    grep -qE '^  (Installing|Using).*/setup\.log' <(head -n1 "$out")
check "once: every proof passed" has "$out" "all proofs passed"
for proof in "pass  KNX group write" "pass  KNX group read" "pass  WWW page" "pass  links closed"; do
    check "once: \"$proof\"" has "$out" "$proof"
done
check "once: does not say the links stay open" lacks "$out" "stay open"
check "once: the log files it names were written" logs_written "$out"
check "once: the command it prints names the stand-in and the CA" \
    grep -qE 'XDG_CONFIG_HOME=/[^ ]+/config SSL_CERT_FILE=/[^ ]+/ca\.pem /[^ ]+/tarnway --user demo open [0-9]+ knx www$' "$out"

# --- once, with port 443 out of reach: the KNX link alone, and the reason said ---
# case | capability dropped | what the note says
knx_only_cases=(
    "no privilege|cap_net_bind_service|needs a privilege"
    "443 taken||127.0.0.1:443 is in use by another program"
)
for c in "${knx_only_cases[@]}"; do
    IFS='|' read -r name drop note <<<"$c"
    holder=""
    if [[ $name == "443 taken" ]]; then
        python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 443)); s.listen(); time.sleep(120)' &
        holder=$!
        for ((i = 0; i < 50; i++)); do ss -Hltn 'sport = :443' | grep -q . && break; sleep 0.1; done
    fi
    out="$scratch/${name// /-}.out"
    run_demo "${name// /-}" "$drop" -- RZ_DEMO_ONCE=1
    rc=$?
    [[ -n $holder ]] && { kill "$holder"; wait "$holder" 2>/dev/null; }
    show "$out"
    check "$name: exit 0 (exit $rc)" test "$rc" -eq 0
    check "$name: opens the KNX link alone" grep -qE -- '--user demo open [0-9]+ knx$' "$out"
    check "$name: says why there is no WWW link" has "$out" "$note"
    check "$name: names no WWW endpoint" lacks "$out" "WWW: 127.0.0.1"
    check "$name: proves the KNX link" has "$out" "pass  KNX group read"
    check "$name: every proof passed" has "$out" "all proofs passed"
done

# --- holding the links until SIGTERM (the KNX link alone) ---
out="$scratch/hold.out"
(
    cd "$source_dir" &&
        exec capsh --drop=cap_net_bind_service -- -c "exec env RZ_DEMO_PREBUILT=1 BUILD_DIR='$build' RZ_DEMO_STATE='$scratch/hold' RZ_DEMO_ONCE=0 bash tools/run-demo.sh --headless </dev/null"
) >"$out" 2>&1 &
demo_pid=$!
for ((i = 0; i < 600; i++)); do
    has "$out" "Press Ctrl-C" && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
done
check "hold: waits for Ctrl-C" has "$out" "Press Ctrl-C"
check "hold: says the KNX link stays open" has "$out" "The KNX link stays open until Ctrl-C:"
check "hold: lists no WWW link it did not open" lacks "$out" "WWW   https://"
# The commands for another terminal, as printed, against the stand-in the demo runs, by a
# user whose real settings are in a scratch HOME.
home=$(mktemp -d "$scratch/home.XXXXXX")
as_user() { # command line: run as printed, with the password in the environment
    env -u XDG_CONFIG_HOME HOME="$home" TARNWAY_PASSWORD=tarnway-demo timeout 30 bash -c "$1"
}
cmd=$(grep -E '^    XDG_CONFIG_HOME=.* devices$' "$out" | head -n1 | sed 's/^ *//')
check "hold: prints the tarnway command for the stand-in" test -n "$cmd"
if [[ -n $cmd ]]; then
    devices=$(as_user "$cmd" 2>&1)
    rc=$?
    echo "$devices" | sed 's/^/      | /'
    check "hold: that command lists the demo account (exit $rc)" \
        test "$rc" -eq 0 -a -n "$(grep -F 'Living room gateway' <<<"$devices")"
fi
api=$(grep -oE 'https://localhost:[0-9]+' "$out" | head -n1)
grants() { # "device:link" of each grant the service holds, sorted
    curl -sS --max-time 10 --cacert "$scratch/hold/certs/ca.pem" "$api/admin/state" |
        python3 -c 'import json, sys; print(" ".join(sorted("%s:%s" % (g["device"], g["link"]) for g in json.load(sys.stdin)["service"]["grants"])))'
}
held=$(grants)
# Another device's link beside the demo's: an address of its own, and its end leaves the
# demo's link as it was.
cmd=$(grep -E '^    XDG_CONFIG_HOME=.* open [0-9]+ knx$' "$out" | head -n1 | sed 's/^ *//')
check "hold: prints a tarnway open command for another device" test -n "$cmd"
if [[ -n $cmd ]]; then
    (exec env -u XDG_CONFIG_HOME HOME="$home" TARNWAY_PASSWORD=tarnway-demo timeout 60 bash -c "$cmd") \
        >"$scratch/other.out" 2>&1 &
    other_pid=$!
    for ((i = 0; i < 300; i++)); do
        grep -q '^KNX: ' "$scratch/other.out" && break
        kill -0 "$other_pid" 2>/dev/null || break
        sleep 0.1
    done
    show "$scratch/other.out"
    check "hold: the other device listens on an address of its own" \
        grep -qE '^KNX: 127\.0\.0\.([2-9]|[1-9][0-9]+):3671' "$scratch/other.out"
    kill -TERM "$other_pid" 2>/dev/null
    wait "$other_pid"
    check "hold: the other device's tarnway ends with exit 0 (exit $?)" test $? -eq 0
    sleep 1
    check "hold: the demo's links are still granted ($held)" test "$(grants)" == "$held"
    check "hold: the demo's link did not end" lacks "$out" "closed by the service"
fi
check "hold: the user's real settings stay untouched" test -z "$(find "$home" -mindepth 1 -print -quit)"
# The relay restart it prints: the demo's link is lost and heals by itself.
cmd=$(grep -E '^    curl .* down_ms=2000 .*/admin/relay-restart$' "$out" | head -n1 | sed 's/^ *//')
check "hold: prints the relay restart command" test -n "$cmd"
if [[ -n $cmd ]]; then
    restart=$(as_user "$cmd" 2>&1)
    check "hold: the relay restart command works ($restart)" grep -q '"relay"' <<<"$restart"
    for ((i = 0; i < 400; i++)); do
        has "$out" "KNX link recovered" && break
        sleep 0.1
    done
    check "hold: the KNX link is lost with the relay" has "$out" "KNX link lost"
    check "hold: the KNX link heals" has "$out" "KNX link recovered" ||
        show "$scratch/hold/standin.log"
    check "hold: the grants stay ($held)" test "$(grants)" == "$held"
fi
kill -TERM "$demo_pid" 2>/dev/null
wait "$demo_pid"
rc=$?
demo_pid=""
show "$out"
check "hold: SIGTERM ends it with exit 0 (exit $rc)" test "$rc" -eq 0
check "hold: the links are closed" has "$out" "Links closed at the service (tarnway exit 0)"
check "hold: the log files it names were written" logs_written "$out"

# --- Ctrl-C in a terminal: SIGINT to the demo's whole process group ---
# A process group of its own with SIGINT at its default (a background job of this script
# inherits it ignored), as a terminal's foreground job has.
out="$scratch/ctrl-c.out"
: >"$out"
(
    cd "$source_dir" &&
        exec python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setpgid(0, 0)
os.execvp(sys.argv[1], sys.argv[1:])' env RZ_DEMO_PREBUILT=1 BUILD_DIR="$build" RZ_DEMO_STATE="$scratch/ctrl-c" RZ_DEMO_ONCE=0 bash tools/run-demo.sh --headless </dev/null
) >"$out" 2>&1 &
demo_pid=$!
for ((i = 0; i < 600; i++)); do
    has "$out" "Press Ctrl-C" && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
done
# Port 443 may still be held by a closed connection of an earlier case (TIME_WAIT): the KNX
# link alone will do.
check "ctrl-c: holds the links" grep -qE "stays? open until Ctrl-C:" "$out"
kill -INT -- "-$demo_pid" 2>/dev/null
wait "$demo_pid"
rc=$?
demo_pid=""
show "$out"
check "ctrl-c: exit 0 (exit $rc)" test "$rc" -eq 0
check "ctrl-c: says the links are closed at the service" has "$out" "Links closed at the service (tarnway exit 0)"
check "ctrl-c: no link was lost on the way out" lacks "$out" "link lost ("
check "ctrl-c: the service heard both closes" \
    test "$(grep -cE 'disconnect(=3671|=443)' "$scratch/ctrl-c/standin.log")" -ge 2
check "ctrl-c: the stand-in stopped after them" \
    grep -qE 'stopping on signal 15' <(tail -n 1 "$scratch/ctrl-c/standin.log")
exit "$fails"
