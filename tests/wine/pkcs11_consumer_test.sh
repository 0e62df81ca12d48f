#!/usr/bin/env bash
# The Windows module under Wine through the WinSCard bridge and the real pcscd: our Windows
# consumer initialises a token, sets PINs, makes RSA-2048 and P-256 pairs and signs with each;
# OpenSSL on Linux then verifies both signatures with the public keys read back from the token,
# and refuses them over a changed message. A second run ends without C_Finalize, and ends.
#   pkcs11_consumer_test.sh CONSUMER.exe MODULE.dll
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
consumer=$1 module=$2
out=$(mktemp -d /tmp/halvesta-wine-consumer.XXXXXX)
trap 'rm -rf "$out"' EXIT
cd "$out"

"$repo/tools/wine/run" --tokens 1 -- bash -c '
  "$WINE64" "$1" "$2" || exit 1
  # A Windows process that ends with the module initialised ends (no wait for its threads).
  timeout 120 "$WINE64" "$1" "$2" --exit-without-finalize ||
    { echo "FAIL the process did not end without C_Finalize" >&2; exit 1; }' consumer "$consumer" "$module"

for key in rsa ec; do
  openssl dgst -sha256 -verify "$key.pub.der" -keyform DER -signature "$key.sig" message.txt
  printf 'changed' >>changed.txt
  cat message.txt >>changed.txt
  if openssl dgst -sha256 -verify "$key.pub.der" -keyform DER -signature "$key.sig" changed.txt \
       >/dev/null 2>&1; then
    echo "FAIL: the $key signature verifies over a changed message" >&2
    exit 1
  fi
  rm -f changed.txt
  echo "ok   $key signature verified by OpenSSL on Linux, refused over a changed message"
done
