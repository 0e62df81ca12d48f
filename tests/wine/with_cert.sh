#!/bin/sh
# Inside tools/wine/run: runs the Windows program PROGRAM.exe ARGS with a DER certificate made
# here appended (the vendor probe stores it in a container), as vendor_functions.sh does on Linux.
#   with_cert.sh PROGRAM.exe ARGS...
set -u
work=$(mktemp -d /tmp/halvesta-wine-cert.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=vendor-probe \
    -days 30 -keyout "$work/key.pem" -outform DER -out "$work/cert.der" 2>/dev/null ||
    { echo "openssl req failed" >&2; exit 1; }
"$WINE64" "$@" "$work/cert.der"
