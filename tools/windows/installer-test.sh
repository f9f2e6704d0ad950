#!/usr/bin/env bash
# The installer and the signing, under Wine, without the Qt build: a stand-in program that
# behaves like RURazuvir.exe towards the installer (it holds the "running" mutex until told
# to stop) is packaged with the real installer script and signed with a certificate made
# here. Checks, each with a time-out (a message box waiting for a click would fail it):
#   - every program, DLL, the setup program and the uninstaller it writes carry a valid
#     signature (osslsigncode verify);
#   - "setup.exe /S" installs; installing again over it (an upgrade) keeps the user's
#     settings under HKCU\Software\brenlo Tarnway;
#   - "uninstall.exe /S" while the program runs removes nothing and keeps its entry;
#     once the program has ended it removes the program and its entry, not the settings;
#   - a folder that cannot be written ends the setup before anything is installed.
# Called by tools/windows/test.sh; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
OUT=$(realpath -m "${RZ_WIN_BUILD:-build-win}/installer-test")
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
MINGW=x86_64-w64-mingw32

step() { echo "[windows installer] $*"; }
fail() {
    echo "[windows installer] FAILED: $*" >&2
    exit 1
}
bash tools/apt-install.sh nsis osslsigncode openssl >/dev/null

rm -rf "$OUT"
mkdir -p "$OUT/stage/platforms" "$OUT/cert"
# Its own Wine prefix and server (see WINDOWS.md: the services started up front).
export WINEPREFIX=$OUT/wineprefix
export WINEDEBUG=-all
stop_wine() { WINEPREFIX=$OUT/wineprefix "$WINESERVER" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
"$WINESERVER" -p >/dev/null 2>&1 </dev/null &
"$WINE" wineboot -i >/dev/null 2>&1 </dev/null
win() { timeout 120 "$WINE" "$@" </dev/null >>"$OUT/wine.log" 2>&1; }
drive=$WINEPREFIX/drive_c

# --- the stand-in program and DLLs ---
cat >"$OUT/standin.c" <<'C'
#include <windows.h>
/* Holds the mutex RURazuvir.exe holds while it runs, until C:\rz-stop exists. */
int main(void) {
    CreateMutexW(NULL, FALSE, L"Local\\brenlo Tarnway running");
    while (GetFileAttributesW(L"C:\\rz-stop") == INVALID_FILE_ATTRIBUTES) Sleep(100);
    return 0;
}
C
printf 'int rz_nothing(void) { return 0; }\n' >"$OUT/nothing.c"
"$MINGW-gcc" -O2 -o "$OUT/stage/RURazuvir.exe" "$OUT/standin.c"
"$MINGW-gcc" -O2 -shared -o "$OUT/stage/Qt6Core.dll" "$OUT/nothing.c"
cp "$OUT/stage/Qt6Core.dll" "$OUT/stage/platforms/qwindows.dll"
printf '[Paths]\nPrefix = .\nPlugins = .\n' >"$OUT/stage/qt.conf"

# --- a code-signing certificate of the test's own ---
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=brenlo Tarnway test signing" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" \
    -keyout "$OUT/cert/key.pem" -out "$OUT/cert/cert.pem" 2>/dev/null
export RZ_SIGN_CERT=$OUT/cert/cert.pem RZ_SIGN_KEY=$OUT/cert/key.pem
unset RZ_SIGN_PASS_FILE RZ_SIGN_TIMESTAMP
bash tools/windows/sign.sh "$OUT/stage/RURazuvir.exe" "$OUT/stage/Qt6Core.dll" "$OUT/stage/platforms/qwindows.dll"
SETUP=$OUT/setup.exe
makensis -V2 -DVERSION=1.1.0.0 -DSTAGE="$OUT/stage" -DOUTFILE="$SETUP" \
    -DSIGN="bash $ROOT/tools/windows/sign.sh" -DICON="$ROOT/resources/icons/RURazuvir.ico" \
    tools/windows/installer.nsi >"$OUT/makensis.log" 2>&1 || fail "makensis ($OUT/makensis.log)"
verify() {
    osslsigncode verify -CAfile "$RZ_SIGN_CERT" -in "$1" >"$OUT/verify.log" 2>&1 ||
        fail "no valid signature on $1 ($OUT/verify.log)"
}
verify "$SETUP"

# --- install, into a folder without blanks (an uninstaller run in place, "_?=", takes
# its folder unquoted) ---
app='C:\Tarnway'
appdir=$drive/Tarnway
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\brenlo Tarnway'
settings='HKCU\Software\brenlo Tarnway'
win "$(echo "Z:${SETUP//\//\\}")" /S "/D=$app" || fail "setup /S failed"
[[ -f $appdir/RURazuvir.exe && -f $appdir/uninstall.exe && -f $appdir/platforms/qwindows.dll ]] ||
    fail "not installed"
win reg query "$key" /v UninstallString || fail "no uninstall entry"
for f in RURazuvir.exe Qt6Core.dll platforms/qwindows.dll uninstall.exe; do verify "$appdir/$f"; done
step "installed; setup, uninstaller, program and DLLs signed"

win reg add "$settings" /v apihost /d keep.example:8443 /f || fail "reg add"
win "$(echo "Z:${SETUP//\//\\}")" /S "/D=$app" || fail "setup /S over the installed version failed"
"$WINE" reg query "$settings" /v apihost 2>/dev/null | grep -q 'keep.example:8443' ||
    fail "the upgrade lost the user's settings"
step "an upgrade keeps the settings"

# --- uninstall while the program runs ---
rm -f "$drive/rz-stop"
"$WINE" "$app\\RURazuvir.exe" </dev/null >/dev/null 2>&1 &
running=$!
sleep 3
rc=0
timeout 120 "$WINE" "$app\\uninstall.exe" /S "_?=$app" </dev/null >>"$OUT/wine.log" 2>&1 || rc=$?
[[ $rc == 2 ]] || fail "uninstall while running: exit code $rc, not 2"
[[ -f $appdir/RURazuvir.exe && -f $appdir/Qt6Core.dll && -f $appdir/uninstall.exe ]] ||
    fail "the uninstaller removed files while the program ran"
win reg query "$key" /v UninstallString || fail "the uninstall entry went while the program ran"
touch "$drive/rz-stop"
wait "$running" || true
step "uninstalling while the program runs removes nothing"

# --- uninstall once it has ended, as a user starts it (it copies itself away) ---
win "$app\\uninstall.exe" /S || fail "the uninstaller failed"
for _ in $(seq 60); do [[ -e $appdir ]] || break; sleep 0.5; done
[[ ! -e $appdir ]] || fail "the uninstaller left files: $(cd "$appdir" && find . | tr '\n' ' ')"
"$WINE" reg query "$key" >/dev/null 2>&1 && fail "the uninstall entry is still there"
"$WINE" reg query "$settings" /v apihost 2>/dev/null | grep -q 'keep.example:8443' ||
    fail "the uninstaller removed the user's settings"
step "uninstalled; the settings stay"

# --- a folder that cannot be written: Wine has no access rights to show Program Files'
# own, and this may run as root; a drive on a Linux folder where not even root may create
# anything stands in for it ---
ln -sfn /sys "$WINEPREFIX/dosdevices/r:"
mkdir /sys/rz-check 2>/dev/null && fail "/sys takes new folders here: no unwritable folder to try"
rc=0
timeout 120 "$WINE" "$(echo "Z:${SETUP//\//\\}")" /S '/D=R:\Tarnway' </dev/null >>"$OUT/wine.log" 2>&1 || rc=$?
[[ $rc == 2 ]] || fail "setup into an unwritable folder: exit code $rc, not 2"
"$WINE" reg query "$key" >/dev/null 2>&1 && fail "an uninstall entry without an installation"
find "$drive/users" -path '*AppData/Local/Programs/brenlo Tarnway' | grep -q . &&
    fail "installed elsewhere instead"
step "an unwritable folder ends the setup before anything is installed"
step "passed"
