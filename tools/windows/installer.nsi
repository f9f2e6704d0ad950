; Per-user installer of brenlo Tarnway: no administrator rights, installs under
; %LOCALAPPDATA%\Programs, a Start-menu shortcut and an uninstaller listed in the user's
; "Installed apps". Built by tools/windows/package.sh:
;   makensis -DVERSION=1.1.0.0 -DSTAGE=<staged folder> -DOUTFILE=<setup.exe> -DICON=<.ico>
;            -DFOLDERCHECK=<folder-check.exe> installer.nsi
; The staged folder holds the list of its files (LIST below, one relative path a line, the
; list and uninstall.exe included): installed with them, it is what the uninstaller and a
; later upgrade remove, and nothing else.

!ifndef VERSION | STAGE | OUTFILE | ICON | FOLDERCHECK
  !error "define VERSION, STAGE, OUTFILE, ICON and FOLDERCHECK"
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
!define LIST "brenlo-tarnway-files.txt"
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
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckFolder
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

;; The folder must be one this user alone may write (beside the system and administrators):
; Windows loads a program's DLLs from the program's own folder first, so another user who
; can put a file there runs code as whoever starts the program. It must hold no file this
; installer did not put there (an upgrade finds its own in the earlier installation's
; list), which the uninstaller would leave behind or an upgrade replace. And this user must
; be able to write it: Program Files, for one, is not, and an installation that fails
; half-way would leave a half-installed program. folder-check.exe reads the access list.
Function CheckFolder
  InitPluginsDir
  File "/oname=$PLUGINSDIR\folder-check.exe" "${FOLDERCHECK}"
  Delete "$PLUGINSDIR\reason.txt"
  ClearErrors
  ExecWait '"$PLUGINSDIR\folder-check.exe" "$INSTDIR" "$INSTDIR\${LIST}" "$PLUGINSDIR\reason.txt"' $0
  IfErrors 0 +2
  StrCpy $0 5
  StrCpy $1 ""
  ClearErrors
  FileOpen $2 "$PLUGINSDIR\reason.txt" r
  IfErrors +3
  FileReadUTF16LE $2 $1 1024
  FileClose $2
  IntCmp $0 0 rights
  IntCmp $0 3 others
  IntCmp $0 4 foreign
  MessageBox MB_OK|MB_ICONSTOP "The access rights of $INSTDIR cannot be read.$\r$\n$\r$\nChoose a folder of your own, such as $LOCALAPPDATA\Programs\${PRODUCT}." /SD IDOK
  Goto refused
  others:
  MessageBox MB_OK|MB_ICONSTOP "Other users can write to $INSTDIR ($1).$\r$\n$\r$\nWindows loads a program's DLLs from its own folder, so anyone who can write there could run code as you. Choose a folder only you can write, such as $LOCALAPPDATA\Programs\${PRODUCT}." /SD IDOK
  Goto refused
  foreign:
  MessageBox MB_OK|MB_ICONSTOP "$INSTDIR holds files that ${PRODUCT} did not install ($1).$\r$\n$\r$\nChoose an empty folder, or move those files elsewhere first." /SD IDOK
  Goto refused
  rights:
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $0 "$INSTDIR\.rz-write-check" w
  IfErrors 0 writable
  MessageBox MB_OK|MB_ICONSTOP "You cannot write to $INSTDIR.$\r$\n$\r$\nChoose a folder of your own, such as $LOCALAPPDATA\Programs\${PRODUCT} (installing for all users needs an administrator)." /SD IDOK
  refused:
  ; On the folder page the user stays there to choose another; a silent run ends with
  ; exit code 2.
  SetErrorLevel 2
  Abort
  writable:
  FileClose $0
  Delete "$INSTDIR\.rz-write-check"
FunctionEnd

; Removes the files named in $INSTDIR\${LIST} (an installation's own list), then the
; folders they were in once empty; never anything by a wildcard. A name that could point
; outside the folder (a drive, "..", a leading backslash) is passed over. $R9 is 1 when a
; listed file is still there afterwards (held open); else the list goes too. The
; uninstaller (listed) is left to the caller.
!macro REMOVE_LISTED un
Function ${un}RemoveListed
  StrCpy $R9 0
  ClearErrors
  FileOpen $R1 "$INSTDIR\${LIST}" r
  IfErrors done
  next:
  ClearErrors
  FileRead $R1 $R2
  IfErrors close
  ; the line end off
  trim:
  StrCpy $R3 $R2 1 -1
  StrCmp $R3 "$\r" +2
  StrCmp $R3 "$\n" 0 +3
  StrCpy $R2 $R2 -1
  Goto trim
  StrCmp $R2 "" next
  StrCmp $R2 "${LIST}" next  ; the list itself goes last
  StrCmp $R2 "uninstall.exe" next  ; the uninstaller, once all else is gone
  StrCpy $R3 $R2 1
  StrCmp $R3 "\" next
  StrCmp $R3 "/" next
  StrCpy $R4 0
  scan:
  StrCpy $R3 $R2 1 $R4
  StrCmp $R3 "" safe
  StrCmp $R3 ":" next
  StrCpy $R5 $R2 2 $R4
  StrCmp $R5 ".." next
  IntOp $R4 $R4 + 1
  Goto scan
  safe:
  Delete "$INSTDIR\$R2"
  IfFileExists "$INSTDIR\$R2" 0 +2
  StrCpy $R9 1
  ; its folders, innermost first, while empty
  parent:
  StrLen $R4 $R2
  back:
  IntOp $R4 $R4 - 1
  IntCmp $R4 0 next next
  StrCpy $R3 $R2 1 $R4
  StrCmp $R3 "\" 0 back
  StrCpy $R2 $R2 $R4
  RMDir "$INSTDIR\$R2"
  Goto parent
  close:
  FileClose $R1
  IntCmp $R9 1 done
  Delete "$INSTDIR\${LIST}"
  done:
FunctionEnd
!macroend
!insertmacro REMOVE_LISTED ""
!insertmacro REMOVE_LISTED "un."

Function .onInit
  ; Shortcuts and the uninstall entry belong to this user only.
  SetShellVarContext current
  ; A silent run skips the folder page: its folder (/D=) is checked here, before anything.
  IfSilent 0 +2
  Call CheckFolder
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
  ; The files of the version installed before, by its own list: none of them lingers
  ; beside the new ones (an old plug-in among the new DLLs).
  Call RemoveListed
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
  ; Only the files the installation listed; a file of anything else stays, and so does
  ; the folder then. The user's settings under HKCU\Software\brenlo Tarnway stay for a
  ; later installation.
  Call un.RemoveListed
  ; Something still held open (the program started meanwhile): the list, the uninstaller
  ; and its entry stay, so that the user can finish the removal later.
  IntCmp $R9 1 remains
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Return
  remains:
  MessageBox MB_OK|MB_ICONEXCLAMATION "Some files of ${PRODUCT} are in use and were not removed. Close ${PRODUCT}, then remove it again." /SD IDOK
  SetErrorLevel 2
SectionEnd
