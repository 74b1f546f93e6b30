#!/usr/bin/env bash
# send_scan round trip vs a bare libcurl loop, against the local substitute service.
set -euo pipefail
BUILD="${1:-build}"
"$BUILD/bench/service_bench"
