#!/usr/bin/env bash
# The reader's signal after a report, on the virtual PC/SC reader named as an
# ACR122U: how soon the next card is read when the signal goes out in the
# pause just before it, against the same taps without the signal. The virtual
# card answers at once; a real reader's time for the command is not in it.
# Needs root for the private pcscd.
set -euo pipefail
BUILD="${1:?usage: feedback.sh BUILD_DIR}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ] || [ ! -x "$BUILD/bench/feedback_bench" ]; then
  echo "feedback: skipped (needs root and bench/feedback_bench)"
  exit 0
fi
TAPS="${FEEDBACK_TAPS:-30}"
read -r _ with _ without < <("$ROOT/tests/pcsc/with_pcscd.sh" "$ROOT/tests/pcsc/readers/acr122u" \
  "$BUILD/bench/feedback_bench" "$TAPS")
verdict=$(awk -v w="$with" -v o="$without" 'BEGIN { print (w <= o + 50) ? "ok" : "OVER" }')
printf '| %-58s | %-10s | %-22s | %-7s |\n' "measure" "value" "target" "verdict" \
  "------------------------------------------------------------" "----------" "----------------------" "-------" \
  "next card laid on -> read, after a signal, median of $TAPS" "$with ms" "<= without + 50 ms" "$verdict" \
  "next card laid on -> read, no signal, median of $TAPS" "$without ms" "" ""
