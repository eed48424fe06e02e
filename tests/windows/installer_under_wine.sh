#!/usr/bin/env bash
# The Windows setup program that scripts/build-windows makes, run under Wine
# in a private prefix with D: mapped into a scratch folder, with the real
# mek_server of the Linux build in $1:
# - without drive D:, or with a bad or missing address, a silent install
#   exits non-zero and installs nothing;
# - a silent install with /URL= lays out the programs (and no test program),
#   the Start-menu entry, the uninstall key, and D:\mek with the companions
#   and that address; the installed client then signs in through them;
# - while that client runs, installing again is refused; once it is closed,
#   installing over it replaces programs and companions, keeps a changed
#   mek_companion.ini, and cannot be moved elsewhere with /D=;
# - the registered silent uninstall removes the programs, the entry and the
#   key, and leaves D:\mek;
# - on the installer's address page a bad address is refused and asked again.
# Prints the installer's size and how long a silent install took.
# Exits 77 (skipped) where mingw-w64, Wine, makensis, the zh_CN.UTF-8 locale,
# the X tools or Qt for Windows cannot be had.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/chat-world.sh
source "$ROOT/scripts/lib/chat-world.sh"
# shellcheck source=../../scripts/lib/wine-client.sh
source "$ROOT/scripts/lib/wine-client.sh"
wine_client_prerequisites makensis iconv python3 || exit 77

"$ROOT/scripts/build-windows"
BIN="$ROOT/build-windows/bin"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$ROOT/build-windows/CMakeCache.txt")
SETUP="$ROOT/build-windows/packages/mek_im-$version-setup.exe"
[ -f "$SETUP" ] || { echo "FAIL: scripts/build-windows made no $SETUP"; exit 1; }

begin_wine_world
# Wine would turn the installer's shortcut into a menu entry of this machine.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

program="$WINEPREFIX/drive_c/Program Files/mek_im"
exchange="$WORLD/d/mek"
settings="$exchange/configurations/mek_companion.ini"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Mek即时通讯.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\mek_im'
# The client and what it needs beside it.
client_files=(Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll imageformats/qjpeg.dll libgcc_s_seh-1.dll
  libstdc++-6.dll libwinpthread-1.dll mek_browser.dll mek_im.exe platforms/qwindows.dll
  qtbase_zh_CN.qm send.jpg styles/qwindowsvistastyle.dll)

# A value under the uninstall key, "" without one (reg writes code page 936).
key_value() {
  { wine reg query "$key" /v "$1" 2>/dev/null || true; } | iconv -f GBK -t UTF-8 | tr -d '\r' |
    sed -n "s/^ *$1 *REG_[A-Z]* *//p"
}
# What an install has left, or "nothing".
leftovers() {
  local left=()
  [ ! -e "$program" ] || left+=("C:\\Program Files\\mek_im")
  [ ! -e "$exchange" ] || left+=("D:\\mek")
  [ ! -e "$shortcut" ] || left+=("the Start-menu entry")
  ! wine reg query "$key" >/dev/null 2>&1 || left+=("the uninstall key")
  echo "${left[*]:-nothing}"
}
# Runs the installer; prints "exit N".
run_setup() {
  local status=0
  wine "$SETUP" "$@" >>"$WORLD/setup.log" 2>&1 || status=$?
  echo "exit $status"
}
# The files of the program folder, sorted, on one line.
installed_programs() {
  (cd "$program" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
}
differing_from_build() { # folder, files: those not the same as in the build
  local folder=$1 f out=()
  shift
  for f in "$@"; do cmp -s "$BIN/$f" "$folder/$f" || out+=("$f"); done
  echo "${out[*]:-none}"
}

# The desktop first: Wine's processes take the display they start with.
start_desktop
make_wine_prefix
start_service
password=$(ensure_account 10001)

echo "== refusals, on a machine with nothing installed"
for address in "ftp://127.0.0.1:8080" "http://" "127.0.0.1:8080" "http://user@127.0.0.1:8080" "http://127.0.0.1:99999"; do
  check "a silent install with /URL=$address exits non-zero and installs nothing" "exit 3; nothing" \
    "$(run_setup /S "/URL=$address"); $(leftovers)"
done
check "a silent install without /URL exits non-zero and installs nothing" "exit 3; nothing" \
  "$(run_setup /S); $(leftovers)"
rm "$WINEPREFIX/dosdevices/d:"
check "without drive D: a silent install exits non-zero and installs nothing" "exit 2; nothing" \
  "$(run_setup /S "/URL=$SERVICE_URL"); $(leftovers)"
ln -s "$WORLD/d" "$WINEPREFIX/dosdevices/d:"

echo "== a silent install"
started=$(date +%s%N)
status=$(run_setup /S "/URL=$SERVICE_URL")
install_ms=$((($(date +%s%N) - started) / 1000000))
check "the silent install succeeds" "exit 0" "$status"
check "the program folder holds the client, what it needs and the uninstaller, and no test program" \
  "${client_files[*]} uninstall.exe" "$(installed_programs)"
check "the installed programs are the build's" none "$(differing_from_build "$program" "${client_files[@]}")"
check "D:\\mek\\configurations holds the build's companions" none \
  "$(differing_from_build "$exchange/configurations" init.exe get_url.exe send.exe)"
check "D:\\mek\\cache is made" yes "$([ -d "$exchange/cache" ] && echo yes || echo no)"
check "mek_companion.ini holds the address given" "$(printf '[server]\r\nurl=%s\r\n' "$SERVICE_URL" | cat -A)" \
  "$(cat -A "$settings" 2>&1)"
check "the Start-menu entry starts the client" yes \
  "$(grep -aqF 'C:\Program Files\mek_im\mek_im.exe' "$shortcut" 2>/dev/null && echo yes || echo no)"
check "the uninstall key names the program" "Mek即时通讯 $version" "$(key_value DisplayName) $(key_value DisplayVersion)"
check "the uninstall key has a publisher" yes "$([ -n "$(key_value Publisher)" ] && echo yes || echo no)"
check "the uninstall key names the uninstaller" \
  '"C:\Program Files\mek_im\uninstall.exe" | "C:\Program Files\mek_im\uninstall.exe" /S' \
  "$(key_value UninstallString) | $(key_value QuietUninstallString)"
size=$(key_value EstimatedSize)
on_disk=$(du -sk "$program" | cut -f1)
check "the uninstall key's size is that of the program folder (${on_disk} KiB)" yes \
  "$([ -n "$size" ] && [ $((size * 10)) -ge $((on_disk * 9)) ] && [ $((size * 10)) -le $((on_disk * 11)) ] && echo yes || echo "no ($size)")"
check "the installer's version block names the product and its version" "mek_im $version" "$(python3 - "$SETUP" <<'EOF'
import re, sys
words = [w.decode('utf-16-le') for w in re.findall(rb'(?:[\x20-\x7e]\x00){2,}', open(sys.argv[1], 'rb').read())]
value = lambda name: words[words.index(name) + 1] if name in words else '(none)'
print(value('ProductName'), value('ProductVersion'))
EOF
)"

