# Shared by scripts/demo and the end-to-end test: a service, accounts, exchange
# folders with the companions, and clients driven through their windows.
# Needs: BUILD (the build folder) and WORLD (a folder for all the state).

MEK_PIDS=()

# A test's checks: each says ok or FAIL, and the failures are counted.
failures=0
check() { # description, expected, actual
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

stop_world() {
  local pid
  for pid in "${MEK_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}

# Starts mek_server on a free loopback port; sets SERVICE_URL.
start_service() {
  local log="$WORLD/service.log"
  "$BUILD/bin/mek_server" serve --listen "${MEK_LISTEN:-127.0.0.1:0}" --database "$WORLD/mek.sqlite" \
    2>"$log" >"$WORLD/service.out" &
  MEK_PIDS+=($!)
  local address=""
  for _ in $(seq 100); do
    address=$(sed -n 's/^listening on \([0-9.:]*\).*/\1/p' "$WORLD/service.out" "$log" 2>/dev/null | head -n 1)
    [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || { echo "mek_server did not start; see $log" >&2; return 1; }
  SERVICE_URL="http://$address"
}

# Creates an account with a random password the first time; prints the password.
ensure_account() {
  local number=$1 store="$WORLD/accounts"
  touch "$store" && chmod 600 "$store"
  local password
  password=$(sed -n "s/^$number //p" "$store")
  if [ -z "$password" ]; then
    password=$(head -c 9 /dev/urandom | base64 | tr '+/' 'xy')
    printf '%s\n' "$password" | "$BUILD/bin/mek_server" add-account "$number" --database "$WORLD/mek.sqlite" >/dev/null
    printf '%s %s\n' "$number" "$password" >>"$store"
  fi
  printf '%s' "$password"
}

# An exchange folder under $WORLD/<name>/mek, with the companions installed.
make_exchange() {
  local root="$WORLD/$1/mek"
  mkdir -p "$root/cache" "$root/configurations"
  local c
  for c in init get_url send; do
    cp "$BUILD/bin/$c.exe" "$root/configurations/$c.exe"
  done
  printf '[server]\r\nurl=%s\r\n' "$SERVICE_URL" >"$root/configurations/mek_companion.ini"
}

# Starts a client on an exchange folder; sets CLIENT_PID. With a second
# argument, its login window is moved that many pixels from the left, so that
# windows never lie on each other (there may be no window manager to place them).
start_client() {
  XDG_DATA_HOME="$WORLD/$1" "$BUILD/bin/mek_im" >"$WORLD/$1/client.log" 2>&1 &
  CLIENT_PID=$!
  MEK_PIDS+=("$CLIENT_PID")
  if [ $# -gt 1 ]; then
    xdotool windowmove "$(window_of "$CLIENT_PID")" "$2" 0
    # A window just shown takes keys only once the client has finished mapping it.
    sleep 1
  fi
}

# Those of the windows given after the name whose caption is exactly that
# name: xdotool's search ignores case, and the refusal box is "mek_im".
exactly_named() {
  local name=$1 w
  shift
  for w in "$@"; do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$name" ] && echo "$w"
  done
  return 0
}

# The visible window of a process with the given caption.
window_of() {
  local pid=$1 w
  for _ in $(seq 100); do
    w=$(exactly_named Mek_im $(xdotool search --all --onlyvisible --pid "$pid" --name '^Mek_im$' 2>/dev/null) |
      tail -n 1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}

# Gives each character beyond ASCII in the texts a keycode of its own, so that
# xdotool types it at once: left to itself, xdotool remaps a key for every
# such character, and the client may read the key before the new mapping.
bind_characters() {
  local code=180 keysym
  while IFS= read -r keysym; do
    [ $code -le 255 ] || { echo "too many characters to bind" >&2; return 1; }
    xmodmap -e "keycode $code = $keysym"
    code=$((code + 1))
  done < <(python3 -c 'import sys; print("\n".join(sorted({"U%04X" % ord(c) for c in sys.argv[1] if ord(c) > 127})))' "$*")
}

# Pixel places within the client area (96 dots per inch): twips / 15. With no
# window manager the keyboard goes to whichever window last took the focus,
# so the window is given it first.
click_in() {
  xdotool windowfocus "$1" mousemove --window "$1" "$2" "$3" click 1
  sleep 0.2
}
type_in() {
  click_in "$1" "$2" "$3"
  xdotool type --delay 30 "$4"
  sleep 0.2
}

# Signs in through the login window and waits for the chat window; sets CHAT_WINDOW.
sign_in() {
  local pid=$1 account=$2 password=$3 left=$4
  local login
  login=$(window_of "$pid")
  type_in "$login" 640 236 "$account"
  type_in "$login" 640 276 "$password"
  click_in "$login" 640 320
  # The chat window's native window is made again once the web view joins
  # it, so only a window that stays the same for a moment counts.
  local seen=""
  CHAT_WINDOW=""
  for _ in $(seq 40); do
    sleep 0.3
    seen=$CHAT_WINDOW
    CHAT_WINDOW=$(exactly_named Mek_im $(xdotool search --all --onlyvisible --pid "$pid" --name '^Mek_im$' 2>/dev/null |
      grep -v "^$login\$") | tail -n 1)
    [ -n "$CHAT_WINDOW" ] && [ "$CHAT_WINDOW" = "$seen" ] && break
  done
  if [ -z "$CHAT_WINDOW" ] || [ "$CHAT_WINDOW" != "$seen" ]; then
    import -window root "$WORLD/login-$account.png" 2>/dev/null || true
    echo "the login of $account was not accepted; screenshot $WORLD/login-$account.png" >&2
    return 1
  fi
  xdotool windowmove "$CHAT_WINDOW" "$left" 0
  sleep 0.5
}

# Names the recipient and confirms it in a chat window.
open_conversation() {
  type_in "$1" 136 92 "$2"
  click_in "$1" 268 92
  sleep 1.5
}

# Types a message, line by line, and clicks the send picture.
send_message() {
  local first=1 line
  click_in "$1" 668 520
  while IFS= read -r line; do
    [ $first -eq 1 ] || xdotool key Return
    first=0
    xdotool type --delay 30 "$line"
  done <<<"$2"
  click_in "$1" 952 584
}

# Starts an X server of its own on a free display; sets DISPLAY.
start_xvfb() {
  local fifo="$WORLD/xvfb.display"
  rm -f "$fifo"
  # -noreset: every xdotool call is a client, and the server must not reset
  # when the last one leaves while a client is starting.
  Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp -noreset 3>"$fifo" 2>"$WORLD/xvfb.log" &
  MEK_PIDS+=($!)
  for _ in $(seq 50); do
    [ -s "$fifo" ] && break
    sleep 0.1
  done
  [ -s "$fifo" ] || { echo "Xvfb did not start; see $WORLD/xvfb.log" >&2; return 1; }
  export DISPLAY=":$(head -n 1 "$fifo")"
  for _ in $(seq 50); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "Xvfb does not answer on $DISPLAY" >&2
  return 1
}
