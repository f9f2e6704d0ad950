#!/usr/bin/env bash
# check-demo.sh BUILD_DIR: runs the headless demo (tools/run-demo.sh --headless) on the
# programs of BUILD_DIR as they are, in a network namespace of its own (the demo binds
# 127.0.0.1:3671 and :443), and checks what it tells its user:
#   - once (no terminal): every proof passes, nothing claims the links stay open, the links
#     are closed at the service, and every log file it names exists and has been written;
#   - without the privilege for port 443, or with the port taken: only the KNX link is
#     opened, named and proven, and the demo says why;
#   - holding (RZ_DEMO_ONCE=0): it says the links stay open and lists only those it opened,
#     the tarnway command it prints works as printed, and SIGTERM closes the links.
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
    if "$@"; then echo "ok:   $what"; else echo "FAIL: $what"; fails=1; fi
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
    grep -qE 'SSL_CERT_FILE=/[^ ]+/ca\.pem /[^ ]+/tarnway --apihost localhost:[0-9]+ --user demo open [0-9]+ knx www$' "$out"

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
# The command for another terminal, as printed, against the stand-in the demo runs.
cmd=$(grep -E '^    SSL_CERT_FILE=.* devices$' "$out" | head -n1 | sed 's/^ *//')
check "hold: prints the tarnway command for the stand-in" test -n "$cmd"
if [[ -n $cmd ]]; then
    devices=$(TARNWAY_PASSWORD=tarnway-demo timeout 30 bash -c "$cmd" 2>&1)
    rc=$?
    echo "$devices" | sed 's/^/      | /'
    check "hold: that command lists the demo account (exit $rc)" \
        test "$rc" -eq 0 -a -n "$(grep -F 'Living room gateway' <<<"$devices")"
fi
kill -TERM "$demo_pid" 2>/dev/null
wait "$demo_pid"
rc=$?
demo_pid=""
show "$out"
check "hold: SIGTERM ends it with exit 0 (exit $rc)" test "$rc" -eq 0
check "hold: the links are closed" grep -q "Links closed (tarnway exit 0)" "$out"
check "hold: the log files it names were written" logs_written "$out"
exit "$fails"
