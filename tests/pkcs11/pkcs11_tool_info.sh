#!/bin/sh
# pkcs11-tool loads the module and prints its library information.
set -u
module="$1"
out=$(pkcs11-tool --module "$module" -I 2>&1)
echo "$out"
fail=0
for line in "Cryptoki version 2.40" "Manufacturer     Quorvex Technology" \
            "Library          Quorvex PKCS11# Library (ver 2.0)"; do
  printf '%s\n' "$out" | grep -qF "$line" || { echo "missing: $line"; fail=1; }
done
exit $fail
