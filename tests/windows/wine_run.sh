#!/usr/bin/env bash
# Runs a Windows program under wine, as CMake's cross-compiling emulator:
#   wine_run.sh program.exe [args...]
#   wine_run.sh --prepare          (only make the prefix; needs ORVANE_WINEPREFIX)
# The wine prefix lives in the cross build folder (the nearest folder above the
# program holding CMakeCache.txt, or $ORVANE_WINEPREFIX); it is made once, under
# a lock so that parallel tests wait for it, and kept between runs.
set -euo pipefail

exe="$1"; shift
prepare_only=false
if [ "$exe" = --prepare ]; then prepare_only=true; exe=; fi

find_prefix() {
  local dir
  dir="$(cd "$(dirname "$exe")" && pwd)"
  while [ "$dir" != / ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then echo "$dir/wineprefix"; return; fi
    dir="$(dirname "$dir")"
  done
  echo "wine_run.sh: no build folder above $exe; set ORVANE_WINEPREFIX" >&2
  return 1
}

if [ -n "${ORVANE_WINEPREFIX:-}" ]; then WINEPREFIX="$ORVANE_WINEPREFIX"; else WINEPREFIX="$(find_prefix)"; fi
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
# No crash dialog (it would go to stdout and wait), no Mono/Gecko installer.
overrides="winedbg.exe=d;mscoree=d;mshtml=d"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}$overrides"
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/.orvane-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.orvane-ready" ]; then
    rm -rf "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver --wait
    touch "$WINEPREFIX/.orvane-ready"
  fi
  exec 9>&-
fi

$prepare_only && exit 0
exec wine "$exe" "$@"
