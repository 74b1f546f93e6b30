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

# Waits for a condition (the command after the first two arguments) while
# process $2 lives, for at most $1 seconds: generous, since on a starved
# machine a start can take many times its usual few hundred milliseconds.
wait_until() {
  local end=$((SECONDS + $1)) pid=$2
  shift 2
  until "$@"; do
    kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}
has_display_number() { grep -q '[0-9]' "$tmp/display" 2>/dev/null; }
panel_shown() { xdotool search --name '^panel$' >/dev/null 2>&1; }

# -displayfd picks a free display and writes its number once it is ready.
# While probing, an X server replaces the socket file of a display that
# another server starting at the same moment has taken, so starts are taken
# one at a time; a display that still cannot be opened is started again.
# -noreset: by default the server resets whenever its last client leaves (each
# xdotool probe here, or in a test), and a client connecting meanwhile - trayer,
# the tray - fails with "cannot open display", the more often the busier the machine.
start_x() {
  : >"$tmp/display"
  exec 4>/tmp/.orvane-xvfb-start.lock
  flock 4
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$tmp/display" 4>&- 2>"$tmp/xvfb.log" &
  xvfb=$!
  wait_until 60 "$xvfb" has_display_number || :
  flock -u 4
  exec 4>&-
  export DISPLAY=":$(tr -dc 0-9 <"$tmp/display")"
  [ "$DISPLAY" != ":" ] && xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  return 1
}

unset DBUS_SESSION_BUS_ADDRESS
mkdir -m 700 "$tmp/run" "$tmp/appdata" "$tmp/config"
# XDG_CONFIG_HOME: the tray's log-on entry goes there, never into the user's ~/.config.
export XDG_RUNTIME_DIR="$tmp/run" TMPDIR="$tmp" APPDATA="$tmp/appdata" XDG_CONFIG_HOME="$tmp/config"
export QT_LOGGING_RULES="qt.qpa.xcb.warning=false"
# No system pcscd either, unless the command runs beside a private one (with_pcscd.sh).
[ -n "${PCSCD_CONF_DIR:-}" ] || export PCSCLITE_CSOCK_NAME="$tmp/no-pcscd/pcscd.comm"

# Its panel window comes once it serves as the tray.
start_trayer() {
  trayer --edge top --align right --widthtype request --height 32 --transparent false \
    >>"$tmp/trayer.log" 2>&1 &
  local trayer=$!
  if wait_until 60 "$trayer" panel_shown; then pids+=("$trayer"); return 0; fi
  kill "$trayer" 2>/dev/null; wait "$trayer" 2>/dev/null
  return 1
}

# The display and its tray. Under load a display that answered can still be
# gone for trayer ("cannot open display", seen while other programs on the
# machine started X servers without the lock): then both start again.
start_desktop() {
  start_x || return 1
  if [ "$tray" = 0 ] || start_trayer || start_trayer; then return 0; fi
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  return 1
}
for attempt in 1 2 3 4 5; do
  if start_desktop; then break; fi
  if [ "$attempt" = 5 ]; then
    echo "with_tray: no display with a tray came up" >&2
    cat "$tmp/xvfb.log" "$tmp/trayer.log" >&2 2>/dev/null
    exit 1
  fi
done
pids+=("$xvfb")

# The command runs in the background so that the trap still cleans up.
"$@" &
cmd=$!
set +e
wait "$cmd"
status=$?
exit "$status"
