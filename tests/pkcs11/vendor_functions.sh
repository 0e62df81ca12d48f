#!/bin/sh
# Runs inside tools/vtoken with one factory token: the vendor probe, then the label it left
# read back by pkcs11-tool.
set -u
module="$1"
probe="$2"
"$probe" "$module" || exit 1
out=$(pkcs11-tool --module "$module" -L 2>&1) || { echo "$out"; exit 1; }
echo "$out" | grep -q "token label *: formatted" || { echo "label not shown: $out"; exit 1; }
