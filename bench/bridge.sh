#!/usr/bin/env bash
# orvane bridge with no reader and no reachable pcscd: start-up beside cat
# (hyperfine), idle SCAN cost, and the CPU of the SCAN loop at several pacing
# intervals.
set -euo pipefail
exe="$1/nfc_reader/orvane"
bench="$1/bench/bridge_bench"

# Start to end: STATUS, QUIT, as a host that only asks which reader there is.
start_beside_cat() {
  local tmp
  tmp="$(mktemp -d)"
  # shellcheck disable=SC2064
  trap "rm -rf '$tmp'" RETURN
  printf 'STATUS\nQUIT\n' >"$tmp/in"
  # No pcscd to reach, a settings folder of its own.
  PCSCLITE_CSOCK_NAME="$tmp/no-pcscd/pcscd.comm" APPDATA="$tmp" \
    hyperfine --style basic --warmup 10 --min-runs 200 --export-json "$tmp/runs.json" \
    -n cat "cat <'$tmp/in'" -n "orvane bridge" "'$exe' bridge <'$tmp/in'" >"$tmp/out" 2>"$tmp/err" ||
    { cat "$tmp/out" "$tmp/err" >&2; return 1; }
  python3 - "$tmp/runs.json" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
cat, bridge = runs["cat"], runs["orvane bridge"]
print("| start (STATUS, QUIT, no reader) | mean ms | median ms |")
print("|---|---|---|")
for name, r in (("cat", cat), ("orvane bridge", bridge)):
    print(f"| {name} | {r['mean'] * 1e3:.2f} | {r['median'] * 1e3:.2f} |")
ratio = bridge["median"] / cat["median"]
verdict = "ok" if ratio <= 5 else "OVER"
print(f"\norvane bridge start: {ratio:.1f}x cat (median; target <= 5x): {verdict}")
PY
}

if command -v hyperfine >/dev/null; then
  start_beside_cat
else
  echo "hyperfine missing (./dev deps installs it); start beside cat skipped"
fi
if [ ! -x "$bench" ]; then
  echo "bridge_bench not built; skipped"
  exit 0
fi
"$bench" "$exe"
