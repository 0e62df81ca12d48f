#!/bin/sh
# Programs that leave C_Finalize to an exit handler, each under a timeout: a hang at exit fails.
#   exit_finalize.sh PROBE MODULE
set -u
probe=$1 module=$2
status=0
first=--format
for case in openssl-first handler-first finalized open-session; do
  echo "== $case"
  timeout 60 "$probe" "$module" "$case" $first
  rc=$?
  first=
  if [ "$rc" -ne 0 ]; then
    [ "$rc" -eq 124 ] && echo "FAIL: $case: the program did not exit" \
                      || echo "FAIL: $case: exit status $rc"
    status=1
  fi
done
exit $status
