#!/usr/bin/env bash
# The real companions against the real service: the login answers, and a
# message sent while the service is down waits in the outbox and is delivered
# once, in order, when the service is back.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
WORLD=$(mktemp -d)
# shellcheck source=../../scripts/lib/chat-world.sh
source "$(dirname "$0")/../../scripts/lib/chat-world.sh"
trap 'stop_world; rm -rf "$WORLD"' EXIT

start_service
password=$(ensure_account 10001)
ensure_account 10002 >/dev/null
make_exchange alice
mek="$WORLD/alice/mek"
# MEK_COMPANIONS names a folder of other builds of the companions (the Windows
# ones), run through MEK_COMPANION_RUNNER (wine).
if [ -n "${MEK_COMPANIONS:-}" ]; then
  for c in init get_url send; do cp "$MEK_COMPANIONS/$c.exe" "$mek/configurations/$c.exe"; done
fi

# The client's side of the exchange: the information file in code page 936.
request() { # password, message
  printf '[user_information]\r\nuser_mek_account=10001\r\n[login_request]\r\nmek_account=10001\r\npassword=%s\r\n[aim_information]\r\naim_mek_account=10002\r\n[send]\r\ninclude=%s\r\n' \
    "$1" "$2" | iconv -f UTF-8 -t CP936 >"$mek/cache/mek_information.ini"
}
run() { (cd "$mek/configurations" && ${MEK_COMPANION_RUNNER:-} "./$1") 2>>"$WORLD/companions.log" || true; }
answer() { head -n 1 "$mek/cache/$1" | tr -d '\r'; }

request "wrong" ""
run init.exe
check "a wrong password is refused" 1 "$(answer parameter.txt)"
request "$password" ""
run init.exe
check "the right password is accepted" 3 "$(answer parameter.txt)"
run get_url.exe
page=$(answer web_url.txt)
check "the conversation page is on the service" "$SERVICE_URL/c/" "${page%/c/*}/c/"

# The service goes away; a message typed now waits in the outbox.
address=${SERVICE_URL#http://}
stop_world
MEK_PIDS=()
request "$password" '离线时写的\n第二行'
run send.exe
check "the message waits in the outbox" 1 "$(find "$mek/cache/outbox" -maxdepth 1 -name '*.msg' | wc -l)"
run init.exe
check "an unreachable service is answered 2" 2 "$(answer parameter.txt)"

# Back on the same address and database: the next send delivers both, in order, once.
MEK_LISTEN=$address start_service
request "$password" '回来了'
run send.exe
run get_url.exe # every run with a session flushes: nothing is left to send twice
check "the outbox is empty" 0 "$(find "$mek/cache/outbox" -maxdepth 1 -name '*.msg' | wc -l)"
texts=$(curl -sf "$page/messages?after=0" | python3 -c '
import json, sys
print(json.dumps([m["text"] for m in json.load(sys.stdin)["messages"]], ensure_ascii=False))')
check "each message is stored once, in order" '["离线时写的\n第二行", "回来了"]' "$texts"

[ $failures -eq 0 ] || { echo "companion log:"; cat "$WORLD/companions.log"; }
exit $failures
