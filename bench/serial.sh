#!/usr/bin/env bash
# Serial reader on a pty: idle read cost and burst-to-UID latency.
set -euo pipefail
bench="$1/bench/serial_bench"
if [ ! -x "$bench" ]; then
  echo "serial backend not built; skipped"
  exit 0
fi
"$bench"
