; The Windows setup program of mek_im, built by scripts/build-windows:
;
;   makensis -DVERSION=<version> -DBIN=<build-windows/bin> -DOUTFILE=<setup.exe> mek_im.nsi
;
; with the version of project() in CMakeLists.txt.
;
; It puts the client under C:\Program Files\mek_im (the client reads its send
; picture from there, so the folder is not to be chosen), copies the companions
; into the exchange folder D:\mek\configurations (fixed in the client too) with
; the service's address in mek_companion.ini, and adds a Start-menu entry and
; an uninstaller. Everything that can refuse the install (rights, drive D:, a
; running client or companion, the address) is checked before the first file
; is written.
;
; Run silently: setup.exe /S /URL=https://mek.example.com
; Exit codes: 0 installed, 1 cancelled, 2 no drive D:, 3 no usable address,
; 4 mek_companion.ini could not be written, 5 the client or a companion is
; running, 740 not run as an administrator.

!ifndef VERSION
!orifndef BIN
!orifndef OUTFILE
  !error "define VERSION, BIN and OUTFILE (see the top of this file)"
!endif

Unicode true
; A 64-bit installer for a 64-bit program: $PROGRAMFILES64 and the registry
; are seen as the program sees them, with no redirection.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!define PRODUCT "mek_im"
!define DISPLAY_NAME "Mek即时通讯"
!define PUBLISHER "mek_im 作者"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define EXCHANGE "D:\mek"
!define SETTINGS "${EXCHANGE}\configurations\mek_companion.ini"
!define SHORTCUT "$SMPROGRAMS\${DISPLAY_NAME}.lnk"

Name "${DISPLAY_NAME}"
; The name given, mek_im-<version>-setup.exe, has "setup" in it, which makes
; makensis warn of Windows' installer heuristics; the manifest's request for
; an administrator already settles what those would decide.
!pragma warning disable 9000
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh

; The version block wants four numbers; CMake's version may have two to four.
!searchparse /noerrors "${VERSION}.0.0.0" "" VER_MAJOR "." VER_MINOR "." VER_PATCH "." VER_TWEAK "."
VIProductVersion "${VER_MAJOR}.${VER_MINOR}.${VER_PATCH}.${VER_TWEAK}"
VIFileVersion "${VER_MAJOR}.${VER_MINOR}.${VER_PATCH}.${VER_TWEAK}"

; makensis reads the script from its own folder.
!define MUI_ICON "../../assets/mek_im.ico"
!define MUI_UNICON "../../assets/mek_im.ico"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "本程序将把 $(^NameDA) 安装到 $PROGRAMFILES64\${PRODUCT}，把配套程序复制到 ${EXCHANGE}\configurations，并添加开始菜单项。$\r$\n$\r$\n如已安装旧版本，程序将被替换，已有的设置保留不变。$\r$\n$\r$\n$_CLICK"

!insertmacro MUI_PAGE_WELCOME
Page custom AddressPage AddressPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${DISPLAY_NAME} 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "© 2026 ${PUBLISHER}"

; The client and what it loads from its own folder, named once for both the
; install and the uninstall. The build's test programs are left out.
!macro ProgramFiles DO
  !insertmacro ${DO} "mek_im.exe"
  !insertmacro ${DO} "mek_browser.dll"
  !insertmacro ${DO} "Qt6Core.dll"
  !insertmacro ${DO} "Qt6Gui.dll"
  !insertmacro ${DO} "Qt6Widgets.dll"
  !insertmacro ${DO} "libstdc++-6.dll"
  !insertmacro ${DO} "libgcc_s_seh-1.dll"
  !insertmacro ${DO} "libwinpthread-1.dll"
  !insertmacro ${DO} "qtbase_zh_CN.qm"
  !insertmacro ${DO} "send.jpg"
  !insertmacro ${DO} "platforms\qwindows.dll"
  !insertmacro ${DO} "imageformats\qjpeg.dll"
  !insertmacro ${DO} "styles\qwindowsvistastyle.dll"
