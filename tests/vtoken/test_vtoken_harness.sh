#!/usr/bin/env bash
# The harness's promises: COMMAND's exit code comes back; nothing started inside a run outlives
# it, whether the run ends normally, by SIGTERM or by SIGKILL; bad use gets a clear error.
# usage: test_vtoken_harness.sh PATH/TO/vtoken
set -uo pipefail
vtoken=$1
self=$(readlink -f "$0")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Bad-use cases: expected exit code, expected words on stderr, then the vtoken arguments.
expect_error() {
  local want_rc=$1 want_text=$2 err rc=0
  shift 2
  err=$("$vtoken" "$@" 2>&1 >/dev/null) || rc=$?
  [ "$rc" = "$want_rc" ] || fail "vtoken $*: exit $rc, want $want_rc ($err)"
  [[ $err == *"$want_text"* ]] || fail "vtoken $*: error '$err' lacks '$want_text'"
  # A failed run keeps its run dir for inspection; these failures are expected.
  local kept
  kept=$(sed -n 's/^vtoken: run files kept in \(.*\/vtoken\.[A-Za-z0-9]*\) (exit .*)$/\1/p' <<<"$err")
  [ -z "$kept" ] || rm -rf "$kept"
}

if [ "${1:-}" = --inside ]; then
  # Runs as COMMAND of a one-token run.
  vtoken=$VTOKEN
  [[ $VTOKEN == /* ]] || fail "VTOKEN is not absolute: $VTOKEN"
  [ "$VTOKEN_TOKENS" = 1 ] || fail "VTOKEN_TOKENS=$VTOKEN_TOKENS"
  [ -d "$VTOKEN_RUN_DIR" ] || fail "VTOKEN_RUN_DIR=$VTOKEN_RUN_DIR"
  expect_error 2 "out of range" insert 2
  expect_error 2 "out of range" remove 0
  expect_error 2 "out of range" kill-token x
  expect_error 2 "already inserted" insert 1
  expect_error 2 "not inserted" remove-foreign
  expect_error 2 "takes no argument" pcscd-restart now
  expect_error 2 "one token number" remove
  grep -qz -- "--image" /proc/[0-9]*/cmdline 2>/dev/null || fail "no token process seen"
  if [ -n "${2:-}" ]; then
    grep -qzF -- "$2/token-1.img" /proc/[0-9]*/cmdline 2>/dev/null || fail "token 1 does not use $2/token-1.img"
  fi
  exit "$failures"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Processes of a run carry its run dir in their arguments (pcscd's config, the tokens' images).
leftovers() { pgrep -af -- "$1/" | grep -v pgrep; }

# Bad use outside a run.
unset VTOKEN_RUN_DIR
expect_error 2 "1..4" run --tokens 5 -- true
expect_error 2 "1..4" run --tokens 0 -- true
expect_error 2 "COMMAND" run --tokens 2
expect_error 2 "unknown run option" run --frob -- true
expect_error 2 "0..32768" run --cd-sectors 32769 -- true
expect_error 2 "0..32768" run --cd-sectors 1k -- true
expect_error 2 "needs a value" run --cd-sectors
expect_error 2 "unknown verb" frobnicate
expect_error 2 "only inside" insert 1
expect_error 2 "only inside" pcscd-restart
HALVESTA_BUILD_DIR=$scratch/none expect_error 125 "not built" run -- true

# A token that cannot start fails the run at once, with its log shown.
mkdir -p "$scratch/dead/token" "$scratch/dead/tools"
cp "${HALVESTA_BUILD_DIR:-build/release}/tools/vtoken-wait" "$scratch/dead/tools/"
printf '#!/bin/sh\necho "image unreadable" >&2\nexit 1\n' >"$scratch/dead/token/halvesta-token"
chmod +x "$scratch/dead/token/halvesta-token"
HALVESTA_BUILD_DIR=$scratch/dead expect_error 125 "image unreadable" run -- true
HALVESTA_BUILD_DIR=$scratch/dead expect_error 125 "ended" run -- true

# The real token refuses an image path it cannot look at (here a dangling link) and leaves it.
mkdir -p "$scratch/links"
ln -s "$scratch/links/gone.img" "$scratch/links/token-1.img"
expect_error 125 "symbolic link that leads to no file" run --image-dir "$scratch/links" -- true
[ "$(readlink "$scratch/links/token-1.img")" = "$scratch/links/gone.img" ] && [ ! -e "$scratch/links/gone.img" ] ||
  fail "the dangling image link was replaced or followed"

# Exit code, checks inside a run, and a background process COMMAND leaves behind.
out=$("$vtoken" run --image-dir "$scratch/img" -- bash -c '
  echo "$VTOKEN_RUN_DIR"
  "$0" --inside "$1" || exit 99
  (exec -a "leftover $VTOKEN_RUN_DIR/" sleep 1000) &
  exit 7' "$self" "$scratch/img")
rc=$?
run_dir=$(head -n 1 <<<"$out")
[ "$rc" = 7 ] || fail "run returned $rc, want COMMAND's 7"
[ -f "$scratch/img/token-1.img" ] || fail "token 1's image not kept in the image dir"
[ -n "$run_dir" ] && [ -z "$(leftovers "$run_dir")" ] || fail "left running after the run: $(leftovers "$run_dir")"
[ -n "$run_dir" ] && rm -rf "$run_dir"

# A successful run removes its run dir.
out=$("$vtoken" run -- bash -c 'echo "$VTOKEN_RUN_DIR"')
[ $? = 0 ] && [ -n "$out" ] && [ ! -e "$out" ] || fail "run dir '$out' left after a successful run"

# Signals to the harness: the run ends, and with it everything it started.
# COMMAND gets SIGTERM on TERM and INT (as from Ctrl-C: started here in the background, the
# harness would ignore INT unless given its default back).
for case in TERM:143 INT:143 KILL:137; do
  signal=${case%:*} want_rc=${case#*:}
  ready=$scratch/ready-$signal
  env --default-signal=INT "$vtoken" run --tokens 2 -- \
    bash -c 'echo "$VTOKEN_RUN_DIR" >"$1.tmp" && mv "$1.tmp" "$1"; sleep 1000' _ "$ready" &
  pid=$!
  for _ in $(seq 600); do [ -s "$ready" ] || ! kill -0 "$pid" 2>/dev/null && break; sleep 0.05; done
  run_dir=$(cat "$ready" 2>/dev/null)
  [ -n "$run_dir" ] || { fail "SIG$signal: run did not start"; kill -KILL "$pid" 2>/dev/null; wait "$pid"; continue; }
  [ -n "$(leftovers "$run_dir")" ] || fail "SIG$signal: no processes seen during the run"
  kill "-$signal" "$pid"
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" = "$want_rc" ] || fail "SIG$signal: run returned $rc, want $want_rc"
  # After SIGKILL the namespace goes down just after the harness; give it a moment.
  for _ in $(seq 200); do [ -z "$(leftovers "$run_dir")" ] && break; sleep 0.05; done
  [ -z "$(leftovers "$run_dir")" ] || fail "SIG$signal: left running: $(leftovers "$run_dir")"
  rm -rf "$run_dir"
done

[ "$failures" = 0 ] && echo "vtoken harness: all checks passed"
exit $((failures > 0))
