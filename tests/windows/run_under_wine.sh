#!/usr/bin/env bash
# Cross-builds the Windows programs (scripts/build-windows) and runs them under
# Wine: the exchange tests, then the Windows companions against the real
# mek_server of the Linux build in $1. Wine runs in a private prefix in a
# scratch folder, with D: mapped to that folder and code page 936.
# Exits 77 (skipped) where mingw-w64, Wine or the zh_CN.UTF-8 locale is missing.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps installs it)"; exit 77; }
done
locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8' ||
  { echo "skipped: the zh_CN.UTF-8 locale is missing (scripts/install-deps makes it)"; exit 77; }

# shellcheck source=../../scripts/lib/wine-client.sh
source "$ROOT/scripts/lib/wine-client.sh"
"$ROOT/scripts/build-windows"
BIN="$ROOT/build-windows/bin"

SCRATCH=$(mktemp -d)
export WINEPREFIX="$SCRATCH/prefix" WINEDEBUG=-all LC_ALL=zh_CN.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

boot_wine_prefix "$SCRATCH/wineboot.log"
mkdir -p "$SCRATCH/d/mek"
ln -s "$SCRATCH/d" "$WINEPREFIX/dosdevices/d:"

failures=0
echo "== exchange tests under Wine"
MEK_TEST_EXCHANGE='D:\mek' wine "$BIN/exchange_tests.exe" || failures=$((failures + 1))

if [ -x "$BUILD/bin/mek_server" ]; then
  echo "== the Windows companions under Wine against mek_server"
  MEK_COMPANIONS="$BIN" MEK_COMPANION_RUNNER=wine \
    bash "$ROOT/tests/e2e/companions_against_service.sh" "$BUILD" || failures=$((failures + 1))
else
  echo "== the companions were not run: $BUILD has no mek_server"
fi
exit $failures
