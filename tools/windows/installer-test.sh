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
#   - an upgrade removes the files of the earlier version that the new one no longer has;
#   - a file the installer did not put there survives the uninstall, and a folder holding
#     one is refused; so is a folder that other users may write (its access list), and a
#     folder that cannot be written: each ends the setup before anything is installed;
#   - sign.sh hands a PKCS#11 token's module and key to osslsigncode; the release check
#     refuses an unsigned build unless it is declared a test build.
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
bash tools/apt-install.sh nsis osslsigncode openssl zip unzip >/dev/null

rm -rf "$OUT"
mkdir -p "$OUT/stage/platforms" "$OUT/cert"
# Its own Wine prefix and server (see WINDOWS.md: the services started up front).
export WINEPREFIX=$OUT/wineprefix
export WINEDEBUG=-all
stop_wine() { WINEPREFIX=$OUT/wineprefix "$WINESERVER" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
# The server refuses a prefix folder that is not there yet and quits at once; wineboot would
# then start one that lingers 3 s after each program, holding the test's output pipe.
mkdir -p "$WINEPREFIX"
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
"$MINGW-gcc" -O2 -municode -Wall -o "$OUT/folder-check.exe" tools/windows/folder-check.c -ladvapi32
source tools/windows/signing.sh

# --- a code-signing certificate of the test's own ---
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=brenlo Tarnway test signing" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" \
    -keyout "$OUT/cert/key.pem" -out "$OUT/cert/cert.pem" 2>/dev/null
export RZ_SIGN_CERT=$OUT/cert/cert.pem RZ_SIGN_KEY=$OUT/cert/key.pem
unset RZ_SIGN_PASS_FILE RZ_SIGN_TIMESTAMP
bash tools/windows/sign.sh "$OUT/stage/RURazuvir.exe" "$OUT/stage/Qt6Core.dll" "$OUT/stage/platforms/qwindows.dll" \
    "$OUT/folder-check.exe"
# An earlier version: one plug-in more, which the later one no longer has.
cp -r "$OUT/stage" "$OUT/stage-old"
mkdir -p "$OUT/stage-old/imageformats"
cp "$OUT/stage/Qt6Core.dll" "$OUT/stage-old/imageformats/qold.dll"
write_file_list "$OUT/stage-old"
write_file_list "$OUT/stage"
build_setup() {  # stage setup.exe
    makensis -V2 -DVERSION=1.1.0.0 -DSTAGE="$1" -DOUTFILE="$2" \
        -DSIGN="bash $ROOT/tools/windows/sign.sh" -DICON="$ROOT/resources/icons/RURazuvir.ico" \
        -DFOLDERCHECK="$OUT/folder-check.exe" \
        tools/windows/installer.nsi >"$OUT/makensis.log" 2>&1 || fail "makensis ($OUT/makensis.log)"
}
SETUP=$OUT/setup.exe
OLD_SETUP=$OUT/setup-old.exe
build_setup "$OUT/stage-old" "$OLD_SETUP"
build_setup "$OUT/stage" "$SETUP"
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
winpath() { echo "Z:${1//\//\\}"; }
win "$(winpath "$OLD_SETUP")" /S "/D=$app" || fail "setup /S failed"
[[ -f $appdir/RURazuvir.exe && -f $appdir/uninstall.exe && -f $appdir/platforms/qwindows.dll &&
   -f $appdir/imageformats/qold.dll && -f $appdir/brenlo-tarnway-files.txt ]] ||
    fail "not installed"
win reg query "$key" /v UninstallString || fail "no uninstall entry"
for f in RURazuvir.exe Qt6Core.dll platforms/qwindows.dll uninstall.exe; do verify "$appdir/$f"; done
step "installed; setup, uninstaller, program and DLLs signed"

win reg add "$settings" /v apihost /d keep.example:8443 /f || fail "reg add"
win "$(winpath "$SETUP")" /S "/D=$app" || fail "setup /S over the installed version failed"
"$WINE" reg query "$settings" /v apihost 2>/dev/null | grep -q 'keep.example:8443' ||
    fail "the upgrade lost the user's settings"
[[ ! -e $appdir/imageformats ]] || fail "the upgrade left the earlier version's plug-in behind"
[[ -f $appdir/RURazuvir.exe && -f $appdir/platforms/qwindows.dll ]] || fail "the upgrade lost files"
step "an upgrade keeps the settings and removes what the new version no longer has"

# --- a file of the user's own in the program's folder: kept by the uninstaller ---
echo "mine" >"$appdir/notes.txt"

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
for _ in $(seq 60); do [[ -e $appdir/RURazuvir.exe || -e $appdir/uninstall.exe ]] || break; sleep 0.5; done
left=$(cd "$appdir" && find . -mindepth 1 | sort | tr '\n' ' ')
[[ $left == "./notes.txt " ]] || fail "after the uninstall the folder holds: $left (only notes.txt was to stay)"
[[ $(cat "$appdir/notes.txt") == mine ]] || fail "the user's file changed"
"$WINE" reg query "$key" >/dev/null 2>&1 && fail "the uninstall entry is still there"
"$WINE" reg query "$settings" /v apihost 2>/dev/null | grep -q 'keep.example:8443' ||
    fail "the uninstaller removed the user's settings"
step "uninstalled; the settings and a file of the user's own stay"

# --- folders the setup refuses, each before anything is installed ---
refused() {  # folder (Windows) reason
    local rc=0
    timeout 120 "$WINE" "$(winpath "$SETUP")" /S "/D=$1" </dev/null >>"$OUT/wine.log" 2>&1 || rc=$?
    [[ $rc == 2 ]] || fail "setup into $1 ($2): exit code $rc, not 2"
    "$WINE" reg query "$key" >/dev/null 2>&1 && fail "an uninstall entry after a refusal ($2)"
    return 0
}
refused "$app" "a file the installer did not put there"
[[ ! -e $appdir/RURazuvir.exe ]] || fail "installed beside a file of the user's own"
mkdir -p "$drive/Shared" "$drive/Open"
chmod 777 "$drive/Shared" "$drive/Open"
refused 'C:\Open' "an existing folder everyone may write"
refused 'C:\Shared\Tarnway' "a new folder inside one everyone may write"
[[ -z $(ls -A "$drive/Open") && ! -e $drive/Shared/Tarnway/RURazuvir.exe ]] || fail "files written into a refused folder"
step "refused: a folder with a file of the user's own, a folder other users may write"

# --- a folder that cannot be written: Wine has no access rights to show Program Files'
# own, and this may run as root; a drive on a Linux folder where not even root may create
# anything stands in for it ---
ln -sfn /sys "$WINEPREFIX/dosdevices/r:"
mkdir /sys/rz-check 2>/dev/null && fail "/sys takes new folders here: no unwritable folder to try"
rc=0
timeout 120 "$WINE" "$(winpath "$SETUP")" /S '/D=R:\Tarnway' </dev/null >>"$OUT/wine.log" 2>&1 || rc=$?
[[ $rc == 2 ]] || fail "setup into an unwritable folder: exit code $rc, not 2"
"$WINE" reg query "$key" >/dev/null 2>&1 && fail "an uninstall entry without an installation"
find "$drive/users" -path '*AppData/Local/Programs/brenlo Tarnway' | grep -q . &&
    fail "installed elsewhere instead"
step "an unwritable folder ends the setup before anything is installed"

# --- signing with a key on a token: what reaches osslsigncode ---
RZ_SIGN_DRY_RUN=$OUT/pkcs11.args RZ_SIGN_CERT=$OUT/cert/cert.pem RZ_SIGN_KEY= \
    RZ_SIGN_PKCS11_MODULE=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so \
    RZ_SIGN_PKCS11_KEY='pkcs11:token=release;object=signing' bash tools/windows/sign.sh "$OUT/stage/RURazuvir.exe"
tr '\n' ' ' <"$OUT/pkcs11.args" | grep -qF -- "-pkcs11module /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so -key pkcs11:token=release;object=signing -certs $OUT/cert/cert.pem" ||
    fail "sign.sh did not hand the token to osslsigncode: $(tr '\n' ' ' <"$OUT/pkcs11.args")"
step "sign.sh hands a PKCS#11 module and key to osslsigncode"

# --- the release check ---
(cd "$OUT" && rm -f signed.zip && zip -qr signed.zip stage)
bash tools/windows/release-check.sh "$OUT/signed.zip" "$SETUP" >/dev/null || fail "the release check refused a signed build"
cp -r "$OUT/stage" "$OUT/unsigned"
"$MINGW-gcc" -O2 -shared -o "$OUT/unsigned/Qt6Core.dll" "$OUT/nothing.c"
(cd "$OUT" && rm -f unsigned.zip && zip -qr unsigned.zip unsigned)
if bash tools/windows/release-check.sh "$OUT/unsigned.zip" "$SETUP" >/dev/null 2>&1; then
    fail "the release check passed an unsigned DLL"
fi
RZ_TEST_BUILD=1 bash tools/windows/release-check.sh "$OUT/unsigned.zip" "$SETUP" >/dev/null ||
    fail "the release check refused a declared test build"
step "the release check refuses an unsigned build unless it is a test build"
step "passed"
