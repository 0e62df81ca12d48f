#!/usr/bin/env bash
# The module's machine-wide lock between Windows processes under Wine (tools/wine/
# mutex_scenario.cpp); the side-by-side run's signatures are then verified by OpenSSL.
#   mutex_scenario_test.sh killed-holder|side-by-side SCENARIO.exe HOLDER.exe CONSUMER.exe MODULE.dll
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
scenario=$1 program=$2 holder=$3 consumer=$4 module=$5
out=$(mktemp -d /tmp/halvesta-wine-mutex.XXXXXX)
trap 'rm -rf "$out"' EXIT
cd "$out"
tokens=1
[ "$scenario" = side-by-side ] && tokens=2
"$repo/tools/wine/run" --tokens "$tokens" -- "$program" "$scenario" "$holder" "$consumer" "$module"
if [ "$scenario" = side-by-side ]; then
  for n in 0 1; do
    for key in rsa ec; do
      openssl dgst -sha256 -verify "$n-$key.pub.der" -keyform DER -signature "$n-$key.sig" \
        "$n-message.txt"
    done
  done
fi
