; (UTF-8, with its byte-order mark: makensis reads it so.)
; The command line read switch by switch, for the installer and the
; uninstaller alike (orvane.nsi). A switch is /NAME or /NAME=value, the name
; in any case; a value with spaces goes in double or single quotes,
; /LOCATION="Ulaz B", or the whole switch does, "/LOCATION=Ulaz B" (as
; PowerShell and management agents quote each argument). Anything else is
; refused by the caller: a switch that is not read would fail silently.
;
; After next_switch: $sw_name, $sw_value, $sw_has_value (0 or 1); $sw_name ""
; at the end of the line; $sw_error the reason when the text is no switch.

Var sw_line       ; the parameters
Var sw_pos        ; index into sw_line
Var sw_name
Var sw_value
Var sw_has_value
Var sw_error
Var log_file      ; the log's handle while a line is written

!macro SWITCHES un who
; $0 = the next character (at sw_pos), "" at the end.
Function ${un}sw_char
  StrCpy $0 $sw_line 1 $sw_pos
FunctionEnd

; Copies into $1 the characters from sw_pos up to one of the stop characters
; in $2 (or the end); sw_pos then is at that character, $0 holds it.
Function ${un}sw_until
  StrCpy $1 ""
  ${Do}
    Call ${un}sw_char
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    ; S== : the stop characters are quotes, spaces and "=", compared exactly.
    StrCpy $3 0
    ${Do}
      StrCpy $4 $2 1 $3
      ${If} $4 == ""
      ${OrIf} $4 S== $0
        ${Break}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
    ${If} $4 != ""
      ${Break}
    ${EndIf}
    StrCpy $1 "$1$0"
    IntOp $sw_pos $sw_pos + 1
  ${Loop}
FunctionEnd

Function ${un}next_switch
  StrCpy $sw_name ""
  StrCpy $sw_value ""
  StrCpy $sw_has_value 0
  StrCpy $sw_error ""
  ${Do}
    Call ${un}sw_char
    ${If} $0 != " "
    ${AndIf} $0 != "$\t"
      ${Break}
    ${EndIf}
    IntOp $sw_pos $sw_pos + 1
  ${Loop}
  ${If} $0 == ""
    Return
  ${EndIf}
  StrCpy $5 ""  ; the quote around the whole switch, if any
  ${If} $0 == '"'
  ${OrIf} $0 == "'"
    StrCpy $5 $0
    IntOp $sw_pos $sw_pos + 1
    Call ${un}sw_char
  ${EndIf}
  ${If} $0 != "/"
    StrCpy $2 " $\t"
    Call ${un}sw_until
    StrCpy $sw_error "$5$1 is no switch (a switch begins with /)"
    Return
  ${EndIf}
  IntOp $sw_pos $sw_pos + 1
  StrCpy $2 "= $\t$5"
  Call ${un}sw_until
  StrCpy $sw_name $1
  ${If} $0 == "="
    StrCpy $sw_has_value 1
    IntOp $sw_pos $sw_pos + 1
    ${If} $5 != ""
      StrCpy $2 $5
    ${Else}
      Call ${un}sw_char
      ${If} $0 == '"'
      ${OrIf} $0 == "'"
        StrCpy $5 $0
        IntOp $sw_pos $sw_pos + 1
        StrCpy $2 $5
      ${Else}
        StrCpy $2 " $\t"
      ${EndIf}
    ${EndIf}
    Call ${un}sw_until
    StrCpy $sw_value $1
  ${EndIf}
  ${If} $5 != ""
    ${If} $0 S!= $5
      StrCpy $sw_error "/$sw_name: a quote $5 is not closed"
      Return
    ${EndIf}
    IntOp $sw_pos $sw_pos + 1
    Call ${un}sw_char
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != " "
  ${AndIf} $0 != "$\t"
    StrCpy $sw_error "/$sw_name: text after its end ($0...): put a value with spaces in quotes"
  ${EndIf}
FunctionEnd

; Appends the line $0 to %TEMP%\orvane-setup.log (UTF-8), which the
; installer and the uninstaller share; said on the details page too.
Function ${un}log_line
  Push $1
  Push $2
  Push $3
  DetailPrint $0
  ClearErrors
  FileOpen $log_file "$TEMP\orvane-setup.log" a
  ${IfNot} ${Errors}
    FileSeek $log_file 0 END
    ${GetTime} "" "L" $1 $2 $3 $R7 $R8 $R9 $R6
    StrCpy $0 "$3-$2-$1 $R8:$R9:$R6 ${who}: $0$\r$\n"
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r1'
    System::Alloc $1
    Pop $2
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p r2, i r1, p 0, p 0)'
    IntOp $1 $1 - 1
    System::Call 'kernel32::WriteFile(p $log_file, p r2, i r1, *i .r3, p 0)'
    System::Free $2
    FileClose $log_file
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Ends at once with exit code 3, having changed nothing: $0 says why.
Function ${un}refuse_switches
  StrCpy $0 "$0 - nothing was changed (exit code 3)"
  Push $0
  Call ${un}log_line
  Pop $0
  MessageBox MB_OK|MB_ICONSTOP "Neispravan parametar: ništa nije promijenjeno.$\r$\n$\r$\n$0" /SD IDOK
  SetErrorLevel 3
  Quit
FunctionEnd
!macroend
!insertmacro SWITCHES "" "orvane-setup ${ORVANE_VERSION}"
!insertmacro SWITCHES "un." "uninstall ${ORVANE_VERSION}"
