; orvane-setup.exe: orvane.exe into Program Files for every user, a Start-menu
; entry, and (on by default) the tray at the installing user's log-on. The
; uninstaller removes those and keeps %APPDATA%\Orvane (settings, unsent scans).
; Switches for a deployment (see "Deployment switches" below):
;   orvane-setup.exe /S /API_URL=<url> /LOCATION="<text>" /DEVICE_NAME=<name>
;                    [/LOCKED=api_url,location] [/ALLUSERS]
;   uninstall.exe /S [/REMOVEPOLICY]
;
;   makensis -DORVANE_VERSION=1.2.3 -DORVANE_EXE=orvane.exe -DORVANE_ICON=orvane.ico \
;            -DOUTFILE=orvane-setup.exe orvane.nsi
; The build (installer/CMakeLists.txt) passes the project's version and files.

; 64-bit stub: a 64-bit program's installer, and the one wine here can run.
Target amd64-unicode

!ifndef ORVANE_VERSION | ORVANE_EXE | ORVANE_ICON | OUTFILE
  !error "define ORVANE_VERSION, ORVANE_EXE, ORVANE_ICON and OUTFILE"
!endif

; Signed, each as makensis finishes it: the uninstaller before it is embedded,
; then the installer (installer/sign.sh; the build passes it).
!ifdef ORVANE_SIGN_SCRIPT
  !uninstfinalize '"${ORVANE_SIGN_SCRIPT}" "${ORVANE_SIGN_DIR}" "%1"' = 0
  !finalize '"${ORVANE_SIGN_SCRIPT}" "${ORVANE_SIGN_DIR}" "%1"' = 0
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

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
  Call read_switches
FunctionEnd

Function un.onInit
  Call un.read_switches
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

; ---------------------------------------------------------------------------
; Deployment switches: a machine-wide policy for every user of the till, and
; the tray at every user's log-on.
;
; The policy, %ProgramData%\Orvane\policy.json, is written only when one of
; /API_URL, /LOCATION, /DEVICE_NAME or /LOCKED is given, and then whole from
; them: an upgrade without them keeps the policy IT wrote. Options are split at
; spaces (not at "/", which URLs have); a value with spaces goes in quotes:
; /LOCATION="Ulaz B". The uninstaller keeps it unless given /REMOVEPOLICY.
; ---------------------------------------------------------------------------

Var switches       ; the command line's parameters, after a space
Var policy_given   ; 1 when a policy switch was given
Var api_url
Var location
Var device_name
Var locked
Var allusers       ; 1 with /ALLUSERS
Var json_file      ; the policy file being written
Var json_sep       ; "" before a JSON object's or array's first member, then ","
Var remove_policy  ; uninstaller: 1 with /REMOVEPOLICY

; Sets var to the value of /NAME=value and policy_given when it is there.
!macro POLICY_SWITCH name var
  ClearErrors
  ${GetOptions} $switches " /${name}=" ${var}
  ${IfNot} ${Errors}
    StrCpy $policy_given 1
  ${EndIf}
!macroend

Function read_switches
  ${GetParameters} $switches
  StrCpy $switches " $switches"
  StrCpy $policy_given 0
  !insertmacro POLICY_SWITCH API_URL $api_url
  !insertmacro POLICY_SWITCH LOCATION $location
  !insertmacro POLICY_SWITCH DEVICE_NAME $device_name
  !insertmacro POLICY_SWITCH LOCKED $locked
  StrCpy $allusers 0
  ClearErrors
  ${GetOptions} $switches " /ALLUSERS" $0
  ${IfNot} ${Errors}
    StrCpy $allusers 1
    ; Every user gets the all-users entry, the installing one too.
    !insertmacro UnselectSection ${sec_startup}
  ${EndIf}
FunctionEnd

Function un.read_switches
  ${un.GetParameters} $switches
  StrCpy $remove_policy 0
  ClearErrors
  ${un.GetOptions} " $switches" " /REMOVEPOLICY" $0
  ${IfNot} ${Errors}
    StrCpy $remove_policy 1
  ${EndIf}
FunctionEnd

