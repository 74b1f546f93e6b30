#!/usr/bin/env bash
# UsbNfcReader with real libnfc: start-up price with nothing attached, and
# read timings against the emulated PN532. $1 = build directory.
set -euo pipefail
bench="$1/bench/usb_bench"
if [ ! -x "$bench" ]; then
  echo "usb: not built (needs ORVANE_WITH_USB and the tests)"
  exit 0
fi
"$bench"
