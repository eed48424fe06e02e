# shellcheck shell=bash
# Shared by the tests that drive the Windows client under Wine
# (tests/windows/): what they need, a private Wine prefix with D: mapped into
# a scratch folder, a desktop under Xvfb, and the client's windows.
# Needs: ROOT (the source tree) and BUILD (the Linux build, with mek_server).
# Source scripts/lib/chat-world.sh first.

# Says why the client cannot be run here and fails, when something is missing;
# extra tools the caller needs may be named.
wine_client_prerequisites() {
  local tool
  for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver Xvfb xdotool openbox import "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps installs it)"; return 1; }
  done
  locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8' ||
    { echo "skipped: the zh_CN.UTF-8 locale is missing (scripts/install-deps makes it)"; return 1; }
  "$ROOT/scripts/build-qt-windows" --where >/dev/null ||
    { echo "skipped: Qt for Windows is not built (scripts/build-qt-windows builds it)"; return 1; }
  [ -x "$BUILD/bin/mek_server" ] || { echo "skipped: $BUILD has no mek_server"; return 1; }
}

# Makes the scratch folder WORLD, with Wine's settings for it (code page 936),
# and removes it, with everything started in it, when the script ends.
begin_wine_world() {
  WORLD=$(mktemp -d)
  export WINEPREFIX="$WORLD/prefix" WINEDEBUG=-all LC_ALL=zh_CN.UTF-8
  trap end_wine_world EXIT
}
end_wine_world() {
  # Quietly: the shell would report each Wine process killed.
  { wineserver -k; stop_world; } 2>/dev/null || true
  rm -rf "$WORLD"
}

# Makes the prefix $WINEPREFIX (no Mono or Gecko installer is wanted while it
# is made), its log in $1. A first boot seldom fails on a loaded machine; it
# is then tried once more, saying so, and a second failure shows the log.
boot_wine_prefix() {
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >>"$1" 2>&1 && return 0
  echo "wineboot failed; trying once more"
  wineserver -k 2>/dev/null || true
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >>"$1" 2>&1 && return 0
  echo "wineboot failed again:"
  tail -n 20 "$1"
  return 1
}

# A fresh prefix with D: mapped to $WORLD/d.
make_wine_prefix() {
  boot_wine_prefix "$WORLD/wineboot.log"
  mkdir -p "$WORLD/d"
  ln -s "$WORLD/d" "$WINEPREFIX/dosdevices/d:"
}

# Xvfb with a window manager: with openbox a window's geometry is its client area.
start_desktop() {
  start_xvfb 1280x1024
  openbox >"$WORLD/openbox.log" 2>&1 &
  MEK_PIDS+=($!)
}

# Ends the test at a step that the next ones need, with a screenshot in the
# Windows build's folder.
give_up() {
  local shot
  shot="$ROOT/build-windows/$(basename "$0" .sh).png"
  echo "FAIL: $1"
  import -window root "$WORLD/screen.png" 2>/dev/null && cp "$WORLD/screen.png" "$shot" &&
    echo "screenshot: $shot"
  if [ -f "$WORLD/service.log" ]; then
    echo "== service log"
    tail -n 20 "$WORLD/service.log"
  fi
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

# Types an account and a password into the login window (replacing what the
# boxes hold) and clicks 登录.
log_in() {
  local login=$1 field
  for field in "236 $2" "276 $3"; do
    click_in "$login" 640 "${field%% *}"
    xdotool key ctrl+a
    xdotool type --delay 30 "${field#* }"
  done
  click_in "$login" 640 320
}
