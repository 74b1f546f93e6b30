#!/usr/bin/env bash
# Runs a command beside a private pcscd, so that nothing outside is touched.
#
#   with_pcscd.sh CONF_DIR COMMAND [ARG...]
#       Runs COMMAND in a new mount + network namespace with loopback up, where a
#       pcscd of its own serves the readers described in CONF_DIR (one reader
#       file as in tests/pcsc/readers/*; several readers in one file keep their
#       order, readers in separate files come in no set order). /run/pcscd is a
#       private tmpfs, so a system pcscd, if any, is neither seen nor disturbed,
#       and vpcd's TCP ports (35963 for CHANNELID 0x8C7B) are private as well:
#       runs in parallel don't collide. USB devices are hidden from it, so a
#       real reader stays with whoever uses it. Exits with COMMAND's status once the
#       daemon is stopped; 77 (skipped) when not root, which the namespace needs.
#   with_pcscd.sh --stop [SIGNAL]
#       Inside COMMAND: stop that pcscd (default TERM; KILL for a crash) and wait
#       until it is gone.
#   with_pcscd.sh --start [CONF_DIR]
#       Inside COMMAND: start it again, with the same readers or those of
#       CONF_DIR; it serves when this returns.
#
# Environment: PCSCD_LOG (file for pcscd's output, default /dev/null; add
# PCSCD_ARGS="-d -a" for debug and APDU logs). Inside COMMAND: PCSCD_CONF_DIR,
# WITH_PCSCD (this script's path, for --stop/--start).
# A virtual card for the readers: tests/pcsc/vpcd_card (see its header).
set -euo pipefail
# pcscd, unshare and ip live in sbin, which a plain user PATH may lack.
export PATH="$PATH:/usr/sbin:/sbin"

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
RUN=/run/pcscd
PIDFILE="$RUN/with_pcscd.pid"
VPCD_DRIVER=/usr/lib/pcsc/drivers/serial/libifdvpcd.so

start_daemon() {
  rm -f "$RUN/pcscd.comm" "$RUN/pcscd.pid"
  # In a subshell, so that no shell reports on the daemon's end.
  # shellcheck disable=SC2086
  (pcscd -f -c "$PCSCD_CONF_DIR" ${PCSCD_ARGS:-} </dev/null >>"${PCSCD_LOG:-/dev/null}" 2>&1 &
   echo $! >"$PIDFILE")
  # The socket comes after the readers are set up, so ready means ready.
  for _ in $(seq 500); do
    [ -S "$RUN/pcscd.comm" ] && return 0
    kill -0 "$(cat "$PIDFILE")" 2>/dev/null || break
    sleep 0.01
  done
  echo "with_pcscd: pcscd did not come up (PCSCD_LOG=${PCSCD_LOG:-unset})" >&2
  return 1
}

stop_daemon() {
  local pid
  pid="$(cat "$PIDFILE" 2>/dev/null)" || return 0
  kill -s "${1:-TERM}" "$pid" 2>/dev/null || true
  for _ in $(seq 500); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  rm -f "$PIDFILE"
}

inside() {
  mount -t tmpfs -o mode=0755 tmpfs "$RUN"
  [ ! -d /dev/bus/usb ] || mount -t tmpfs -o mode=0755 tmpfs /dev/bus/usb
  ip link set lo up
  # vpcd keeps its slots in one table per loaded driver, so two vpcd readers
  # in one pcscd need two copies of it: readers name this one for the second.
  [ ! -f "$VPCD_DRIVER" ] || cp "$VPCD_DRIVER" "$RUN/libifdvpcd-second.so"
  export PCSCD_CONF_DIR WITH_PCSCD="$SELF"
  start_daemon
  # In the background (stdin kept) so that a TERM, say from a test time-out,
  # still ends the daemon instead of leaving it in a namespace nobody sees.
  "$@" <&0 &
  local child=$! rc=0
  trap 'kill -TERM "$child" 2>/dev/null; stop_daemon KILL; exit 143' TERM INT HUP
  wait "$child" || rc=$?
  trap - TERM INT HUP
  stop_daemon
  exit "$rc"
}

case "${1:-}" in
  --stop) stop_daemon "${2:-TERM}" ;;
  --start) [ -z "${2:-}" ] || PCSCD_CONF_DIR="$(cd "$2" && pwd)"; start_daemon ;;
  --inside) shift; PCSCD_CONF_DIR="$1"; shift; inside "$@" ;;
  ""|-*) sed -n '2,/^set -euo/p' "$SELF" | sed '$d' >&2; exit 2 ;;
  *)
    if [ "$(id -u)" -ne 0 ]; then
      echo "with_pcscd: SKIPPED: needs root for a private mount and network namespace" >&2
      exit 77
    fi
    for tool in pcscd unshare ip; do
      command -v "$tool" >/dev/null || { echo "with_pcscd: $tool missing (./dev deps)" >&2; exit 1; }
    done
    [ -d "$1" ] || { echo "with_pcscd: no reader folder $1" >&2; exit 2; }
    [ $# -ge 2 ] || { echo "with_pcscd: no command given" >&2; exit 2; }
    conf="$(cd "$1" && pwd)"; shift
    mkdir -p "$RUN"   # the mount point; stays empty outside
    exec unshare -m -n --propagation private "$SELF" --inside "$conf" "$@"
    ;;
esac
