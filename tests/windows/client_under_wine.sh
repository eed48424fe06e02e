#!/usr/bin/env bash
# mek_im.exe under Wine, driven through its windows as a person would (xdotool
# under Xvfb, with a window manager), with the Windows companions against the
# real mek_server of the Linux build in $1:
# - the login window shows at its client size, its Chinese texts drawn;
# - a wrong password shows the message box, the right one the chat window;
# - a recipient has get_url.exe answer, and the system's web browser control
#   asks the service for that page;
# - a message with Chinese text and an emoji reaches the service once.
# The program is laid out as the setup program lays it out, under
# C:\Program Files\mek_im, with the exchange folder on D:.
# Exits 77 (skipped) where mingw-w64, Wine, the zh_CN.UTF-8 locale, the X
# tools or Qt for Windows cannot be had.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver Xvfb xdotool openbox xclip import compare; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps installs it)"; exit 77; }
done
locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8' ||
  { echo "skipped: the zh_CN.UTF-8 locale is missing (scripts/install-deps makes it)"; exit 77; }
"$ROOT/scripts/build-qt-windows" --where >/dev/null ||
  { echo "skipped: Qt for Windows is not built (scripts/build-qt-windows builds it)"; exit 77; }
[ -x "$BUILD/bin/mek_server" ] || { echo "skipped: $BUILD has no mek_server"; exit 77; }

"$ROOT/scripts/build-windows"
BIN="$ROOT/build-windows/bin"

WORLD=$(mktemp -d)
# shellcheck source=../../scripts/lib/chat-world.sh
source "$ROOT/scripts/lib/chat-world.sh"
export WINEPREFIX="$WORLD/prefix" WINEDEBUG=-all LC_ALL=zh_CN.UTF-8
cleanup() {
  wineserver -k 2>/dev/null || true
  stop_world
  rm -rf "$WORLD"
}
trap cleanup EXIT

failures=0
check() { # description, expected, actual
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
# Ends the test at a step that the next ones need.
give_up() {
  echo "FAIL: $1"
  import -window root "$WORLD/screen.png" 2>/dev/null && cp "$WORLD/screen.png" "$BUILD/client_under_wine.png" &&
    echo "screenshot: $BUILD/client_under_wine.png"
  echo "== service log"
  tail -n 20 "$WORLD/service.log"
  exit 1
}

# Waits for a shown window whose caption is exactly $1 (xdotool matches names
# without regard to case, and the message box is "mek_im") and, with $2, whose
# client area is that size; prints its id.
wait_for_window() {
  local id
  for _ in $(seq 600); do
    for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
      [ "$(xdotool getwindowname "$id")" = "$1" ] || continue
      [ -z "${2:-}" ] || [ "$(size_of "$id")" = "$2" ] || continue
      echo "$id"
      return 0
    done
    sleep 0.1
  done
  return 1
}
size_of() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "${WIDTH}x${HEIGHT}"
}
# Waits until a line of the service's log matches $1.
wait_for_log() {
  for _ in $(seq 300); do
    grep -qE "$1" "$WORLD/service.log" && return 0
    sleep 0.1
  done
  return 1
}

start_xvfb 1280x1024
openbox >"$WORLD/openbox.log" 2>&1 &
MEK_PIDS+=($!)

# A fresh prefix; no Mono or Gecko installer is wanted while it is made.
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
mkdir -p "$WORLD/d/mek/cache" "$WORLD/d/mek/configurations"
ln -s "$WORLD/d" "$WINEPREFIX/dosdevices/d:"

program="$WINEPREFIX/drive_c/Program Files/mek_im"
mkdir -p "$program"
cp -r "$BIN"/mek_im.exe "$BIN"/*.dll "$BIN"/qtbase_zh_CN.qm "$BIN"/send.jpg \
  "$BIN"/platforms "$BIN"/imageformats "$BIN"/styles "$program/"

start_service
password=$(ensure_account 10001)
ensure_account 10002 >/dev/null
for c in init get_url send; do cp "$BIN/$c.exe" "$WORLD/d/mek/configurations/"; done
printf '[server]\r\nurl=%s\r\n' "$SERVICE_URL" >"$WORLD/d/mek/configurations/mek_companion.ini"

wine 'C:\Program Files\mek_im\mek_im.exe' >"$WORLD/client.log" 2>&1 &
MEK_PIDS+=($!)

login=$(wait_for_window Mek_im) || give_up "the login window did not show"
check "the login window's client area at 96 dots per inch" 843x474 "$(size_of "$login")"
# The two characters of 密码 are drawn apart: a font without them would draw
# the same empty box twice.
import -window "$login" "$WORLD/login.png"
convert "$WORLD/login.png" -crop 20x25+472+264 +repage "$WORLD/mi.png"
convert "$WORLD/login.png" -crop 20x25+492+264 +repage "$WORLD/ma.png"
differing=$(compare -metric AE "$WORLD/mi.png" "$WORLD/ma.png" null: 2>&1 || true)
inked=$(convert "$WORLD/login.png" -crop 40x25+472+264 -threshold 50% -format '%[fx:int(w*h*(1-mean))]' info:)
check "the Chinese label is drawn in glyphs, not boxes" yes "$([ "${differing%% *}" -gt 20 ] && [ "$inked" -gt 40 ] && echo yes || echo "no ($differing differ, $inked inked)")"

type_in "$login" 640 236 10001
type_in "$login" 640 276 wrong
click_in "$login" 640 320
box=$(wait_for_window mek_im) || give_up "a wrong password showed no message box"
echo "ok: a wrong password shows the message box"
xdotool windowactivate --sync "$box" key Return
for _ in $(seq 100); do xdotool getwindowname "$box" >/dev/null 2>&1 || break; sleep 0.1; done

click_in "$login" 640 276
xdotool key ctrl+a
xdotool type --delay 30 "$password"
click_in "$login" 640 320
chat=$(wait_for_window Mek_im 1012x618) || give_up "the right password did not open the chat window"
echo "ok: the right password opens the chat window at its client size"

open_conversation "$chat" 10002
# The log hides the page's token.
wait_for_log ' GET /c/\*+ 200 ' || give_up "the browser control asked the service for no page"
echo "ok: the browser control asks the service for the conversation page"
page=$(head -n 1 "$WORLD/d/mek/cache/web_url.txt" | tr -d '\r')

# Through the clipboard, as a person pastes: the keyboard of X has no emoji.
message='你好，世界 😀'
printf '%s' "$message" | xclip -selection clipboard -loops 1 &
click_in "$chat" 668 520
xdotool key ctrl+v
click_in "$chat" 952 584
wait_for_log ' POST /api/messages 201 ' || give_up "no message reached the service"
texts=$(curl -sf "$page/messages?after=0" | python3 -c '
import json, sys
print(json.dumps([m["text"] for m in json.load(sys.stdin)["messages"]], ensure_ascii=False))')
check "the message is stored once, with its Chinese text and emoji" "[\"$message\"]" "$texts"

exit $failures
