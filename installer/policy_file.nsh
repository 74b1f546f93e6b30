; The policy file, %ProgramData%\Orvane\policy.json, written whole from the
; policy switches (read by orvane.nsi) into a folder made IT's alone, then
; checked as the tray checks it. Included by orvane.nsi where its section runs.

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

; The policy's folder made IT's alone, and the written policy checked as the
; tray checks it (orvane-policy-folder.exe, policy_folder_windows.cpp): a
; folder a user made before the install keeps no entry of theirs, which would
; void the policy while the install looked fine. $0: the helper's command.
; Sets the error flag, and logs why, when it does not hold.
Function policy_folder
  nsExec::ExecToStack '"$PLUGINSDIR\orvane-policy-folder.exe" $0'
  Pop $1
  Pop $2
  ; Its line without the line break, for the log's one line.
  ${Do}
    StrCpy $3 $2 1 -1
    ${If} $3 != "$\n"
    ${AndIf} $3 != "$\r"
      ${Break}
    ${EndIf}
    StrCpy $2 $2 -1
  ${Loop}
  ${If} $1 != 0
    StrCpy $0 "policy: $2 (orvane-policy-folder $0: $1) - exit code 2"
    Call log_line
    MessageBox MB_OK|MB_ICONEXCLAMATION "Pravila za sve korisnike nisu na snazi.$\r$\n$\r$\n$0" /SD IDOK
    SetErrors
  ${EndIf}
FunctionEnd

Section "-policy"
  ${If} $policy_given == 1
    SetShellVarContext all
    InitPluginsDir
    File "/oname=$PLUGINSDIR\orvane-policy-folder.exe" "${ORVANE_POLICY_FOLDER}"
    ClearErrors
    StrCpy $0 secure
    Call policy_folder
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
        !insertmacro POLICY_MEMBER company_id $company_id
        !insertmacro POLICY_MEMBER proxy $proxy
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
        ${Else}
          ; Kept when the tray would ignore it (for IT to look at); the exit
          ; code and the log say it is not in force.
          StrCpy $0 check
          Call policy_folder
          ${If} ${Errors}
            SetErrorLevel 2
          ${EndIf}
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
SectionEnd
