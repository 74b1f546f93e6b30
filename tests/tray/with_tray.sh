#!/usr/bin/env bash
# Runs a command on a private X display with trayer as the system tray (with
# --no-tray: none), no D-Bus session, no system pcscd, and APPDATA, TMPDIR and
# XDG_RUNTIME_DIR in a fresh temporary folder. Listing gtest cases needs no display.
set -euo pipefail

tray=1
if [ "${1:-}" = "--no-tray" ]; then tray=0; shift; fi
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/orvane-tray.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 143" TERM INT

# -displayfd picks a free display and writes its number once it is ready.
# While probing, an X server replaces the socket file of a display that
# another server starting at the same moment has taken, so starts are taken
# one at a time; a display that still cannot be opened is started again.
start_x() {
  : >"$tmp/display"
  exec 4>/tmp/.orvane-xvfb-start.lock
  flock 4
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 4>&- 2>"$tmp/xvfb.log" &
  xvfb=$!
  for _ in $(seq 200); do
    grep -q '[0-9]' "$tmp/display" 2>/dev/null && break
    sleep 0.05
  done
  flock -u 4
  exec 4>&-
  export DISPLAY=":$(tr -dc 0-9 <"$tmp/display")"
  [ "$DISPLAY" != ":" ] && xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  return 1
}
for attempt in 1 2 3 4 5; do
  if start_x; then break; fi
  if [ "$attempt" = 5 ]; then echo "with_tray: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; fi
done
pids+=("$xvfb")

unset DBUS_SESSION_BUS_ADDRESS
mkdir -m 700 "$tmp/run" "$tmp/appdata"
export XDG_RUNTIME_DIR="$tmp/run" TMPDIR="$tmp" APPDATA="$tmp/appdata"
export QT_LOGGING_RULES="qt.qpa.xcb.warning=false"
# No system pcscd either, unless the command runs beside a private one (with_pcscd.sh).
[ -n "${PCSCD_CONF_DIR:-}" ] || export PCSCLITE_CSOCK_NAME="$tmp/no-pcscd/pcscd.comm"

# Its panel window comes once it serves as the tray.
start_trayer() {
  trayer --edge top --align right --widthtype request --height 32 --transparent false \
    >>"$tmp/trayer.log" 2>&1 &
  local trayer=$!
  for _ in $(seq 100); do
    if xdotool search --name '^panel$' >/dev/null 2>&1; then pids+=("$trayer"); return 0; fi
    sleep 0.05
  done
  kill "$trayer" 2>/dev/null; wait "$trayer" 2>/dev/null
  return 1
}
if [ "$tray" = 1 ]; then
  start_trayer || start_trayer || { echo "with_tray: trayer did not start" >&2; cat "$tmp/trayer.log" >&2; exit 1; }
fi

# The command runs in the background so that the trap still cleans up.
"$@" &
cmd=$!
set +e
wait "$cmd"
status=$?
exit "$status"
