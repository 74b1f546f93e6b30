#!/usr/bin/env bash
# orvane bridge with no reader and no reachable pcscd: start-up, idle SCAN
# cost, and the CPU of the SCAN loop at several pacing intervals.
set -euo pipefail
bench="$1/bench/bridge_bench"
if [ ! -x "$bench" ]; then
  echo "bridge_bench not built; skipped"
  exit 0
fi
"$bench" "$1/nfc_reader/orvane"
