#!/usr/bin/env bash
# Runs a Windows program under wine with the test-only winscard.dll in place of
# wine's stub, relaying its SCard calls to the pcscd of this namespace:
#   wine_scard_run.sh WINSCARD_DLL PROGRAM.exe [args...]
# Made for the inside of tests/pcsc/with_pcscd.sh. The program and the DLL are
# copied into a private folder, so the DLL is loaded from the program's own
# folder and never sits beside the real build. wine runs with a wineserver of
# its own (a private TMPDIR): a wineserver started outside this network
# namespace would open the relay's socket out there.
set -euo pipefail

dll="$1" exe="$2"; shift 2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
relay_host="${ORVANE_SCARD_RELAY_HOST:?path of scard_relay_host}"

work="$(mktemp -d)"
relay=
cleanup() {
  TMPDIR="$work/tmp" WINEPREFIX="${ORVANE_WINEPREFIX:-}" wineserver -k 2>/dev/null || true
  [ -z "$relay" ] || kill "$relay" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/tmp" "$work/app"
cp "$exe" "$work/app/"
cp "$dll" "$work/app/winscard.dll"

"$relay_host" >"$work/port" </dev/null &
relay=$!
for _ in $(seq 500); do [ -s "$work/port" ] && break; sleep 0.01; done
[ -s "$work/port" ] || { echo "wine_scard_run: relay host did not start" >&2; exit 1; }

rc=0
ORVANE_SCARD_RELAY_PORT="$(cat "$work/port")" TMPDIR="$work/tmp" WINEDLLOVERRIDES=winscard=n \
  "$here/wine_run.sh" "$work/app/$(basename "$exe")" "$@" || rc=$?
exit "$rc"
