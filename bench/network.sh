#!/usr/bin/env bash
# The sender over a link with a round trip of NETWORK_RTT_MS (80): two network
# namespaces of this run joined by a delay relay (10.77.0.1 <-> 10.77.0.2
# exist only between them), the HTTP/2 substitute service in one (--h1: the
# same service offering HTTP/1.1 only), the bench driver (the real Sender,
# outbox and HTTP session) and the curl peers in the other, the service's
# certificate trusted in the driver's mount namespace only. NETWORK_REPORTS (1000) are queued and drained; each curl peer sends as
# many, at most 1,000 unless NETWORK_PEER_REPORTS says. Needs root and
# /dev/net/tun.
set -euo pipefail
BUILD="${1:?usage: network.sh BUILD_DIR [--h1]}"
shift
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RTT="${NETWORK_RTT_MS:-80}"
COUNT="${NETWORK_REPORTS:-1000}"
PEERS="${NETWORK_PEER_REPORTS:-0}"
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/net/tun ] || [ ! -x "$BUILD/bench/network_bench" ] ||
   ! /usr/bin/python3 -c 'import h2' 2>/dev/null || ! command -v curl >/dev/null; then
  echo "network: skipped (needs root, /dev/net/tun, curl, python3-h2 and the network bench)"
  exit 0
fi

client="orv-c-$$" server="orv-s-$$" relay=""
tmp="$(mktemp -d)"
cleanup() {
  [ -n "$relay" ] && kill "$relay" 2>/dev/null && wait "$relay" 2>/dev/null
  ip netns del "$client" 2>/dev/null || true
  ip netns del "$server" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add "$client"
ip netns add "$server"
half=$(awk -v r="$RTT" 'BEGIN { print r / 2 }')
"$ROOT/bench/delay_relay.py" "tc$$" "ts$$" "$half" >"$tmp/relay" 2>&1 &
relay=$!
for _ in $(seq 100); do grep -q ready "$tmp/relay" && break; sleep 0.05; done
link() {  # device namespace own-address peer-address
  ip link set "$1" netns "$2"
  ip -n "$2" addr add "$3" peer "$4" dev "$1"
  ip -n "$2" link set "$1" up
  ip -n "$2" link set lo up
}
link "tc$$" "$client" 10.77.0.1 10.77.0.2
link "ts$$" "$server" 10.77.0.2 10.77.0.1

echo "network: RTT $RTT ms through a relay between namespaces $client and $server"
ip netns exec "$client" "$BUILD/bench/network_bench" --service-netns "$server" --host 10.77.0.2 \
  --count "$COUNT" --peer-count "$PEERS" --rtt-ms "$RTT" "$@"
