#!/bin/sh
# The module exports exactly the 68 standard C_* and the 17 vendor M_* functions.
set -u
syms=$(nm -D --defined-only "$1" | awk '{print $3}')
others=$(printf '%s\n' "$syms" | grep -v -E '^(C|M)_[A-Za-z]+$')
if [ -n "$others" ]; then echo "unexpected exports:"; echo "$others"; exit 1; fi
c=$(printf '%s\n' "$syms" | grep -c '^C_')
m=$(printf '%s\n' "$syms" | grep -c '^M_')
[ "$c" -eq 68 ] && [ "$m" -eq 17 ] || { echo "exports: $c C_*, $m M_* (want 68 and 17)"; exit 1; }
