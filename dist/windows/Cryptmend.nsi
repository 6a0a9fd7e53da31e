; The Windows installer of Cryptmend, made by cmake/WindowsPackages.cmake with
;   makensis /DVERSION=<x.y.z> /DARCH=<i686|x86_64> /DBINDIR=<folder of the .exe files>
;            /DICON=<cryptmend.ico> /DGNUPGDIR=<folder with bin and licenses>
;            /DGNUPG_VERSION=<x.y.z> /DOUTFILE=<setup.exe> Cryptmend.nsi
; Per machine into Program Files when the user may (the default for an administrator), per user
; into the user's programs folder otherwise or with /CurrentUser; /AllUsers asks for the first.
; The uninstaller is told the same mode on its command line, so it cleans up the same place.
; GnuPG is a component of its own: the program uses a gpg.exe on the PATH first, so it is
; selected only when there is none (a silent install takes that default too).
Unicode true
SetCompressor /SOLID lzma

!ifndef VERSION | ARCH | BINDIR | ICON | GNUPGDIR | GNUPG_VERSION | OUTFILE
  !error "VERSION, ARCH, BINDIR, ICON, GNUPGDIR, GNUPG_VERSION and OUTFILE must be given with /D"
!endif

!define APP "Cryptmend"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"

!if "${ARCH}" == "x86_64"
  ; A 64-bit installer for the 64-bit program: native Program Files and registry view.
  Target amd64-unicode
  !define MULTIUSER_USE_PROGRAMFILES64
!endif

Name "${APP}"
OutFile "${OUTFILE}"
BrandingText "${APP} ${VERSION}"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "${APP}"
; A new version goes where the last one is.
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINST_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_MUI
!include MultiUser.nsh
!include MUI2.nsh
!include x64.nsh
!include Sections.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\Cryptmend.exe"

!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_COMPONENTSPAGE_TEXT_TOP "$(TopComponents)"
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"

LangString TopComponents ${LANG_ENGLISH} "${APP} needs GnuPG (gpg.exe). It takes the one on the \
  PATH first; install the GnuPG offered here if there is none. GnuPG is free software under the \
  GNU GPL 3 (licence texts in gnupg\licenses)."
LangString TopComponents ${LANG_GERMAN} "${APP} braucht GnuPG (gpg.exe). Es nimmt zuerst das im \
  PATH; installieren Sie das hier angebotene GnuPG, wenn dort keins ist. GnuPG ist freie \
  Software unter der GNU GPL 3 (Lizenztexte in gnupg\licenses)."
LangString DescMain ${LANG_ENGLISH} "${APP} and its command-line form cryptmend-cli."
LangString DescMain ${LANG_GERMAN} "${APP} und seine Kommandozeilenform cryptmend-cli."
; Short enough for the description box below the list.
LangString DescGnuPG ${LANG_ENGLISH} "GnuPG to decrypt and encrypt with, used when no gpg.exe is on \
  the PATH. Licences: GNU GPL 3, its libraries mostly GNU LGPL 2.1 (texts in gnupg\licenses)."
LangString DescGnuPG ${LANG_GERMAN} "GnuPG zum Ent- und Verschlüsseln, genutzt, wenn kein gpg.exe \
  im PATH liegt. Lizenzen: GNU GPL 3, seine Bibliotheken meist GNU LGPL 2.1 (Texte in \
  gnupg\licenses)."

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${APP} ${VERSION} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "2026 Cryptmend developers"

Function un.onInit
  !if "${ARCH}" == "x86_64"
    SetRegView 64
  !endif
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "${APP}" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${BINDIR}\Cryptmend.exe"
  File "${BINDIR}\cryptmend-cli.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\Cryptmend.exe"

  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\Cryptmend.exe"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "Cryptmend developers"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
SectionEnd

; Stops the agent that gpg started from our gnupg\bin: while it runs, gpg-agent.exe can be neither
; replaced nor removed. Only when gpg's home is there: gpgconf would make it, and without it no
; agent of that home runs.
!macro StopOurAgent
  ReadEnvStr $1 GNUPGHOME
  ${If} $1 == ""
    ReadEnvStr $1 APPDATA
    StrCpy $1 "$1\gnupg"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\gnupg\bin\gpgconf.exe"
  ${AndIf} ${FileExists} "$1\*.*"
    nsExec::Exec '"$INSTDIR\gnupg\bin\gpgconf.exe" --kill gpg-agent'
    Pop $0
    ; gpgconf returns once the agent has the request; its file is free only once it has ended.
    StrCpy $2 0
    ${Do}
      ClearErrors
      FileOpen $3 "$INSTDIR\gnupg\bin\gpg-agent.exe" a
      ${IfNot} ${Errors}
        FileClose $3
        ${Break}
      ${EndIf}
      Sleep 100
      IntOp $2 $2 + 1
    ${LoopUntil} $2 >= 50
  ${EndIf}
!macroend

; Beside the program, where it looks when no gpg.exe is on the PATH. No gpgconf.ctl: it would
; move gpg's home out of %APPDATA%\gnupg, where the user's keys are.
Section "GnuPG ${GNUPG_VERSION}" SecGnuPG
  !insertmacro StopOurAgent
  SetOutPath "$INSTDIR\gnupg\bin"
  File "${GNUPGDIR}\bin\gpg.exe"
  File "${GNUPGDIR}\bin\gpg-agent.exe"
  File "${GNUPGDIR}\bin\gpgconf.exe"
  File "${GNUPGDIR}\bin\gpg-connect-agent.exe"
  SetOutPath "$INSTDIR\gnupg\licenses"
  File "${GNUPGDIR}\licenses\*.txt"
  SetOutPath "$INSTDIR"
SectionEnd

; After the sections: it changes the selection of SecGnuPG.
Function .onInit
  !if "${ARCH}" == "x86_64"
    ${IfNot} ${RunningX64}
      MessageBox MB_OK|MB_ICONSTOP "This is the 64-bit ${APP}; take the i686 setup on 32-bit Windows."
      Abort
    ${EndIf}
    SetRegView 64
  !endif
  !insertmacro MULTIUSER_INIT
  ; A GnuPG of the user's own comes first for the program, so ours is only offered then.
  SearchPath $0 "gpg.exe"
  ${If} $0 != ""
    !insertmacro UnselectSection ${SecGnuPG}
  ${EndIf}
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} $(DescMain)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecGnuPG} $(DescGnuPG)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "Uninstall"
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$INSTDIR\Cryptmend.exe"
  Delete "$INSTDIR\cryptmend-cli.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Our GnuPG only; the user's keys in %APPDATA%\gnupg are not ours to remove.
  !insertmacro StopOurAgent
  Delete "$INSTDIR\gnupg\bin\gpg.exe"
  Delete "$INSTDIR\gnupg\bin\gpg-agent.exe"
  Delete "$INSTDIR\gnupg\bin\gpgconf.exe"
  Delete "$INSTDIR\gnupg\bin\gpg-connect-agent.exe"
  Delete "$INSTDIR\gnupg\licenses\*.txt"
  RMDir "$INSTDIR\gnupg\bin"
  RMDir "$INSTDIR\gnupg\licenses"
  RMDir "$INSTDIR\gnupg"
  ; Only if empty: files the user put there stay.
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINST_KEY}"
SectionEnd