echo "== the installed client signs in through the installed companions"
wine 'C:\Program Files\mek_im\mek_im.exe' >"$WORLD/client.log" 2>&1 &
client=$!
MEK_PIDS+=("$client")
login=$(wait_for_window Mek_im) || give_up "the installed client showed no login window"
log_in "$login" 10001 "$password"
wait_for_window Mek_im 1012x618 >/dev/null || give_up "the installed client did not sign in"
echo "ok: the installed client signs in and opens the chat window"
# Windows keeps a running program's file: the install must not begin.
written=$(stat -c %y "$program/uninstall.exe")
check "while the client runs, a silent install exits non-zero and writes nothing" "exit 5; $written" \
  "$(run_setup /S); $(stat -c %y "$program/uninstall.exe")"
{ wineserver -k; wait "$client"; } 2>/dev/null || true

echo "== installing again over it"
printf '[server]\r\nurl=%s\r\n; set by hand\r\n' "$SERVICE_URL" >"$settings"
changed=$(cat -A "$settings")
echo old >"$program/mek_im.exe"
echo old >"$exchange/configurations/send.exe"
check "the second silent install succeeds" "exit 0" "$(run_setup /S /URL=http://127.0.0.1:1 '/D=C:\elsewhere')"
check "it keeps the changed mek_companion.ini" "$changed" "$(cat -A "$settings")"
check "it replaces the client and the companions" "none none" \
  "$(differing_from_build "$program" mek_im.exe) $(differing_from_build "$exchange/configurations" send.exe)"
check "/D= does not move the program" "no" "$([ -e "$WINEPREFIX/drive_c/elsewhere" ] && echo yes || echo no)"

echo "== the registered silent uninstall"
quiet=$(key_value QuietUninstallString)
uninstaller=${quiet%\" *}
# The uninstaller hands its work to a copy of itself and returns at once.
wine "${uninstaller#\"}" "${quiet##*\" }" >>"$WORLD/setup.log" 2>&1
for _ in $(seq 300); do
  [ "$(leftovers)" = "D:\\mek" ] && break
  sleep 0.2
done
check "it removes the programs, the Start-menu entry and the key, and leaves D:\\mek" "D:\\mek" "$(leftovers)"
check "D:\\mek keeps the settings and the companions" "$changed; none" \
  "$(cat -A "$settings"); $(differing_from_build "$exchange/configurations" init.exe get_url.exe)"

echo "== the address page, on a machine without D:\\mek"
rm -rf "$exchange"
wine "$SETUP" >>"$WORLD/setup.log" 2>&1 &
MEK_PIDS+=($!)
caption="Mek即时通讯 安装"
setup=$(wait_for_window "$caption") || give_up "the installer showed no window"
# The welcome page, then the address page with the address box holding the keyboard.
xdotool windowactivate --sync "$setup" key Return
xdotool type --delay 30 "ftp://127.0.0.1"
xdotool key Return
box=""
for _ in $(seq 100); do
  box=$(xdotool search --onlyvisible --name "^$caption\$" 2>/dev/null | grep -vx "$setup" | head -n 1 || true)
  [ -n "$box" ] && break
  sleep 0.1
done
[ -n "$box" ] || give_up "a bad address on the address page showed no message"
echo "ok: a bad address on the address page is refused with a message"
xdotool windowactivate --sync "$box" key Return
for _ in $(seq 100); do xdotool getwindowname "$box" >/dev/null 2>&1 || break; sleep 0.1; done
xdotool windowactivate --sync "$setup" key ctrl+a
xdotool type --delay 30 "$SERVICE_URL"
xdotool key Return
for _ in $(seq 300); do
  [ -n "$(key_value DisplayName)" ] && break
  sleep 0.2
done
check "the address typed again is installed" "$(printf '[server]\r\nurl=%s\r\n' "$SERVICE_URL" | cat -A)" \
  "$(cat -A "$settings" 2>&1)"

bytes=$(stat -c %s "$SETUP")
echo "measured: the installer is $bytes bytes, $(awk "BEGIN { printf \"%.1f\", $bytes / 1048576 }") MiB (goal: under 30 MB)"
echo "measured: a silent install under Wine took $((install_ms / 1000)).$(printf '%03d' $((install_ms % 1000))) s"
exit $failures
