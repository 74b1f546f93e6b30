#!/usr/bin/env bash
# Each file carries a valid Authenticode signature made with the certificate
# the build signs with (installer/sign.sh: the company's, or the build
# folder's throwaway one), checked offline by osslsigncode: the signer is that
# very certificate (its hash), its chain ends in a trusted root (the
# throwaway one alone; for a company's, the system's roots or its own file).
#   check_signatures.sh SIGN_DIR FILE...
set -euo pipefail
dir="$1"
shift
cert="$("$(dirname "$0")/../../installer/sign.sh" "$dir" --cert)"
leaf="sha256:$(openssl x509 -in "$cert" -outform DER | sha256sum | cut -d' ' -f1)"
trusted="$cert"
if [ -n "${ORVANE_SIGN_CERT:-}" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  trusted="$(mktemp)"
  trap 'rm -f "$trusted"' EXIT
  cat /etc/ssl/certs/ca-certificates.crt "$cert" >"$trusted"
fi
# Offline: no fetching of revocation lists (an option of osslsigncode 2.6 and later).
offline=()
osslsigncode verify --help 2>&1 | grep -q -- -ignore-cdp && offline=(-ignore-cdp)
status=0
for file in "$@"; do
  if out="$(osslsigncode verify -CAfile "$trusted" -TSA-CAfile "$trusted" -require-leaf-hash "$leaf" \
              "${offline[@]}" -in "$file" 2>&1)"; then
    echo "signed: $file"
  else
    echo "FAIL: not signed by $cert: $file" >&2
    echo "$out" >&2
    status=1
  fi
done
exit "$status"
