; orvane-setup.exe: orvane.exe into Program Files for every user, a Start-menu
; entry, and (on by default) the tray at the installing user's log-on. The
; uninstaller removes those and keeps %APPDATA%\Orvane (settings, unsent scans).
; Switches for a deployment (see "Deployment switches" below):
;   orvane-setup.exe /S /API_URL=<url> /LOCATION="<text>" /DEVICE_NAME=<name>
;                    [/COMPANY_ID=<id>] [/PROXY=<proxy>] [/LOCKED=api_url,location] [/ALLUSERS]
;   uninstall.exe /S [/REMOVEPOLICY]
;
;   makensis -DORVANE_VERSION=1.2.3 -DORVANE_EXE=orvane.exe -DORVANE_ICON=orvane.ico \
;            -DORVANE_UNINSTALL=uninstall.exe -DORVANE_POLICY_FOLDER=orvane-policy-folder.exe \
;            -DOUTFILE=orvane-setup.exe orvane.nsi
; The build (installer/CMakeLists.txt) passes the project's version and files.

; 64-bit stub: a 64-bit program's installer, and the one wine here can run.
Target amd64-unicode

!ifndef ORVANE_VERSION | ORVANE_EXE | ORVANE_ICON | OUTFILE | ORVANE_UNINSTALL | ORVANE_POLICY_FOLDER
  !error "define ORVANE_VERSION, ORVANE_EXE, ORVANE_ICON, OUTFILE, ORVANE_UNINSTALL and ORVANE_POLICY_FOLDER"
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

Function .onInstSuccess
  StrCpy $0 "installed in $INSTDIR"
  Call log_line
FunctionEnd

Function un.onUninstSuccess
  StrCpy $0 "removed from $INSTDIR"
  Call un.log_line
FunctionEnd

Section "Orvane" sec_program
  SectionIn RO
  SetShellVarContext all
  Call end_tray

  SetOutPath "$INSTDIR"
  File "/oname=orvane.exe" "${ORVANE_EXE}"
  ; uninstall.exe (uninstall_windows.cpp) runs the core and returns when it is done.
  WriteUninstaller "$INSTDIR\uninstall-core.exe"
  File "/oname=uninstall.exe" "${ORVANE_UNINSTALL}"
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
; /API_URL, /LOCATION, /DEVICE_NAME, /COMPANY_ID, /PROXY or /LOCKED is given,
; and then whole from them: an upgrade without them keeps the policy IT wrote.
; The uninstaller keeps it unless given /REMOVEPOLICY. The line is read by
; switches.nsh; a switch that is unknown, malformed or given twice, or a name
; in /LOCKED that is no policy member, ends the run before anything changes.
; ---------------------------------------------------------------------------

!include "switches.nsh"

Var policy_given   ; 1 when a policy switch was given
Var api_url
Var location
Var device_name
Var company_id
Var proxy
Var locked
Var given          ; the policy switches read so far, each as " NAME"
Var allusers       ; 1 with /ALLUSERS
Var json_file      ; the policy file being written
Var json_sep       ; "" before a JSON object's or array's first member, then ","
Var remove_policy  ; uninstaller: 1 with /REMOVEPOLICY

; The names /LOCKED may hold: the policy's members.
!define POLICY_MEMBERS "api_url location device_name company_id proxy"

; One of the policy's value switches: /NAME=value into var.
!macro POLICY_SWITCH name var
  ${ElseIf} $sw_name == "${name}"
    ${If} $sw_has_value != 1
      StrCpy $0 "/${name} needs a value: /${name}=..."
      Call refuse_switches
    ${EndIf}
    Push "$given "
    Push " ${name} "
    Call contains
    Pop $0
    ${If} $0 == 1
      StrCpy $0 "/${name} is given twice"
      Call refuse_switches
    ${EndIf}
    StrCpy $given "$given ${name}"
    StrCpy ${var} $sw_value
    StrCpy $policy_given 1
!macroend

; Pops a text, then the text to look in; pushes 1 when it holds the text
; exactly (case and all), else 0.
Function contains
  Exch $1   ; the text
  Exch
  Exch $2   ; where to look
  Push $3
  Push $4
  StrLen $3 $1
  StrCpy $4 0
  ${Do}
    Push $5
    StrCpy $5 $2 $3 $4
    ${If} $5 S== $1
      Pop $5
      StrCpy $4 1
      ${Break}
    ${EndIf}
    ${If} $5 == ""
      Pop $5
      StrCpy $4 0
      ${Break}
    ${EndIf}
    Pop $5
    IntOp $4 $4 + 1
  ${Loop}
  StrCpy $1 $4
  Pop $4
  Pop $3
  Pop $2
  Exch $1
