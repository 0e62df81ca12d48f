#!/bin/sh
# The library exports exactly the 35 Card* functions of the interface, nothing else.
set -u
syms=$(nm -D --defined-only "$1" | awk '{print $3}')
others=$(printf '%s\n' "$syms" | grep -v -E '^Card[A-Za-z]+$')
if [ -n "$others" ]; then echo "unexpected exports:"; echo "$others"; exit 1; fi
n=$(printf '%s\n' "$syms" | grep -c '^Card')
[ "$n" -eq 35 ] || { echo "exports: $n Card* functions (want 35)"; exit 1; }
for f in CardAcquireContext CardDeleteContext CardGetProperty CardSetProperty CardAuthenticateEx \
         CardSignData CardRSADecrypt CardConstructDHAgreement CardDeriveKey CardDestroyDHAgreement; do
  printf '%s\n' "$syms" | grep -qx "$f" || { echo "missing export $f"; exit 1; }
done
