#!/usr/bin/env bash
# The outbox in SQLite: written ahead per scan for each journal mode, 1,000
# queued delivered, taps read with a hanging service, peak RSS with 50,000 queued.
set -euo pipefail
BUILD="${1:-build}"
# On the build's own disk: the system's temporary folder may be a tmpfs, where fsync costs nothing.
export TMPDIR="$(cd "$BUILD" && pwd)"
echo "outbox against the local substitute service (loopback HTTP); fsync on $TMPDIR's disk"
"$BUILD/bench/outbox_bench"
