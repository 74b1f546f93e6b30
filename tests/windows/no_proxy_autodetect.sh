#!/usr/bin/env bash
# Turns "Automatically detect settings" off in a fresh wine prefix (WINEPREFIX
# of the caller's environment): wine, as Windows, has it on by default, and the
# program's system proxy would then look for WPAD on the machine's network.
# The prefix's Internet settings stay direct unless a test sets a proxy.
set -euo pipefail
# DefaultConnectionSettings: header 0x46, counter, flags 1 (direct), then
# empty proxy, bypass and auto-config address.
blob=46000000000000000100000000000000000000000000000000000000$(printf '0%.0s' {1..64})
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
  /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f </dev/null >/dev/null 2>&1
# Left as it was found: no wineserver of this call still running.
wineserver -w