!macroend
!macro PutProgramFile PATH
  File "/oname=${PATH}" "${BIN}/${PATH}"
!macroend
!macro RemoveProgramFile PATH
  Delete "$INSTDIR\${PATH}"
!macroend

Var Address        ; the service's address, from /URL= or the address page
Var KeepSettings   ; 1 when mek_companion.ini is already there
Var AddressField

; Sets $R9 to the value of /URL= on the command line ("" when absent). Not
; FileFunc's GetOptions, which ends a value at its next "/".
Function AddressFromCommandLine
  Push $0
  Push $1
  Push $2
  Push $3
  ${GetParameters} $0
  StrCpy $R9 ""
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 5 $1
    ${IfThen} $2 == "" ${|} ${ExitDo} ${|}
    ${If} $2 == "/URL="
      StrCpy $3 ""
      ${If} $1 > 0
        IntOp $3 $1 - 1
        StrCpy $3 $0 1 $3
      ${EndIf}
      ${If} $3 == ""
      ${OrIf} $3 == " "
      ${OrIf} $3 == '"'
        ; The value ends at a blank, or at the closing quote when it (or
        ; the whole option) is quoted.
        IntOp $1 $1 + 5
        StrCpy $2 $0 1 $1
        ${If} $2 == '"'
          IntOp $1 $1 + 1
          StrCpy $3 '"'
        ${ElseIf} $3 != '"'
          StrCpy $3 " "
        ${EndIf}
        ${Do}
          StrCpy $2 $0 1 $1
          ${IfThen} $2 == "" ${|} ${ExitDo} ${|}
          ${IfThen} $2 == $3 ${|} ${ExitDo} ${|}
          StrCpy $R9 "$R9$2"
          IntOp $1 $1 + 1
        ${Loop}
        ${ExitDo}
      ${EndIf}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Checks $Address (blanks around it are dropped first) by the rules the
