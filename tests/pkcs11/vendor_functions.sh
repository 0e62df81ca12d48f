#!/bin/sh
# Runs inside tools/vtoken with one factory token: the vendor probe (with a certificate made
# here for its container checks), then the label it left read back by pkcs11-tool.
set -u
module="$1"
probe="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=vendor-probe \
    -days 30 -keyout "$work/key.pem" -outform DER -out "$work/cert.der" 2>/dev/null ||
    { echo "openssl req failed"; exit 1; }
"$probe" "$module" "$work/cert.der" || exit 1
out=$(pkcs11-tool --module "$module" -L 2>&1) || { echo "$out"; exit 1; }
echo "$out" | grep -q "token label *: formatted" || { echo "label not shown: $out"; exit 1; }
