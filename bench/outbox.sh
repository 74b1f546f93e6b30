#!/usr/bin/env bash
# The written-ahead record per scan, draining the outbox, keeping a failed report,
# and the peak memory of a round through a 100 MiB damaged outbox.
set -euo pipefail
BUILD="${1:-build}"
echo "outbox against the local substitute service (loopback HTTP); fsync on the temp folder's disk"
"$BUILD/bench/outbox_bench"
