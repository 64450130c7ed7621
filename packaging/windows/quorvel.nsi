; The Windows installer, per machine: quorvel.exe, quorvel-ini.exe and quorvel-scan.exe under
; Program Files, a Start-menu entry for every user, Quorvel started at logon for
; every user (the machine's Run key; a component, on by default), the settings
; folder %ProgramData%\Quorvel that every user may change, and an uninstaller
; in Add/Remove Programs that removes exactly what was installed. The settings
; and the hand-off files stay.
;
;   makensis -DVERSION=<version> -DSTAGE=<folder of the programs> -DOUTFILE=<setup.exe> quorvel.nsi
;
; Unattended: quorvel-setup-VERSION.exe /S [/AUTOSTART=0] [/D=folder]
;             uninstall.exe /S   (add _?=<folder> to wait for it to finish)
; A 64-bit installer: it runs under 64-bit Windows only, as Quorvel does, and
; sees the 64-bit Program Files and registry without redirection.
Target amd64-unicode
!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh
!include WinMessages.nsh

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "Quorvel ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quorvel"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "Quorvel ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Quorvel"
VIAddVersionKey /LANG=0 "FileDescription" "Quorvel ${VERSION} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Quorvel developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
; A copy of Quorvel that could not be closed is replaced all the same and its
; old file removed at the next restart: nothing the user must restart for.
!define MUI_FINISHPAGE_NOREBOOTSUPPORT

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
; The installer runs elevated; Quorvel must not: Explorer starts it as the user.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartQuorvel
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one for systems in neither language.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "PortugueseBR"

LangString SecProgramName ${LANG_ENGLISH} "Quorvel"
LangString SecProgramName ${LANG_PORTUGUESEBR} "Quorvel"
LangString SecLogonName ${LANG_ENGLISH} "Start Quorvel at logon"
LangString SecLogonName ${LANG_PORTUGUESEBR} "Iniciar o Quorvel ao entrar no Windows"
Var closedCopies
Var movedAside

; Running copies of quorvel.exe hold the file. Each one whose window is in this
; session is asked to close as its Close button would ask (so it puts the drag
; setting back and ends normally); the file is then free within moments. One
; that stays (in another user's session, or hung) keeps running from its file
; renamed aside, which goes at the next restart, while the new file takes its
; place. Sets $closedCopies to the number of windows asked to close, and
; $movedAside to 1 when a copy is left running.
!macro CloseRunningCopies
  StrCpy $closedCopies 0
  StrCpy $movedAside 0
  StrCpy $0 0
  ${Do}
    FindWindow $0 "#32770" "" "" $0
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    ; The program behind the window: this folder's quorvel.exe only.
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r1) p .r2'
    ${If} $2 P<> 0
      System::Call 'kernel32::QueryFullProcessImageNameW(p r2, i 0, w .r3, *i ${NSIS_MAX_STRLEN})i .r4'
      System::Call 'kernel32::CloseHandle(p r2)'
      ${If} $4 <> 0
      ${AndIf} $3 == "$INSTDIR\quorvel.exe"
        SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
        IntOp $closedCopies $closedCopies + 1
      ${EndIf}
    ${EndIf}
  ${Loop}
  ${If} ${FileExists} "$INSTDIR\quorvel.exe"
    ; Up to ten seconds for the copies asked to close.
    StrCpy $1 0
    ${Do}
      ClearErrors
      FileOpen $0 "$INSTDIR\quorvel.exe" a
      ${IfNot} ${Errors}
        FileClose $0
        ${Break}
      ${EndIf}
      ${If} $closedCopies = 0
      ${OrIf} $1 >= 40
        !insertmacro MoveAside "$INSTDIR\quorvel.exe"
        ${Break}
      ${EndIf}
      Sleep 250
      IntOp $1 $1 + 1
    ${Loop}
  ${EndIf}
!macroend

; A file in use moved to a free name in its folder, deleted at the next restart.
!macro MoveAside FILE
  GetTempFileName $2 "$INSTDIR"
  Delete $2
  ClearErrors
  Rename "${FILE}" $2
  ${IfNot} ${Errors}
    Delete /REBOOTOK $2
  ${EndIf}
  StrCpy $movedAside 1
  SetRebootFlag false
!macroend

Section "$(SecProgramName)" SecProgram
  SectionIn RO
  SetRegView 64
  SetOutPath "$INSTDIR"
  !insertmacro CloseRunningCopies
!if /FileExists "${STAGE}\quorvel.exe"
  File "${STAGE}\quorvel.exe"
!endif
  File "${STAGE}\quorvel-ini.exe"
  File "${STAGE}\quorvel-scan.exe"
  File "${STAGE}\LEIAME.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

!if /FileExists "${STAGE}\quorvel.exe"
  CreateDirectory "$SMPROGRAMS\Quorvel"
  CreateShortcut "$SMPROGRAMS\Quorvel\Quorvel.lnk" "$INSTDIR\quorvel.exe" "" "$INSTDIR\quorvel.exe" 0
!endif

  ; The machine's settings: every user may change, create and replace the files
  ; in it (Save replaces quorvel.ini through a new file and takes a lock file
  ; beside it). Users by its SID, whatever the language of Windows; inherited by
  ; the files to come. icacls, since NSIS as Debian builds it has no plugin for
  ; access lists; a refusal leaves the folder as Windows made it and is logged.
  CreateDirectory "$COMMONPROGRAMDATA\Quorvel"
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$COMMONPROGRAMDATA\Quorvel" /grant *S-1-5-32-545:(OI)(CI)M'
  Pop $0
  DetailPrint "icacls: $0"

  ; Version 1.1.0 started Quorvel from the installing user's own Run key; the
  ; machine's one below replaces it. A reinstall without the logon component
  ; takes an earlier entry away.
  DeleteRegValue HKCU "${RUN_KEY}" "Quorvel"
  DeleteRegValue HKLM "${RUN_KEY}" "Quorvel"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quorvel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quorvel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
!if /FileExists "${STAGE}\quorvel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvel.exe,0"
!endif
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

!if /FileExists "${STAGE}\quorvel.exe"
Section "$(SecLogonName)" SecLogon
  SetRegView 64
  WriteRegStr HKLM "${RUN_KEY}" "Quorvel" '"$INSTDIR\quorvel.exe"'
SectionEnd

; The copies closed for a silent upgrade come back, as the user who ran them;
; interactively the finish page offers to start Quorvel.
Section "-Restart"
  ${If} ${Silent}
  ${AndIf} $closedCopies > 0
  ${AndIf} $movedAside = 0
    Call StartQuorvel
  ${EndIf}
SectionEnd
!endif

Function .onInit
  SetRegView 64
  SetShellVarContext all
!if /FileExists "${STAGE}\quorvel.exe"
  ; /AUTOSTART=0 leaves the logon entry out (silent installs have no page for it).
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART=" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 == "0"
    !insertmacro UnselectSection ${SecLogon}
  ${EndIf}
!endif
FunctionEnd

Function StartQuorvel
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\quorvel.exe"'
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  SetRegView 64
  !insertmacro CloseRunningCopies
  Delete "$INSTDIR\quorvel.exe"
  Delete "$INSTDIR\quorvel-ini.exe"
  Delete "$INSTDIR\quorvel-scan.exe"
  Delete "$INSTDIR\LEIAME.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: anything the user put there stays.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\Quorvel\Quorvel.lnk"
  RMDir "$SMPROGRAMS\Quorvel"
  DeleteRegValue HKLM "${RUN_KEY}" "Quorvel"
  DeleteRegValue HKCU "${RUN_KEY}" "Quorvel"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
