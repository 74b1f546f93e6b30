; orvane-setup.exe: orvane.exe into Program Files for every user, a Start-menu
; entry, and (on by default) the tray at the installing user's log-on. The
; uninstaller removes those and keeps %APPDATA%\Orvane (settings, unsent scans).
;
;   makensis -DORVANE_VERSION=1.2.3 -DORVANE_EXE=orvane.exe -DORVANE_ICON=orvane.ico \
;            -DOUTFILE=orvane-setup.exe orvane.nsi
; The build (installer/CMakeLists.txt) passes the project's version and files.

; 64-bit stub: a 64-bit program's installer, and the one wine here can run.
Target amd64-unicode

!ifndef ORVANE_VERSION | ORVANE_EXE | ORVANE_ICON | OUTFILE
  !error "define ORVANE_VERSION, ORVANE_EXE, ORVANE_ICON and OUTFILE"
!endif

!include MUI2.nsh
!include LogicLib.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvane"

Name "Orvane ${ORVANE_VERSION}"
BrandingText "Orvane ${ORVANE_VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Orvane"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ManifestDPIAware true

!define MUI_ICON "${ORVANE_ICON}"
!define MUI_UNICON "${ORVANE_ICON}"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION start_tray

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Croatian"

VIProductVersion "${ORVANE_VERSION}.0"
VIFileVersion "${ORVANE_VERSION}.0"
VIAddVersionKey /LANG=${LANG_CROATIAN} "ProductName" "Orvane"
VIAddVersionKey /LANG=${LANG_CROATIAN} "ProductVersion" "${ORVANE_VERSION}"
VIAddVersionKey /LANG=${LANG_CROATIAN} "FileVersion" "${ORVANE_VERSION}"
VIAddVersionKey /LANG=${LANG_CROATIAN} "FileDescription" "Orvane ${ORVANE_VERSION} instalacija"
VIAddVersionKey /LANG=${LANG_CROATIAN} "CompanyName" "Orvane"
VIAddVersionKey /LANG=${LANG_CROATIAN} "LegalCopyright" "Orvane"

; 1 once this user's tray has quit for the upgrade: it is started again (one
; ended by force may be another user's, who gets it back at the next log-on).
Var restart

; Ends the running tray before its file is replaced or removed: first by asking
; it to quit through the installed program, which speaks its own version's
; request (`orvane.exe quit` returns 0 once it has, 1 when none runs), then,
; while the file is still held (another user's tray, one that did not answer),
; by ending every orvane.exe.
!macro END_TRAY un
Function ${un}end_tray
  ${If} ${FileExists} "$INSTDIR\orvane.exe"
    ExecWait '"$INSTDIR\orvane.exe" quit' $0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  ${If} $0 == 0
    StrCpy $restart 1
  ${EndIf}
  StrCpy $1 0
  ${DoWhile} ${FileExists} "$INSTDIR\orvane.exe"
    Delete "$INSTDIR\orvane.exe"
    ${IfNot} ${FileExists} "$INSTDIR\orvane.exe"
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 == 15
      nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM orvane.exe'
      Pop $0
    ${ElseIf} $1 > 75
      ${Break}
    ${EndIf}
    Sleep 200
  ${Loop}
FunctionEnd
!macroend
!insertmacro END_TRAY ""
!insertmacro END_TRAY "un."

; Started by the desktop's shell, not by this (elevated) installer: the tray
; runs as the logged-on user with that user's ordinary token, never as
; administrator nor as the account whose password IT typed for the install.
Function start_tray
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\orvane.exe"'
FunctionEnd

Function .onInit
  StrCpy $restart 0
FunctionEnd

Section "Orvane" sec_program
  SectionIn RO
  SetShellVarContext all
  Call end_tray

  SetOutPath "$INSTDIR"
  File "/oname=orvane.exe" "${ORVANE_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Orvane.lnk" "$INSTDIR\orvane.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Orvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${ORVANE_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Orvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvane.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The installing user's Startup folder: the tray starts at that user's log-on.
Section "Pokreni Orvane pri prijavi u Windows" sec_startup
  SetShellVarContext current
  CreateShortcut "$SMSTARTUP\Orvane.lnk" "$INSTDIR\orvane.exe"
  SetShellVarContext all
SectionEnd

; An upgrade in silent mode brings back the tray it ended; the interactive
; installer offers that on its last page.
Section "-restart"
  ${If} ${Silent}
  ${AndIf} $restart == 1
    Call start_tray
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  StrCpy $restart 0
  Call un.end_tray
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Orvane.lnk"
  SetShellVarContext current
  Delete "$SMSTARTUP\Orvane.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; %APPDATA%\Orvane stays: settings and scans not yet reported.
SectionEnd
