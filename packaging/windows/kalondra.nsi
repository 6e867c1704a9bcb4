; The Windows installer, made on Linux with Debian's makensis by the windows_package target
; (cmake/KalondraWindowsPackage.cmake), which defines:
;   VERSION  the project's version (0.1.0)
;   STAGE    the folder with the files to install (the two programs and the licences)
;   OUTFILE  the installer to write
;   ICON     the programs' icon
; It installs for every user of the machine into "Program Files\Kalondra", makes one Start-menu
; entry for kalondra.exe and an uninstaller that Windows lists under its installed programs.
; /S installs (and uninstalls) without asking anything; /D=<folder>, last on the command line,
; chooses another folder. The user's own files (the identity in %APPDATA%\qoru\kalondra) are
; not the installer's and stay where they are.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kalondra"

Name "Kalondra ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kalondra"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
BrandingText "Kalondra ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Spanish"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductName" "Kalondra"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileDescription" "Instalador de Kalondra"
VIAddVersionKey /LANG=${LANG_SPANISH} "CompanyName" "Kalondra"
VIAddVersionKey /LANG=${LANG_SPANISH} "LegalCopyright" "Licencia Apache 2.0"

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Kalondra"
  SetOutPath "$INSTDIR"
  File "${STAGE}/kalondra.exe"
  File "${STAGE}/kalondra-server.exe"
  File "${STAGE}/LICENSE.txt"
  File "${STAGE}/DejaVu-LICENSE.txt"
  WriteUninstaller "$INSTDIR\desinstalar.exe"

  CreateShortcut "$SMPROGRAMS\Kalondra.lnk" "$INSTDIR\kalondra.exe" "" "$INSTDIR\kalondra.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kalondra"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kalondra"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kalondra.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\desinstalar.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\desinstalar.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\Kalondra.lnk"
  Delete "$INSTDIR\kalondra.exe"
  Delete "$INSTDIR\kalondra-server.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\DejaVu-LICENSE.txt"
  Delete "$INSTDIR\desinstalar.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
