; Per-user installer of brenlo Tarnway: no administrator rights, installs under
; %LOCALAPPDATA%\Programs, a Start-menu shortcut and an uninstaller listed in the user's
; "Installed apps". Built by tools/windows/package.sh:
;   makensis -DVERSION=1.1.0.0 -DSTAGE=<staged folder> -DOUTFILE=<setup.exe> -DICON=<.ico> installer.nsi

!ifndef VERSION | STAGE | OUTFILE | ICON
  !error "define VERSION, STAGE, OUTFILE and ICON"
!endif

; Signing (package.sh passes -DSIGN="<command>" when a certificate is given): the setup
; program and the uninstaller it carries are signed as they are written.
!ifdef SIGN
  !finalize '${SIGN} "%1"' = 0
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

; A 64-bit installer for a 64-bit program (it also runs under a 64-bit-only Wine).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "brenlo Tarnway"
!define EXE "RURazuvir.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The named mutex the running program holds (platform::announceRunning).
!define RUNNING_MUTEX "Local\brenlo Tarnway running"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "brenlo"
VIAddVersionKey "LegalCopyright" "brenlo"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

!include "MUI2.nsh"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckFolderWritable
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Every message box has an /SD answer: "setup.exe /S" and "uninstall.exe /S" never wait for
; a click. A silent run that cannot go on ends with exit code 2 and changes nothing.

; Whether the program runs, from its mutex or, failing that, its executable being held
; open: $0 is 1 when it runs. $1 is the executable to look at.
!macro IS_RUNNING un
Function ${un}IsRunning
  StrCpy $0 0
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r2'
  IntCmp $2 0 file
  System::Call 'kernel32::CloseHandle(p r2)'
  StrCpy $0 1
  Return
  file:
  IfFileExists "$1" 0 done
  ClearErrors
  FileOpen $2 "$1" a
  IfErrors 0 +3
  StrCpy $0 1
  Return
  FileClose $2
  done:
FunctionEnd

; Asks the user to close the program and waits for it; gives up (and quits without having
; changed anything) when the user cancels, and at once in a silent run.
Function ${un}WaitUntilClosed
  retry:
  StrCpy $1 "$INSTDIR\${EXE}"
  Call ${un}IsRunning
  IntCmp $0 0 closed
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. Close it (its window, or Ctrl+C for tarnway), then choose Retry." /SD IDCANCEL IDRETRY retry
  SetErrorLevel 2
  Abort
  closed:
FunctionEnd
!macroend
!insertmacro IS_RUNNING ""
!insertmacro IS_RUNNING "un."

; The folder must be one this user may write: Program Files, for one, is not, and an
; installation that fails half-way would leave a half-installed program.
Function CheckFolderWritable
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $0 "$INSTDIR\.rz-write-check" w
  IfErrors 0 writable
  MessageBox MB_OK|MB_ICONSTOP "You cannot write to $INSTDIR.$\r$\n$\r$\nChoose a folder of your own, such as $LOCALAPPDATA\Programs\${PRODUCT} (installing for all users needs an administrator)." /SD IDOK
  ; On the folder page the user stays there to choose another; a silent run ends with
  ; exit code 2.
  SetErrorLevel 2
  Abort
  writable:
  FileClose $0
  Delete "$INSTDIR\.rz-write-check"
FunctionEnd

Function .onInit
  ; Shortcuts and the uninstall entry belong to this user only.
  SetShellVarContext current
  ; A silent run skips the folder page: its folder (/D=) is checked here, before anything.
  IfSilent 0 +2
  Call CheckFolderWritable
FunctionEnd

Function un.onInit
  SetShellVarContext current
  ; Nothing is removed while the program runs: its files would stay behind.
  Call un.WaitUntilClosed
FunctionEnd

Section "Install"
  ; A running copy holds its files open: ask the user to close it first.
  Call WaitUntilClosed
  SetOutPath "$INSTDIR"
  ; Plugins of an older version must not linger beside the new DLLs.
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\styles"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "brenlo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Only what the installer put there; the user's settings under
  ; HKCU\Software\brenlo Tarnway stay for a later installation.
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\qt.conf"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\styles"
  ; Something still held open (the program started meanwhile): the uninstaller and its
  ; entry stay, so that the user can finish the removal later.
  IfFileExists "$INSTDIR\${EXE}" remains
  IfFileExists "$INSTDIR\*.dll" remains
  IfFileExists "$INSTDIR\platforms\*.*" remains
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Return
  remains:
  MessageBox MB_OK|MB_ICONEXCLAMATION "Some files of ${PRODUCT} are in use and were not removed. Close ${PRODUCT}, then remove it again." /SD IDOK
  SetErrorLevel 2
SectionEnd
