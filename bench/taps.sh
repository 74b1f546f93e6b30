#!/usr/bin/env bash
# The real tray on the virtual PC/SC reader, registered with the substitute
# service. Short taps: a soak of TAPS_COUNT (300) taps of 0.5 s (0.63 s
# apart, so that they fall at every phase of pcscd's 0.4 s poll); every tap
# must be read. A resting card: laid on for REST_SECONDS (30) while the
# service answers at once; its reports a second and the tray's CPU meanwhile.
# Needs root for the private pcscd.
set -euo pipefail
BUILD="${1:?usage: taps.sh BUILD_DIR}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ] || [ ! -x "$BUILD/tests/tray/tray_readers_tests" ]; then
  echo "taps: skipped (needs root and the PC/SC tray tests)"
  exit 0
fi
# One case of the tray's PC/SC tests, with the private pcscd and display.
tray_case() {
  "$ROOT/tests/pcsc/with_pcscd.sh" "$ROOT/tests/pcsc/readers/acs" "$ROOT/tests/tray/with_tray.sh" \
    "$BUILD/tests/tray/tray_readers_tests" --gtest_filter="TrayReaders.$1" 2>&1 || true  # a miss is shown below
}
COUNT="${TAPS_COUNT:-300}"
REST="${REST_SECONDS:-30}"
result=$(ORVANE_TAP_SECONDS=$(awk -v n="$COUNT" 'BEGIN { printf "%d", n * 1.13 + 2 }') tray_case EveryShortTapIsRead |
  sed -n 's/^taps read: //p')
read -r got _ total <<<"${result:-0 of 0}"
# "resting card: N reports in S s, one every E s; tray cpu C s"
resting=$(ORVANE_REST_SECONDS="$REST" tray_case ARestingCardIsReportedAboutOnceASecond |
  sed -n 's/^resting card: [0-9]* reports in \([0-9]*\) s, one every \([0-9.e-]*\) s; tray cpu \([0-9.e-]*\) s$/\1 \2 \3/p')
read -r seconds every cpu <<<"${resting:-1 0 0}"
rate=$(awk -v e="$every" 'BEGIN { printf "%.2f", (e > 0 ? 1 / e : 0) }')
cpu_percent=$(awk -v c="$cpu" -v s="$seconds" 'BEGIN { printf "%.1f", 100 * c / s }')
verdict() { awk "BEGIN { exit !($1) }" && echo ok || echo MISSED; }
printf '| %-40s | %-16s | %-12s | %-6s |\n' "measure" "value" "target" "" \
  "0.5 s taps read by the tray (soak)" "$got of $total" "all" "$([ "$got" = "$total" ] && [ "$total" -gt 0 ] && echo ok || echo MISSED)" \
  "resting card, reports a second (${seconds} s)" "$rate" "~1 (0.8-1.2)" "$(verdict "$rate >= 0.8 && $rate <= 1.2")" \
  "tray CPU meanwhile (one core)" "$cpu_percent %" "<= 5 %" "$(verdict "$cpu_percent <= 5")"
