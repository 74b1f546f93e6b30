#!/usr/bin/env bash
# Authenticode-signs a Windows program in place with osslsigncode: with the
# company's certificate when ORVANE_SIGN_CERT and ORVANE_SIGN_KEY name its PEM
# files (the certificate followed by its chain; ORVANE_SIGN_TIMESTAMP_URL: an
# RFC 3161 time-stamp server), otherwise with a throwaway self-signed one made
# once in DIR (the build folder's), which no Windows trusts: for the tests.
#
#   sign.sh DIR FILE          sign FILE
#   sign.sh DIR --stamp FILE  write to FILE which certificate signs, when that changed
#   sign.sh DIR --cert        print the certificate's path (for osslsigncode verify)
#
# The key is passed to osslsigncode by its path only, never printed.
set -euo pipefail

dir="$1"
shift
cert="${ORVANE_SIGN_CERT:-}" key="${ORVANE_SIGN_KEY:-}" timestamp="${ORVANE_SIGN_TIMESTAMP_URL:-}"

fail() {
  echo "sign.sh: $*" >&2
  exit 1
}

throwaway() {
  cert="$dir/throwaway-cert.pem" key="$dir/throwaway-key.pem" timestamp=""
  [ -f "$cert" ] && [ -f "$key" ] && return 0
  mkdir -p "$dir"
  # umask: the key file is made 0600, never readable by others for a moment.
  (umask 077
   openssl req -x509 -newkey rsa:3072 -nodes -days 3650 -subj "/CN=Orvane throwaway test signing" \
     -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,codeSigning" \
     -keyout "$key.new" -out "$cert.new" >/dev/null 2>&1) || fail "openssl could not make a throwaway certificate"
  mv -f "$key.new" "$key"
  mv -f "$cert.new" "$cert"
}

if [ -z "$cert" ] && [ -z "$key" ]; then
  throwaway
elif [ -z "$cert" ] || [ -z "$key" ]; then
  fail "set both ORVANE_SIGN_CERT and ORVANE_SIGN_KEY"
fi
[ -r "$cert" ] || fail "cannot read the certificate $cert"
[ -r "$key" ] || fail "cannot read the key $key"
# As ssh does: a key that others may read is no secret any more.
mode="$(stat -L -c %a "$key")"
[ $((8#$mode & 8#077)) -eq 0 ] || fail "$key is readable by others (mode $mode): chmod 600 it"

case "${1:-}" in
  --cert)
    echo "$cert"
    ;;
  --stamp)
    identity="$(sha256sum <"$cert" | cut -d' ' -f1) $timestamp"
    mkdir -p "$(dirname "$2")"
    [ -f "$2" ] && [ "$(cat "$2")" = "$identity" ] || echo "$identity" >"$2"
    ;;
  *)
    file="$1"
    args=(sign -certs "$cert" -key "$key" -h sha256 -n Orvane -in "$file" -out "$file.signed")
    [ -n "$timestamp" ] && args+=(-ts "$timestamp")
    rm -f "$file.signed"
    osslsigncode "${args[@]}" >/dev/null || fail "osslsigncode could not sign $file"
    mv -f "$file.signed" "$file"
    ;;
esac
