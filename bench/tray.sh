#!/usr/bin/env bash
# Tray mode, registered, idle: CPU over 30 s, resident memory, and the time
# from start to the icon embedded in the tray, on a private Xvfb + trayer;
# with the simulated reader (the tray then looks for a reader every 3 s), and
# with a virtual PC/SC reader holding no card.
set -euo pipefail

SECONDS_MEASURED="${TRAY_BENCH_SECONDS:-30}"

# Inside the display (and, for PC/SC, the private pcscd): prints
# "start_ms cpu_percent rss_mb peak_mb [pcscd_cpu_percent]".
measure() {
  local build="$1" tmp pid svc port panel before t0 t1 c0 c1 ticks
  tmp="$(mktemp -d)"
  "$build/tests/support/orvane-substitute-service" >"$tmp/svc" </dev/null &
  svc=$!
  for _ in $(seq 100); do grep -q '^port' "$tmp/svc" && break; sleep 0.05; done
  port="$(awk '/^port/ {print $2}' "$tmp/svc")"
  mkdir -p "$APPDATA/Orvane"
  printf '{"api_url": "http://127.0.0.1:%s/api", "device_id": "bench-1", "location": ""}' "$port" \
    >"$APPDATA/Orvane/config.json"

  panel="$(xdotool search --name '^panel$' | head -1)"
  children() { xwininfo -children -id "$panel" | awk '/child/ {print $1; exit}'; }
  before="$(children)"
  t0=$(date +%s%N)
  "$build/nfc_reader/orvane" 2>"$tmp/log" &
  pid=$!
  until [ "$(children)" -gt "$before" ]; do sleep 0.002; done
  t1=$(date +%s%N)

  cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  sleep 2
  local pc0="" pc1="" pcscd=""
  [ -n "${PCSCD_CONF_DIR:-}" ] && pcscd="$(cat /run/pcscd/with_pcscd.pid)" && pc0=$(cpu "$pcscd")
  c0=$(cpu "$pid")
  sleep "$SECONDS_MEASURED"
  c1=$(cpu "$pid")
  [ -n "$pcscd" ] && pc1=$(cpu "$pcscd")
  ticks=$(getconf CLK_TCK)
  local rss peak
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  local kind
  kind=$(sed -n 's/.*orvane: reader: .*(\(.*\))$/\1/p' "$tmp/log" | head -1)
  kill "$pid" "$svc" 2>/dev/null || true
  wait 2>/dev/null || true
  awk -v s="$(( (t1 - t0) / 1000000 ))" -v c="$((c1 - c0))" -v t="$ticks" -v n="$SECONDS_MEASURED" \
      -v r="$rss" -v p="$peak" -v pc="${pc1:-0}" -v pc0="${pc0:-0}" -v has="${pcscd:+1}" -v k="${kind:-?}" 'BEGIN {
    printf "%d %.2f %.1f %.1f %s %s\n", s, 100 * c / t / n, r / 1024, p / 1024,
      has ? sprintf("%.2f", 100 * (pc - pc0) / t / n) : "-", k }'
  rm -rf "$tmp"
}

if [ "${1:-}" = "--measure" ]; then
  measure "$2"
  exit 0
fi

BUILD="${1:?usage: tray.sh BUILD_DIR}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SELF="$ROOT/bench/tray.sh"
WITH_TRAY="$ROOT/tests/tray/with_tray.sh"

read -r m_start m_cpu m_rss m_peak _ m_kind < <("$WITH_TRAY" "$SELF" --measure "$BUILD")
pcsc_row="pending (needs root and the PC/SC backend)"
if [ "$(id -u)" -eq 0 ] && [ -x "$BUILD/tests/pcsc/vpcd_card" ]; then
  read -r p_start p_cpu p_rss p_peak p_pcscd p_kind < <(
    "$ROOT/tests/pcsc/with_pcscd.sh" "$ROOT/tests/pcsc/readers/acs" "$WITH_TRAY" "$SELF" --measure "$BUILD")
  pcsc_row=ok
fi

verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "ok" : "OVER" }'; }
row() { printf '| %-46s | %-24s | %-12s | %-7s |\n' "$@"; }
row "measure (registered, idle, ${SECONDS_MEASURED} s)" "value" "target" "verdict"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..48})" "$(printf -- '-%.0s' {1..26})" \
  "$(printf -- '-%.0s' {1..14})" "---------"
row "simulated reader, looking (${m_kind}): CPU"  "${m_cpu}%" "<= 0.3%" "$(verdict "$m_cpu" 0.3)"
row "simulated reader: resident memory (peak)" "${m_rss} MB (${m_peak} MB)" "<= 60 MB" "$(verdict "$m_peak" 60)"
row "simulated reader: start to icon shown" "${m_start} ms" "" ""
if [ "$pcsc_row" = ok ]; then
  row "PC/SC, no card (detected: ${p_kind}): CPU" "${p_cpu}% (pcscd ${p_pcscd}%)" "<= 0.5%" "$(verdict "$p_cpu" 0.5)"
  row "PC/SC reader, no card: resident memory (peak)" "${p_rss} MB (${p_peak} MB)" "<= 60 MB" "$(verdict "$p_peak" 60)"
  row "PC/SC reader, no card: start to icon shown" "${p_start} ms" "" ""
else
  row "PC/SC reader, no card" "$pcsc_row" "" ""
fi
