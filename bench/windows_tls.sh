#!/usr/bin/env bash
# The Windows store check's added cost per new HTTPS connection under wine,
# against the loopback servers of tests/windows/tls_peer.py.
set -euo pipefail
BUILD="$(cd "${1:?usage: windows_tls.sh BUILD_DIR}" && pwd)"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
EXE="$BUILD/windows/bench/windows_tls_bench.exe"
if [ ! -f "$EXE" ]; then
  echo "windows_tls: skipped (no $EXE: needs the Windows cross build with libcurl and benchmarks)"
  exit 0
fi
"$ROOT/tests/windows/tls_peer.py" "$EXE"