; Writes $0 to json_file in UTF-8 (FileWrite would write the ANSI code page);
; sets the error flag when the write fails.
Function write_utf8
  Push $1
  Push $2
  Push $3
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r1'
  ${If} $1 > 1
    System::Alloc $1
    Pop $2
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p r2, i r1, p 0, p 0)'
    IntOp $1 $1 - 1
    System::Call 'kernel32::WriteFile(p $json_file, p r2, i r1, *i .r3, p 0) i .r1'
    System::Free $2
    ${If} $1 == 0
      SetErrors
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Writes $0 as a JSON string: quotes, backslashes and control characters
; escaped, so that no value can close the string and add members of its own.
; Written in pieces, as NSIS cuts strings at its own length limit.
Function write_json_string
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $1 $0
  StrCpy $0 '"'
  StrCpy $2 0
  ${Do}
    StrCpy $3 $1 1 $2
    ${If} $3 == ""
      ${Break}
    ${EndIf}
    ${If} $3 S== '"'
      StrCpy $3 '\"'
    ${ElseIf} $3 S== "\"
      StrCpy $3 "\\"
    ${Else}
      ; NSIS has no character codes: compared with each control character.
      StrCpy $4 1
      ${Do}
        IntFmt $5 "%c" $4
        ${If} $3 S== $5
          IntFmt $3 "\u%04x" $4
          ${Break}
        ${EndIf}
        IntOp $4 $4 + 1
      ${LoopUntil} $4 > 31
    ${EndIf}
    StrCpy $0 "$0$3"
    StrLen $4 $0
    ${If} $4 > 200
      Call write_utf8
      StrCpy $0 ""
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $0 '$0"'
  Call write_utf8
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; One member "name": value of the policy's object, when value is not empty.
!macro POLICY_MEMBER name value
  ${If} ${value} != ""
    StrCpy $0 '$json_sep"${name}": '
    Call write_utf8
    StrCpy $0 ${value}
    Call write_json_string
    StrCpy $json_sep ",$\r$\n  "
  ${EndIf}
!macroend

; The member "locked": the names in /LOCKED, split at commas.
Function write_locked
  StrCpy $0 '$json_sep"locked": ['
  Call write_utf8
  StrCpy $json_sep ""
  StrCpy $1 0   ; index into $locked
  StrCpy $2 ""  ; the name so far
  ${Do}
    StrCpy $3 $locked 1 $1
    ${If} $3 == ","
    ${OrIf} $3 == ""
      ${If} $2 != ""
        StrCpy $0 $json_sep
        Call write_utf8
        StrCpy $0 $2
        Call write_json_string
        StrCpy $json_sep ", "
      ${EndIf}
      StrCpy $2 ""
      ${If} $3 == ""
        ${Break}
      ${EndIf}
    ${Else}
      StrCpy $2 "$2$3"
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $0 "]"
  Call write_utf8
  StrCpy $json_sep ",$\r$\n  "
FunctionEnd

; The policy's folder: administrators and the system may change it, users may
; read it (ProgramData itself lets every user create files in a subfolder).
; By SID, as the groups' names differ with the system's language.
Function restrict_policy_folder
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$APPDATA\Orvane" /setowner *S-1-5-32-544 /T /C'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$APPDATA\Orvane" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /T /C'
  Pop $1
  ${If} $0 != 0
  ${OrIf} $1 != 0
    SetErrors
  ${EndIf}
FunctionEnd

Section "-policy"
  ${If} $policy_given == 1
    SetShellVarContext all
    CreateDirectory "$APPDATA\Orvane"
    ClearErrors
    Call restrict_policy_folder
    ${If} ${Errors}
      DetailPrint "Dozvole mape $APPDATA\Orvane nisu postavljene: pravila nisu zapisana."
      SetErrorLevel 2
    ${Else}
      FileOpen $json_file "$APPDATA\Orvane\policy.json" w
      ${If} ${Errors}
        SetErrorLevel 2
      ${Else}
        StrCpy $0 "{$\r$\n  "
        Call write_utf8
        StrCpy $json_sep ""
        !insertmacro POLICY_MEMBER api_url $api_url
        !insertmacro POLICY_MEMBER location $location
        !insertmacro POLICY_MEMBER device_name $device_name
        ${If} $locked != ""
          Call write_locked
        ${EndIf}
        StrCpy $0 "$\r$\n}$\r$\n"
        Call write_utf8
        FileClose $json_file
        ${If} ${Errors}
          DetailPrint "Pravila nisu zapisana u $APPDATA\Orvane\policy.json."
          Delete "$APPDATA\Orvane\policy.json"
          SetErrorLevel 2
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
SectionEnd

; /ALLUSERS: the all-users Startup folder, which every user's log-on runs.
Section "-allusers_startup"
  ${If} $allusers == 1
    SetShellVarContext all
    CreateShortcut "$SMSTARTUP\Orvane.lnk" "$INSTDIR\orvane.exe"
  ${EndIf}
SectionEnd

Section "-un.policy"
  SetShellVarContext all
  Delete "$SMSTARTUP\Orvane.lnk"
  ${If} $remove_policy == 1
    Delete "$APPDATA\Orvane\policy.json"
    RMDir "$APPDATA\Orvane"
  ${EndIf}
SectionEnd
; --------------------------------------------------------------------------- end of the deployment switches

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
