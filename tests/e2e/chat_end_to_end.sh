#!/usr/bin/env bash
# Two people chat through the real client, companions and service: each signs
# in through the login window, opens the conversation with the other and
# sends a message; then each one's conversation page holds both messages.
# Runs under an X server of its own (Xvfb), driven with xdotool.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
WORLD=$(mktemp -d)
# shellcheck source=../../scripts/lib/chat-world.sh
source "$(dirname "$0")/../../scripts/lib/chat-world.sh"
trap 'stop_world; rm -rf "$WORLD"' EXIT
unset QT_QPA_PLATFORM
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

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

start_client alice 0
pid_a=$CLIENT_PID
start_client bob 1040
pid_b=$CLIENT_PID
sign_in "$pid_a" 10001 "$password_a" 0
chat_a=$CHAT_WINDOW
sign_in "$pid_b" 10002 "$password_b" 1040
chat_b=$CHAT_WINDOW
open_conversation "$chat_a" 10002
open_conversation "$chat_b" 10001
send_message "$chat_a" "$message_a"
send_message "$chat_b" "$message_b"
sleep 1

# Each side's page (the address its client loaded) holds both messages.
status=0
for side in alice bob; do
  page=$(head -n 1 "$WORLD/$side/mek/cache/web_url.txt" | tr -d '\r')
  case "$page" in http://*) ;; *) echo "FAIL: $side has no conversation page: $page"; status=1; continue ;; esac
  if curl -sf "$page/messages?after=0" | python3 -c '
import json, sys
texts = [(m["from"], m["text"]) for m in json.load(sys.stdin)["messages"]]
want = [("10001", "你好，我是 10001 <b>&"), ("10002", "收到！第二行\n也到了")]
sys.exit(0 if texts == want else "got %r" % texts)'; then
    echo "ok: $side's page shows both messages"
  else
    echo "FAIL: $side's page"
    status=1
  fi
done
exit $status
