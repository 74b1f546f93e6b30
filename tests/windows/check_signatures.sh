#!/usr/bin/env bash
# Each file carries a valid Authenticode signature by the certificate the
# build signs with (installer/sign.sh: the company's or the build folder's
# throwaway one), checked by osslsigncode against that certificate alone.
#   check_signatures.sh SIGN_DIR FILE...
set -euo pipefail
dir="$1"
shift
cert="$("$(dirname "$0")/../../installer/sign.sh" "$dir" --cert)"
status=0
for file in "$@"; do
  if out="$(osslsigncode verify -CAfile "$cert" -in "$file" 2>&1)"; then
    echo "signed: $file"
  else
    echo "FAIL: not signed by $cert: $file" >&2
    echo "$out" >&2
    status=1
  fi
done
exit "$status"
