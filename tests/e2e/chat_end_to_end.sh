#!/usr/bin/env bash
# Two people chat through the real client, companions and service: each signs
# in through the login window and opens the conversation with the other; then
# each message sent shows up on the other one's open page by itself, with no
# reload of the page and no polling: the service's request log holds one page
# load per side, their event streams, and no request for missed messages.
# Runs under an X server of its own (Xvfb), driven with xdotool; the pages are
# read through each client's DevTools endpoint.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$1" && pwd)
WORLD=$(mktemp -d)
# shellcheck source=../../scripts/lib/chat-world.sh
source "$HERE/../../scripts/lib/chat-world.sh"
trap 'stop_world; rm -rf "$WORLD"' EXIT
unset QT_QPA_PLATFORM
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

failures=0
check() { # description, command...
  local description=$1
  shift
  if "$@"; then
    echo "ok: $description"
  else
    echo "FAIL: $description"
    failures=$((failures + 1))
  fi
}

message_a="你好，我是 10001 <b>&"
message_b="收到！第二行
也到了"
start_xvfb 2100x700
bind_characters "$message_a$message_b"
start_service
password_a=$(ensure_account 10001)
password_b=$(ensure_account 10002)
make_exchange alice
make_exchange bob

# Each client's web view answers DevTools on a port of its own.
read -r devtools_alice devtools_bob < <(python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))')
QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:$devtools_alice start_client alice 0
pid_a=$CLIENT_PID
QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:$devtools_bob start_client bob 1040
pid_b=$CLIENT_PID
sign_in "$pid_a" 10001 "$password_a" 0
chat_a=$CHAT_WINDOW
sign_in "$pid_b" 10002 "$password_b" 1040
chat_b=$CHAT_WINDOW

# shows SIDE FROM TEXT [FROM TEXT...]: waits until the conversation page that
# side's client shows (at the address its companion found) lists exactly these
# messages, as text. With no messages: until the page is there and empty.
# shellcheck disable=SC2317 # called through check
shows() {
  local side=$1 devtools=devtools_$1 page expected
  shift
  page=$(head -n 1 "$WORLD/$side/mek/cache/web_url.txt" | tr -d '\r')
  expected=$(python3 -c 'import json, sys; a = sys.argv[1:]
print(json.dumps([a[i:i + 2] for i in range(0, len(a), 2)], ensure_ascii=False))' "$@")
  python3 "$HERE/page_value.py" "${!devtools}" "$page" '
    document.getElementById("messages") && Array.from(document.querySelectorAll("#messages li"),
      function (li) { return [li.querySelector(".from").textContent, li.querySelector(".text").textContent]; })' \
    "$expected" 30
}

open_conversation "$chat_a" 10002
check "alice's conversation page is open and empty" shows alice
open_conversation "$chat_b" 10001
check "bob's conversation page is open and empty" shows bob

send_message "$chat_a" "$message_a"
check "alice's message shows on bob's open page" shows bob 10001 "$message_a"
check "alice's message shows on her own page" shows alice 10001 "$message_a"
send_message "$chat_b" "$message_b"
check "bob's reply shows on alice's open page" shows alice 10001 "$message_a" 10002 "$message_b"
check "bob's reply shows on his own page" shows bob 10001 "$message_a" 10002 "$message_b"

# The clients go; a stream's request may be logged only once it has ended.
kill "$pid_a" "$pid_b" 2>/dev/null || true
wait "$pid_a" "$pid_b" 2>/dev/null || true
requests() { # GET requests for a path in the service's log, query left out
  awk -v path="$1" '$3 == "GET" { sub(/\?.*/, "", $4); if ($4 == path) n++ } END { print n + 0 }' \
    "$WORLD/service.log"
}
for _ in $(seq 100); do
  [ "$(requests '/c/***/events')" -ge 2 ] && break
  sleep 0.1
done
check "each side loaded its page once" [ "$(requests '/c/***')" -eq 2 ]
check "the pages opened event streams" [ "$(requests '/c/***/events')" -ge 2 ]
check "no page asked for missed messages" [ "$(requests '/c/***/messages')" -eq 0 ]

if [ $failures -ne 0 ]; then
  echo "service log:"
  cat "$WORLD/service.log"
fi
exit $failures
