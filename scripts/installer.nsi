; The Windows installer: a per-user install of tessarine.exe and its PDF text helper, with no
; administrator rights. scripts/installer.sh runs makensis with these defines:
;   VERSION  the program's version, three numbers (1.4.0)
;   SRCDIR   the folder holding tessarine.exe and tessarine-pdftext.exe
;   OUTFILE  the installer to write
; Command line: /S installs silently; /RELAUNCH=1 starts the program once the files are in place (the
; updater passes both); /D=folder picks another folder (NSIS's own, last on the line).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef VERSION | SRCDIR | OUTFILE
  !error "run through scripts/installer.sh: VERSION, SRCDIR and OUTFILE must be defined"
!endif

!define NAME "Tessarine AI"
!define EXE "tessarine.exe"
!define HELPER "tessarine-pdftext.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TessarineAI"
!define APPPATHS_KEY "Software\Microsoft\Windows\CurrentVersion\App Paths\${EXE}"
; The data folder ("Tessarine AI" under APPDATA) and the documents folder are the user's: neither the
; installer nor the uninstaller touches them.

Name "${NAME}"
OutFile "${OUTFILE}"
; Per user, out of the roaming profile: the program's files are not roamed, only its data is.
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
; A second install goes where the first one went.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${NAME}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${NAME} Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${NAME}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The program speaks English and Thai; the installer follows the user's Windows language.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Thai"

LangString stillRunning ${LANG_ENGLISH} "${NAME} is still running. Close it, then choose Retry."
LangString stillRunning ${LANG_THAI} "${NAME} ยังทำงานอยู่ ปิดโปรแกรมแล้วเลือก ลองอีกครั้ง"

; waitUntilFree FILE: a running program's file cannot be replaced or removed. The program is asked once to
; quit (its own "--quit", which waits for the running instance to end), then the file is tried every
; quarter second for a minute; after that the user may retry, and a silent run gives up.
!macro defineWaitUntilFree PREFIX
Function ${PREFIX}waitUntilFree
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R1 0
  StrCpy $R3 0
  ${DoWhile} ${FileExists} "$R0"
    ClearErrors
    FileOpen $R2 "$R0" a
    ${IfNot} ${Errors}
      FileClose $R2
      ${Break}
    ${EndIf}
    ${If} $R3 == 0
    ${AndIf} ${FileExists} "$INSTDIR\${EXE}"
      StrCpy $R3 1
      ExecWait '"$INSTDIR\${EXE}" --quit'
      ${Continue}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 > 240
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(stillRunning)" /SD IDCANCEL IDRETRY +2
      Abort
      StrCpy $R1 0
    ${EndIf}
    Sleep 250
  ${Loop}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro defineWaitUntilFree ""
!insertmacro defineWaitUntilFree "un."

Section "${NAME}"
  SetShellVarContext current
  Push "$INSTDIR\${EXE}"
  Call waitUntilFree
  Push "$INSTDIR\${HELPER}"
  Call waitUntilFree

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${SRCDIR}\${EXE}"
  File "${SRCDIR}\${HELPER}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  ; "tessarine" from the Run box and the command prompt's start command.
  WriteRegStr HKCU "${APPPATHS_KEY}" "" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${APPPATHS_KEY}" "Path" "$INSTDIR"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${NAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"

  ; The updater starts a downloaded installer with "/S /RELAUNCH=1" and quits; the program comes back here.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/RELAUNCH=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == "1"
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Push "$INSTDIR\${EXE}"
  Call un.waitUntilFree
  Push "$INSTDIR\${HELPER}"
  Call un.waitUntilFree

  ; Only what the installer put there: a folder chosen with /D may hold other files.
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${HELPER}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${NAME}.lnk"
  DeleteRegKey HKCU "${APPPATHS_KEY}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
