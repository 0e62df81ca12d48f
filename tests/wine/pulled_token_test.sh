#!/usr/bin/env bash
# A token pulled, or pcscd stopped and started again, while a Windows application signs
# through halvesta_pkcs11.dll under Wine: the application gets a result that says the token
# went away (never a crash or a hang), and once the token is back both key pairs are still
# there and sign. Several rounds, the fault coming at a later moment each time.
#   pulled_token_test.sh CONSUMER.exe MODULE.dll
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d /tmp/halvesta-wine-pulled.XXXXXX)
trap 'rm -rf "$out"' EXIT
cd "$out"

inner() {
  local consumer=$1 module=$2
  "$WINE64" "$consumer" "$module" >full-run.log || { cat full-run.log; return 1; }
  local fault delay
  for round in remove:0 remove:0.2 remove:0.5 remove:1 pcscd-restart:0 pcscd-restart:0.5; do
    fault=${round%%:*} delay=${round#*:}
    rm -f signing.txt
    "$WINE64" "$consumer" "$module" --sign-until-error >loop.log &
    local loop=$!
    for _ in $(seq 600); do [ -f signing.txt ] && break; sleep 0.05; done
    [ -f signing.txt ] || { echo "FAIL no signature before the pull" >&2; kill "$loop"; return 1; }
    sleep "$delay"
    if [ "$fault" = remove ]; then "$VTOKEN" remove 1; else "$VTOKEN" pcscd-restart; fi
    wait "$loop" || { cat loop.log; return 1; }
    grep '^ok ' loop.log | tail -n 1
    [ "$fault" = remove ] && "$VTOKEN" insert 1
    "$WINE64" "$consumer" "$module" --check >check.log || { cat check.log; return 1; }
    echo "ok   $fault $delay s into signing: the keys are all there and sign again"
  done
}

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
  exit
fi
"$repo/tools/wine/run" --tokens 1 -- bash "$repo/tests/wine/pulled_token_test.sh" --inner "$1" "$2"
