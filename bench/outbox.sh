#!/usr/bin/env bash
# Draining the outbox, and the cost of keeping a failed report.
set -euo pipefail
BUILD="${1:-build}"
echo "outbox against the local substitute service (loopback HTTP); fsync on the temp folder's disk"
"$BUILD/bench/outbox_bench"
