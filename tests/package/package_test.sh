#!/usr/bin/env bash
# Builds the Debian packages from a build tree configured for /usr, checks
# them with lintian (any error fails), unpacks them into a scratch root and
# runs them from there: the service starts as its systemd unit would, with
# the packaged settings file adapted to a scratch database; the client's
# launcher seeds a fresh exchange folder, and a person signs in on that first
# start (under an Xvfb of its own) against that service; a folder that is
# already set up is left as it is.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$1" && pwd)
WORLD=$(mktemp -d)
# shellcheck source=../../scripts/lib/chat-world.sh
source "$HERE/../../scripts/lib/chat-world.sh"
trap 'stop_world; rm -rf "$WORLD"' EXIT
unset QT_QPA_PLATFORM XDG_DATA_HOME
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Polls a condition for up to 20 s.
wait_for() {
  for _ in $(seq 200); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

cpack --config "$BUILD/CPackConfig.cmake" -B "$WORLD/packages" >"$WORLD/cpack.log" 2>&1 ||
  { cat "$WORLD/cpack.log" >&2; fail "cpack"; }
client_deb=$(ls "$WORLD"/packages/mek-im_*.deb)
server_deb=$(ls "$WORLD"/packages/mek-server_*.deb)

for deb in "$client_deb" "$server_deb"; do
  lintian --fail-on error "$deb" || fail "lintian finds errors in $(basename "$deb")"
done

# Settings an administrator edits must survive upgrades.
while read -r deb file; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx "$file" ||
    fail "$file is not a conffile of $(basename "$deb")"
done <<LIST
$client_deb /etc/mek/companion.ini
$server_deb /etc/mek-server/mek-server.conf
LIST

root="$WORLD/root"
dpkg-deb -x "$client_deb" "$root"
dpkg-deb -x "$server_deb" "$root"
root=$(readlink -f "$root")
programs="$root/usr/libexec/mek_im"

# The desktop entry starts the launcher and names an icon that is there.
desktop="$root/usr/share/applications/mek_im.desktop"
grep -qx 'Exec=mek_im' "$desktop" || fail "the desktop entry does not start mek_im"
grep -qx 'Icon=mek_im' "$desktop" || fail "the desktop entry names another icon"
[ -f "$root/usr/share/icons/hicolor/48x48/apps/mek_im.png" ] || fail "no 48x48 icon"

# True once the launcher has handed over to the client.
is_client() { [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$programs/mek_im" ]; }

# The service, started as its unit starts it, with its settings file
# pointed at a scratch database and a free port.
unit="$root/lib/systemd/system/mek-server.service"
read -r -a command < <(sed -n 's/^ExecStart=//p' "$unit")
[ "${command[*]}" = "/usr/bin/mek_server serve --config /etc/mek-server/mek-server.conf" ] ||
  fail "the unit runs: ${command[*]}"
sed -e 's|^listen = .*|listen = "127.0.0.1:0"|' -e "s|^database = .*|database = \"$WORLD/mek.sqlite\"|" \
  "$root${command[3]}" >"$WORLD/mek-server.conf"
"$root${command[0]}" serve --config "$WORLD/mek-server.conf" >"$WORLD/service.out" 2>"$WORLD/service.log" &
MEK_PIDS+=($!)
listening() { grep -q '^listening on ' "$WORLD/service.out"; }
wait_for listening || { cat "$WORLD/service.log" >&2; fail "the service did not start"; }
address=$(sed -n 's/^listening on \([0-9.:]*\).*/\1/p' "$WORLD/service.out")
curl -fsS "http://$address/healthz" >/dev/null || fail "/healthz does not answer"
[ -f "$WORLD/mek.sqlite" ] || fail "the service did not use the database of its settings file"

# The administrator names the service in the system-wide settings before
# anyone's first start, and gives a person an account.
sed -i "s|^url=.*|url=http://$address|" "$root/etc/mek/companion.ini"
password=$(ensure_account 10001)

# A fresh HOME: the exchange folder is made with the companions linked in and
# the system-wide settings copied, and the person signs in at once.
start_xvfb 1280x800
mkdir "$WORLD/fresh"
HOME="$WORLD/fresh" "$root/usr/bin/mek_im" >"$WORLD/fresh.log" 2>&1 &
MEK_PIDS+=($!)
client=$!
window_of $client >/dev/null || { cat "$WORLD/fresh.log" >&2; fail "no login window after a first start"; }
configurations="$WORLD/fresh/.local/share/mek/configurations"
for name in init.exe get_url.exe send.exe; do
  [ "$(readlink "$configurations/$name")" = "$programs/$name" ] || fail "$name is not linked to the installed one"
done
cmp "$configurations/mek_companion.ini" "$root/etc/mek/companion.ini" || fail "mek_companion.ini is not the system-wide one"
# sign_in takes any new window whose name matches without regard to case,
# and the message box of a refused login is named "mek_im": the chat window
# is the one named exactly "Mek_im".
sign_in $client 10001 "$password" 0 && [ "$(xdotool getwindowname "$CHAT_WINDOW")" = "Mek_im" ] ||
  { cat "$WORLD/fresh.log" "$WORLD/service.log" >&2; fail "the first start cannot sign in"; }

# An exchange folder (here in XDG_DATA_HOME) that already holds settings and
# a companion of the person's own: those stay, the missing ones are linked.
data="$WORLD/own/data"
configurations="$data/mek/configurations"
mkdir -p "$configurations"
printf '[server]\nurl=http://own.example:1\n' >"$configurations/mek_companion.ini"
echo own >"$configurations/send.exe"
cp "$configurations/mek_companion.ini" "$configurations/send.exe" "$WORLD/own"
HOME="$WORLD/own" XDG_DATA_HOME="$data" QT_QPA_PLATFORM=offscreen "$root/usr/bin/mek_im" >"$WORLD/own.log" 2>&1 &
MEK_PIDS+=($!)
wait_for is_client $! || { cat "$WORLD/own.log" >&2; fail "the launcher did not start the client"; }
cmp "$configurations/mek_companion.ini" "$WORLD/own/mek_companion.ini" || fail "mek_companion.ini was replaced"
cmp "$configurations/send.exe" "$WORLD/own/send.exe" || fail "the person's send.exe was replaced"
[ "$(readlink "$configurations/init.exe")" = "$programs/init.exe" ] || fail "the missing init.exe was not linked"

echo "packages, launcher and service: ok"
