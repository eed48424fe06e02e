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
# shellcheck source=../../scripts/lib/chat-world.sh
source "$ROOT/scripts/lib/chat-world.sh"
# shellcheck source=../../scripts/lib/wine-client.sh
source "$ROOT/scripts/lib/wine-client.sh"
wine_client_prerequisites xclip compare || exit 77

"$ROOT/scripts/build-windows"
BIN="$ROOT/build-windows/bin"

begin_wine_world

# Waits until a line of the service's log matches $1.
wait_for_log() {
  for _ in $(seq 300); do
    grep -qE "$1" "$WORLD/service.log" && return 0
    sleep 0.1
  done
  return 1
}

start_desktop
make_wine_prefix
mkdir -p "$WORLD/d/mek/cache" "$WORLD/d/mek/configurations"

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
# The window shows before its first paint, which is waited for.
for _ in $(seq 50); do
  import -window "$login" "$WORLD/login.png"
  [ "$(convert "$WORLD/login.png" -format '%k' info:)" -gt 1 ] && break
  sleep 0.1
done
convert "$WORLD/login.png" -crop 20x25+472+264 +repage "$WORLD/mi.png"
convert "$WORLD/login.png" -crop 20x25+492+264 +repage "$WORLD/ma.png"
differing=$(compare -metric AE "$WORLD/mi.png" "$WORLD/ma.png" null: 2>&1 || true)
inked=$(convert "$WORLD/login.png" -crop 40x25+472+264 -threshold 50% -format '%[fx:int(w*h*(1-mean))]' info:)
check "the Chinese label is drawn in glyphs, not boxes" yes "$([ "${differing%% *}" -gt 20 ] && [ "$inked" -gt 40 ] && echo yes || echo "no ($differing differ, $inked inked)")"

log_in "$login" 10001 wrong
box=$(wait_for_window mek_im) || give_up "a wrong password showed no message box"
echo "ok: a wrong password shows the message box"
xdotool windowactivate --sync "$box" key Return
for _ in $(seq 100); do xdotool getwindowname "$box" >/dev/null 2>&1 || break; sleep 0.1; done

log_in "$login" 10001 "$password"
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