FunctionEnd

; Refuses a /LOCKED whose names are not all the policy's members.
Function check_locked
  StrCpy $1 0   ; index into $locked
  StrCpy $2 ""  ; the name so far
  ${Do}
    StrCpy $3 $locked 1 $1
    ${If} $3 == ","
    ${OrIf} $3 == ""
      ${If} $2 != ""
        Push " ${POLICY_MEMBERS} "
        Push " $2 "
        Call contains
        Pop $0
        ${If} $0 != 1
          StrCpy $0 '/LOCKED: "$2" is not a policy member (${POLICY_MEMBERS})'
          Call refuse_switches
        ${EndIf}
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
FunctionEnd

Function read_switches
  ${GetParameters} $sw_line
  StrCpy $sw_pos 0
  StrCpy $policy_given 0
  StrCpy $given ""
  StrCpy $allusers 0
  ${Do}
    Call next_switch
    ${If} $sw_error != ""
      StrCpy $0 $sw_error
      Call refuse_switches
    ${EndIf}
    ${If} $sw_name == ""
      ${Break}
    ${EndIf}
    ${If} $sw_name == "S"
    ${AndIf} $sw_has_value == 0
      ; NSIS reads /S itself only when it is not quoted.
      SetSilent silent
    ${ElseIf} $sw_name == "NCRC"
    ${AndIf} $sw_has_value == 0
    ${ElseIf} $sw_name == "D"
    ${AndIf} $sw_has_value == 1
      ; Only a quoted /D= gets here: NSIS takes the last, unquoted one itself.
      StrCpy $INSTDIR $sw_value
    ${ElseIf} $sw_name == "ALLUSERS"
      ${If} $sw_has_value == 1
        StrCpy $0 "/ALLUSERS takes no value"
        Call refuse_switches
      ${EndIf}
      StrCpy $allusers 1
    !insertmacro POLICY_SWITCH API_URL $api_url
    !insertmacro POLICY_SWITCH LOCATION $location
    !insertmacro POLICY_SWITCH DEVICE_NAME $device_name
    !insertmacro POLICY_SWITCH COMPANY_ID $company_id
    !insertmacro POLICY_SWITCH PROXY $proxy
    !insertmacro POLICY_SWITCH LOCKED $locked
    ${Else}
      StrCpy $0 "/$sw_name is not a switch of this installer (see README: Installer switches)"
      Call refuse_switches
    ${EndIf}
  ${Loop}
  Call check_locked
  ${If} $allusers == 1
    ; Every user gets the all-users entry, the installing one too.
    !insertmacro UnselectSection ${sec_startup}
  ${EndIf}
FunctionEnd

Function un.read_switches
  ${GetParameters} $sw_line
  StrCpy $sw_pos 0
  StrCpy $remove_policy 0
  ${Do}
    Call un.next_switch
    ${If} $sw_error != ""
      StrCpy $0 $sw_error
      Call un.refuse_switches
    ${EndIf}
    ${If} $sw_name == ""
      ${Break}
    ${EndIf}
    ${If} $sw_name == "S"
    ${AndIf} $sw_has_value == 0
      SetSilent silent
    ${ElseIf} $sw_name == "NCRC"
    ${AndIf} $sw_has_value == 0
    ${ElseIf} $sw_name == "REMOVEPOLICY"
    ${AndIf} $sw_has_value == 0
      StrCpy $remove_policy 1
    ${Else}
      StrCpy $0 "/$sw_name is not a switch of the uninstaller (/S, /REMOVEPOLICY)"
      Call un.refuse_switches
    ${EndIf}
  ${Loop}
FunctionEnd

!include "policy_file.nsh"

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
  Delete "$INSTDIR\uninstall-core.exe"
  ; Held while it runs (it waits for this removal) and removed by itself then.
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Orvane.lnk"
  SetShellVarContext current
  Delete "$SMSTARTUP\Orvane.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; %APPDATA%\Orvane stays: settings and scans not yet reported.
SectionEnd
