#!/bin/sh
# Runs inside tools/vtoken with one token: initialises it, then runs two login workers on it
# at the same time. Both must end without a failed call.
set -u
module="$1"
worker="$2"
rounds="${3:-60}"
"$worker" "$module" user-pin-1 init || { echo "initialisation failed"; exit 1; }
"$worker" "$module" user-pin-1 "$rounds" & a=$!
"$worker" "$module" user-pin-1 "$rounds" & b=$!
fail=0
wait $a; status_a=$?
wait $b; status_b=$?
# A status above 128 is a worker ended by a signal.
[ $status_a -eq 0 ] || { echo "worker A ended with status $status_a"; fail=1; }
[ $status_b -eq 0 ] || { echo "worker B ended with status $status_b"; fail=1; }
exit $fail