; companions read it with: http:// or https:// (in any case), then a host
; (an IPv6 address in brackets) of at most 253 characters, an optional port
; from 1 to 65535 and an optional path, all in printable ASCII, without user
; information, query or fragment, and the host in the letters, digits and
; signs a host name may have. Sets $R8 to 1 when it is usable, else 0.
Function CheckAddress
  Push $0
  Push $1
  Push $2
  Push $3
  Push $R7
  StrCpy $R8 0
  ${Do}
    StrCpy $0 $Address 1
    ${IfThen} $0 != " " ${|} ${ExitDo} ${|}
    StrCpy $Address $Address "" 1
  ${Loop}
  ${Do}
    StrCpy $0 $Address 1 -1
    ${IfThen} $0 != " " ${|} ${ExitDo} ${|}
    StrCpy $Address $Address -1
  ${Loop}

  ; StrSpnW and StrCSpnW compare code units exactly, where NSIS's string
  ; comparisons follow the locale.
  StrCpy $0 $Address
  StrCpy $1 "!$\"$$%&'()*+,-./0123456789:;<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~"
  System::Call 'shlwapi::StrSpnW(w r0, w r1) i .r2'
  StrLen $3 $0
  ${IfThen} $2 <> $3 ${|} Goto done ${|}
  ; NSIS's strings hold 1024 characters: a longer text may have been cut.
  ${IfThen} $3 > 1000 ${|} Goto done ${|}

  StrCpy $1 $0 7
  StrCpy $2 $0 8
  ${If} $1 == "http://"
    StrCpy $0 $0 "" 7
  ${ElseIf} $2 == "https://"
    StrCpy $0 $0 "" 8
  ${Else}
    Goto done
  ${EndIf}
  ; $0: the authority (up to the first "/"), then the path.
  StrCpy $1 "/"
  System::Call 'shlwapi::StrCSpnW(w r0, w r1) i .r2'
  StrCpy $0 $0 $2
  StrCpy $1 "@"
  System::Call 'shlwapi::StrCSpnW(w r0, w r1) i .r2'
  StrLen $3 $0
  ${IfThen} $2 <> $3 ${|} Goto done ${|}

  ; $0 becomes the host, $1 the port ("none" without one).
  StrCpy $1 "none"
  StrCpy $R7 $0 1
  ${If} $R7 == "["
    StrCpy $1 "]"
    System::Call 'shlwapi::StrCSpnW(w r0, w r1) i .r2'
    ${IfThen} $2 = $3 ${|} Goto done ${|}
    IntOp $2 $2 + 1
    StrCpy $1 $0 "" $2
    StrCpy $0 $0 $2
    StrCpy $2 $1 1
    ${If} $1 == ""
      StrCpy $1 "none"
    ${ElseIf} $2 == ":"
      StrCpy $1 $1 "" 1
    ${Else}
      Goto done
    ${EndIf}
    StrCpy $0 $0 -1 1
  ${Else}
    StrCpy $1 ":"
    System::Call 'shlwapi::StrCSpnW(w r0, w r1) i .r2'
    StrCpy $1 "none"
    ${If} $2 < $3
      IntOp $1 $2 + 1
      StrCpy $1 $0 "" $1
      StrCpy $0 $0 $2
    ${EndIf}
  ${EndIf}
  StrLen $3 $0
  ${IfThen} $3 = 0 ${|} Goto done ${|}
  ${IfThen} $3 > 253 ${|} Goto done ${|}
  ; A name or an IPv4 address; in brackets, an IPv6 address.
  StrCpy $2 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"
  ${IfThen} $R7 == "[" ${|} StrCpy $2 "ABCDEFabcdef0123456789:.%" ${|}
  System::Call 'shlwapi::StrSpnW(w r0, w r2) i .r2'
  ${IfThen} $2 <> $3 ${|} Goto done ${|}
  ${If} $1 != "none"
    ; Digits only, and no leading zeros left for IntOp to read as octal.
    StrCpy $0 $1
    StrCpy $1 "0123456789"
    System::Call 'shlwapi::StrSpnW(w r0, w r1) i .r2'
    StrLen $3 $0
    ${IfThen} $2 <> $3 ${|} Goto done ${|}
    ${IfThen} $3 > 5 ${|} Goto done ${|}
    ${Do}
      StrCpy $2 $0 1
      ${IfThen} $2 != "0" ${|} ${ExitDo} ${|}
      StrCpy $0 $0 "" 1
    ${Loop}
    ${IfThen} $0 == "" ${|} Goto done ${|}
    ${IfThen} $0 > 65535 ${|} Goto done ${|}
  ${EndIf}
  StrCpy $R8 1
done:
  Pop $R7
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Sets $R9 to the first of the installed programs that is running, or "".
; Windows does not let a running program's file be opened for writing, and
; would keep the old one.
!macro FindRunning PATH
  ${If} $R9 == ""
  ${AndIf} ${FileExists} "${PATH}"
    ClearErrors
    FileOpen $0 "${PATH}" a
    ${If} ${Errors}
      StrCpy $R9 "${PATH}"
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
!macroend
Function FindRunningProgram
  Push $0
  StrCpy $R9 ""
  !insertmacro FindRunning "$INSTDIR\mek_im.exe"
  !insertmacro FindRunning "${EXCHANGE}\configurations\init.exe"
  !insertmacro FindRunning "${EXCHANGE}\configurations\get_url.exe"
  !insertmacro FindRunning "${EXCHANGE}\configurations\send.exe"
  Pop $0
FunctionEnd

Function .onInit
  SetShellVarContext all
  SetRegView 64
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_ICONSTOP "请以管理员身份运行本安装程序。$\r$\n未安装任何文件。" /SD IDOK
    SetErrorLevel 740
    Abort
  ${EndIf}
  ; The client's exchange folder is fixed at D:\mek.
  System::Call 'kernel32::GetDriveTypeW(w "D:\") i .r0'
  ${If} $0 <= 1
    MessageBox MB_ICONSTOP "本机没有 D: 盘。$\r$\nMek即时通讯的交换文件夹固定为 D:\mek，请先准备好 D: 盘再安装。$\r$\n未安装任何文件。" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; The client reads its send picture from this folder: /D= cannot move it.
  StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
