#!/usr/bin/env bash
# Short taps under the real tray: a soak of TAPS_COUNT (300) taps of 0.5 s on
# the virtual PC/SC reader (0.63 s apart, so that they fall at every phase of
# pcscd's 0.4 s poll), registered with the substitute service; every tap
# must be read. Needs root for the private pcscd.
set -euo pipefail
BUILD="${1:?usage: taps.sh BUILD_DIR}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ] || [ ! -x "$BUILD/tests/tray/tray_readers_tests" ]; then
  echo "taps: skipped (needs root and the PC/SC tray tests)"
  exit 0
fi
COUNT="${TAPS_COUNT:-300}"
result=$(ORVANE_TAP_SECONDS=$(awk -v n="$COUNT" 'BEGIN { printf "%d", n * 1.13 + 2 }') \
  "$ROOT/tests/pcsc/with_pcscd.sh" "$ROOT/tests/pcsc/readers/acs" "$ROOT/tests/tray/with_tray.sh" \
  "$BUILD/tests/tray/tray_readers_tests" --gtest_filter=TrayReaders.EveryShortTapIsRead 2>&1 |
  sed -n 's/^taps read: //p')
read -r got _ total <<<"${result:-0 of 0}"
printf '| %-40s | %-16s | %-12s | %-4s |\n' "measure" "value" "target" "" \
  "0.5 s taps read by the tray (soak)" "$got of $total" "all" "$([ "$got" = "$total" ] && [ "$total" -gt 0 ] && echo ok || echo MISSED)"
