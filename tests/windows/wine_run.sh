#!/usr/bin/env bash
# Runs a Windows program under wine, as CMake's cross-compiling emulator:
#   wine_run.sh program.exe [args...]
#   wine_run.sh --prepare    make the prefix if needed and start a warm wineserver
#   wine_run.sh --stop       stop that wineserver
# The wine prefix lives in the cross build folder (the nearest folder above the
# program holding CMakeCache.txt, or $ORVANE_WINEPREFIX); it is made once, under
# a lock so that parallel tests wait for it, and kept between runs.
#
# wine passes on only the low byte of an exit status: judge by output too.
set -euo pipefail

mode=run exe=
case "${1:-}" in
  --prepare|--stop) mode="${1#--}" ;;
  "") echo "usage: wine_run.sh program.exe [args...] | --prepare | --stop" >&2; exit 2 ;;
  *) exe="$1" ;;
esac
shift

find_prefix() {
  local dir
  dir="$(cd "$(dirname "$exe")" && pwd)"
  while [ "$dir" != / ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then echo "$dir/wineprefix"; return; fi
    dir="$(dirname "$dir")"
  done
  echo "wine_run.sh: no build folder above '$exe'; set ORVANE_WINEPREFIX" >&2
  return 1
}

if [ -n "${ORVANE_WINEPREFIX:-}" ]; then WINEPREFIX="$ORVANE_WINEPREFIX"; else WINEPREFIX="$(find_prefix)"; fi
case "$WINEPREFIX" in /*) ;; *) WINEPREFIX="$PWD/$WINEPREFIX" ;; esac  # wine wants it absolute
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
# No crash dialog (it would go to stdout and wait), no Mono/Gecko installer.
overrides="winedbg.exe=d;mscoree=d;mshtml=d"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}$overrides"
unset DISPLAY WAYLAND_DISPLAY

if [ "$mode" = stop ]; then
  wineserver -k 2>/dev/null || true
  exit 0
fi

if [ ! -f "$WINEPREFIX/.orvane-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.orvane-ready" ]; then
    rm -rf "$WINEPREFIX"
    wineboot --init </dev/null >/dev/null 2>&1
    wineserver --wait
    "$(dirname "$0")/no_proxy_autodetect.sh"
    touch "$WINEPREFIX/.orvane-ready"
  fi
  exec 9>&-
fi

if [ "$mode" = prepare ]; then
  # A wineserver that outlives the gaps between tests, and wine's own services
  # started now, with nothing of a test's pipes in their hands: they would keep
  # a program's output open after it ended.
  wineserver -p60 </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1
  exit 0
fi

exec wine "$exe" "$@"
