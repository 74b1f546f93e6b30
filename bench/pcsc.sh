#!/usr/bin/env bash
# PC/SC reader against a private pcscd with the virtual card:
# (a) SCAN round trip on one bridge process vs the raw connect/transmit/disconnect loop,
# (b) CPU of orvane + pcscd during a 5 s SCAN with no card,
# (c) card laid on during a waiting SCAN -> UID line, and pcscd's report of the card -> UID line,
# (e) CPU during SCANs with a card that gives no UID (6A81), (f) and after pcscd came back without the reader.
set -euo pipefail
BUILD="${1:?usage: pcsc.sh BUILD_DIR}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "pcsc: skipped (needs root for a private pcscd)"
  exit 0
fi

run() {
  "$ROOT/tests/pcsc/with_pcscd.sh" "$ROOT/tests/pcsc/readers/acs" "$@"
}

COUNT=300
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
mkfifo "$TMP/card"
# The card lies on the reader while the raw loop runs; the FIFO keeps it there.
raw_us=$(run bash -c '"$1" --on --control "$4" >"$4.out" & until grep -q atr "$4.out"; do sleep 0.05; done
  "$2" "$3"; echo quit >"$4"; wait' _ \
  "$BUILD/tests/pcsc/vpcd_card" "$BUILD/bench/pcsc_raw" "$COUNT" "$TMP/card")
bridge_us=$(run "$BUILD/bench/pcsc_bridge" roundtrip "$COUNT")
read -r cpu_total cpu_orvane cpu_pcscd < <(run "$BUILD/bench/pcsc_bridge" idle 5)
read -r noid_total noid_orvane noid_pcscd < <(run "$BUILD/bench/pcsc_bridge" noid 5)
read -r gone_total gone_orvane gone_pcscd < <(run "$BUILD/bench/pcsc_bridge" noreader 5 "$ROOT/tests/pcsc/readers/none")
read -r arrival_median arrival_max report_median report_max < <(run "$BUILD/bench/pcsc_bridge" arrival 12)

target_us=$(awk -v r="$raw_us" 'BEGIN { printf "%.0f", 1.5 * r + 1000 }')
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "ok" : "OVER" }'; }

printf '| %-52s | %-22s | %-16s | %-7s |\n' "measure" "value" "target" "verdict"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..54})" "$(printf -- '-%.0s' {1..24})" \
  "$(printf -- '-%.0s' {1..18})" "---------"
printf '| %-52s | %-22s | %-16s | %-7s |\n' \
  "raw connect+transmit+disconnect, median of $COUNT" "${raw_us} us" "" "" \
  "(a) bridge SCAN round trip with card, median of $COUNT" "${bridge_us} us" \
    "<= ${target_us} us" "$(verdict "$bridge_us" "$target_us")" \
  "(b) CPU, 5 s SCANs without card (orvane + pcscd)" \
    "${cpu_total}% (${cpu_orvane} + ${cpu_pcscd})" "<= 0.3% of a core" "$(verdict "$cpu_total" 0.3)" \
  "(c) card arrival -> UID line, median / max of 12" \
    "${arrival_median} / ${arrival_max} ms" "median <= 281 ms" "$(verdict "$arrival_median" 281)" \
  "(d) pcscd reports the card -> UID line, median / max" \
    "${report_median} / ${report_max} ms" "max <= 10 ms" "$(verdict "$report_max" 10)" \
  "(e) CPU, 5 s SCANs, card giving no UID (6A81)" \
    "${noid_total}% (${noid_orvane} + ${noid_pcscd})" "<= 0.3% of a core" "$(verdict "$noid_total" 0.3)" \
  "(f) CPU, 5 s SCANs, pcscd back without reader" \
    "${gone_total}% (${gone_orvane} + ${gone_pcscd})" "<= 0.3% of a core" "$(verdict "$gone_total" 0.3)"
