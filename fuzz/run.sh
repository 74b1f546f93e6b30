#!/usr/bin/env bash
# Runs every fuzz target for a while, all at once, each from a copy of its seed
# corpus; prints a table and fails when any target crashed.
# Usage: fuzz/run.sh <build-dir with ORVANE_BUILD_FUZZ> <seconds>
set -uo pipefail
BUILD="$1"
SECS="$2"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORK="$BUILD/fuzz-runs"
rm -rf "$WORK" && mkdir -p "$WORK"
export ASAN_OPTIONS="external_symbolizer_path=${ORVANE_FUZZ_SYMBOLIZER:-}:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

names=()
pids=()
for dir in "$HERE"/corpus/*/; do
  name="$(basename "$dir")"
  if [ ! -x "$BUILD/fuzz/fuzz_$name" ]; then
    echo "fuzz: no fuzz_$name in this build (its part is not built); skipped" >&2
    continue
  fi
  names+=("$name")
  mkdir -p "$WORK/$name/corpus" "$WORK/$name/crashes"
  dict=()
  [ -f "$HERE/$name.dict" ] && dict=(-dict="$HERE/$name.dict")
  "$BUILD/fuzz/fuzz_$name" "${dict[@]}" -max_total_time="$SECS" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -max_len=4096 -artifact_prefix="$WORK/$name/crashes/" \
    "$WORK/$name/corpus" "$dir" >"$WORK/$name/log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-16s %12s %10s %8s %8s %8s  %s\n' target execs execs/s cov ft corpus result
for i in "${!names[@]}"; do
  name="${names[$i]}"
  wait "${pids[$i]}"; rc=$?
  log="$WORK/$name/log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  last="$(grep -E '^#[0-9]+' "$log" | tail -1)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  corp="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")"
  result=ok
  if [ "$rc" -ne 0 ]; then result="CRASH (rc $rc, see $log)"; failed=1; fi
  printf '%-16s %12s %10s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${speed:-?}" \
    "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done
if [ "$failed" -ne 0 ]; then
  for name in "${names[@]}"; do
    compgen -G "$WORK/$name/crashes/*" >/dev/null || continue
    echo "== $name: crash inputs (add to fuzz/regressions/$name/ with a test):"
    ls "$WORK/$name/crashes/"
    grep -A30 -m1 -E 'ERROR|runtime error|deadly signal' "$WORK/$name/log"
  done
fi
exit "$failed"
