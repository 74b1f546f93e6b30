#!/usr/bin/env bash
# send_scan round trip vs a bare libcurl loop, against the local substitute service.
set -euo pipefail
BUILD="${1:-build}"
echo "send_scan vs bare libcurl, loopback HTTP, median over 200 calls"
"$BUILD/bench/service_bench"
