#!/usr/bin/env bash
# orvane.exe under wine: build size, start-up cost (a new prefix, a cold and a
# warm wineserver, next to the native program), and the PC/SC SCAN round trip
# under wine (through the test-only winscard.dll relay) next to native.
set -euo pipefail
BUILD="$(cd "${1:?usage: windows.sh BUILD_DIR}" && pwd)"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
EXE="$BUILD/windows/nfc_reader/orvane.exe"
WINE_RUN="$ROOT/tests/windows/wine_run.sh"
if [ ! -f "$EXE" ]; then
  echo "windows: skipped (no $EXE: the Windows checks are off)"
  exit 0
fi
export ORVANE_WINEPREFIX="$BUILD/windows/wineprefix"
TMP="$(mktemp -d)"
trap 'ORVANE_WINEPREFIX="$TMP/prefix" "$WINE_RUN" --stop; "$WINE_RUN" --stop; rm -rf "$TMP"' EXIT

now_ms() { date +%s%N | awk '{ printf "%.1f", $1 / 1e6 }'; }
# Milliseconds from start to exit of one bridge that is told QUIT at once.
one_start() {
  local start end
  start=$(now_ms)
  echo QUIT | "$@" >/dev/null
  end=$(now_ms)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
runs() {
  local count="$1"; shift
  for _ in $(seq "$count"); do one_start "$@"; done | median
}

size=$(stat -c %s "$EXE")
x86_64-w64-mingw32-strip -o "$TMP/orvane.exe" "$EXE"
stripped=$(stat -c %s "$TMP/orvane.exe")

first=$(ORVANE_WINEPREFIX="$TMP/prefix" one_start "$WINE_RUN" "$EXE" bridge)
ORVANE_WINEPREFIX="$TMP/prefix" "$WINE_RUN" --stop
rm -rf "$TMP/prefix"

"$WINE_RUN" --prepare   # the build's prefix exists after this
cold=$(for _ in 1 2 3 4 5; do "$WINE_RUN" --stop; sleep 0.5; one_start "$WINE_RUN" "$EXE" bridge; done | median)
"$WINE_RUN" --prepare
warm=$(runs 20 "$WINE_RUN" "$EXE" bridge)
native=$(PCSCLITE_CSOCK_NAME="$TMP/no-pcscd" runs 20 "$BUILD/nfc_reader/orvane" bridge)

pcsc_native="skipped (needs root)" pcsc_wine="skipped (needs root)"
if [ "$(id -u)" -eq 0 ]; then
  COUNT=200
  with_pcscd() { "$ROOT/tests/pcsc/with_pcscd.sh" "$ROOT/tests/pcsc/readers/acs" "$@"; }
  pcsc_native="$(with_pcscd "$BUILD/bench/pcsc_bridge" roundtrip $COUNT) us"
  pcsc_wine="$(ORVANE_TEST_EXE="$EXE" \
    ORVANE_TEST_RUNNER="$ROOT/tests/windows/wine_scard_run.sh $BUILD/windows/tests/windows/winscard.dll" \
    ORVANE_SCARD_RELAY_HOST="$BUILD/tests/windows/scard_relay_host" \
    with_pcscd "$BUILD/bench/pcsc_bridge" roundtrip $COUNT) us"
fi

row() { printf '| %-62s | %-16s |\n' "$1" "$2"; }
row "measure" "value"
printf '|%s|%s|\n' "$(printf -- '-%.0s' {1..64})" "$(printf -- '-%.0s' {1..18})"
row "orvane.exe size (static, release)" "$size bytes"
row "orvane.exe size, stripped" "$stripped bytes"
row "first start with a new wine prefix (QUIT at once)" "$first ms"
row "start with a cold wineserver, median of 5" "$cold ms"
row "start with a warm wineserver, median of 20" "$warm ms"
row "native orvane, same, median of 20" "$native ms"
row "PC/SC SCAN round trip with card, native, median of 200" "$pcsc_native"
row "PC/SC SCAN round trip with card, wine + relay, median of 200" "$pcsc_wine"

# Tray mode over HTTPS: wine start -> icon, card laid on -> report, wine next to native.
if [ "$(id -u)" -eq 0 ] && [ -f "$BUILD/windows/tests/windows/trust_root.exe" ]; then
  "$ROOT/tests/pcsc/with_pcscd.sh" "$ROOT/tests/pcsc/readers/acs" "$ROOT/tests/tray/with_tray.sh" \
    python3 "$ROOT/bench/windows_tray.py" "$BUILD" | grep '^|'
else
  row "tray mode under wine" "skipped (needs root and the full Windows build)"
fi