running:
  Call FindRunningProgram
  ${If} $R9 != ""
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R9 正在运行，无法替换。$\r$\n请先退出 Mek即时通讯，再点击“重试”。" /SD IDCANCEL IDRETRY running
    SetErrorLevel 5
    Abort
  ${EndIf}
  StrCpy $KeepSettings 0
  ${If} ${FileExists} "${SETTINGS}"
    StrCpy $KeepSettings 1
  ${EndIf}
  Call AddressFromCommandLine
  StrCpy $Address $R9
  ${If} ${Silent}
    ; Settings already there need no address; one that is given must be usable.
    ${If} $KeepSettings = 0
    ${OrIf} $Address != ""
      Call CheckAddress
      ${If} $R8 = 0
        SetErrorLevel 3
        Abort
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

Function AddressPage
  ; The companions' settings stay as they are: nothing to ask.
  ${If} $KeepSettings = 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "服务地址" "Mek即时通讯通过这个地址连接服务。"
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 20u "请输入 Mek 服务的地址：以 http:// 或 https:// 开头，后接主机名，可带端口和路径。"
  Pop $0
  ${NSD_CreateText} 0 22u 100% 12u "$Address"
  Pop $AddressField
  ${NSD_CreateLabel} 0 38u 100% 10u "例如：https://mek.example.com"
  Pop $0
  ${NSD_CreateLabel} 0 60u 100% 20u "地址将写入 ${SETTINGS}，供本机的所有用户使用。"
  Pop $0
  ${NSD_SetFocus} $AddressField
  nsDialogs::Show
FunctionEnd

Function AddressPageLeave
  ${NSD_GetText} $AddressField $Address
  Call CheckAddress
  ${If} $R8 = 0
    MessageBox MB_ICONEXCLAMATION "服务地址无效：必须以 http:// 或 https:// 开头，后接主机名（可带端口和路径），且不能含空格、“@”、“?”或“#”。$\r$\n请重新输入。"
    Abort
  ${EndIf}
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  CreateDirectory "$INSTDIR\platforms"
  CreateDirectory "$INSTDIR\imageformats"
  CreateDirectory "$INSTDIR\styles"
  !insertmacro ProgramFiles PutProgramFile
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The exchange folder. Companions are copied, not linked (a link needs rights
  ; a person may lack), so each install replaces them.
  CreateDirectory "${EXCHANGE}\cache"
  SetOutPath "${EXCHANGE}\configurations"
  File "${BIN}/init.exe"
  File "${BIN}/get_url.exe"
  File "${BIN}/send.exe"
  ${IfNot} ${FileExists} "${SETTINGS}"
    ClearErrors
    FileOpen $0 "${SETTINGS}" w
    ${If} ${Errors}
      MessageBox MB_ICONSTOP "无法写入 ${SETTINGS}。" /SD IDOK
      SetErrorLevel 4
      Abort
    ${EndIf}
    FileWrite $0 "[server]$\r$\nurl=$Address$\r$\n"
    FileClose $0
    DetailPrint "服务地址：$Address"
  ${Else}
    DetailPrint "保留已有的 ${SETTINGS}"
  ${EndIf}

  SetOutPath "$INSTDIR"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\mek_im.exe" "" "$INSTDIR\mek_im.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\mek_im.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

; D:\mek is left to the people who use it: their settings, session and
; messages not yet sent are there.
Section "Uninstall"
  !insertmacro ProgramFiles RemoveProgramFile
  RMDir "$INSTDIR\platforms"
  RMDir "$INSTDIR\imageformats"
  RMDir "$INSTDIR\styles"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
