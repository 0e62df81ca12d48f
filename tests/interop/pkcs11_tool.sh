#!/bin/bash
# Runs inside tools/vtoken with one factory token. pkcs11-tool's own tests against the module:
# --test with a login (over an RSA and an EC key pair made on the token), --test-fork (a child
# process calls C_Initialize after the fork), and threads calling C_Initialize with
# CKF_OS_LOCKING_OK, the slot list and the token information at once (--use-locking
# --test-threads). Then the trace switch: HALVESTA_PKCS11_TRACE on a login and a signature
# gives one well-formed line per call (C_Login with the user type, PIN length and result,
# C_SignInit with the mechanism, C_Sign with the lengths), never the PIN, as text or in hex;
# threads share the file without torn lines; a trace file that cannot be opened changes nothing.
#   pkcs11_tool.sh MODULE
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh" "$1" tool
user() { p11 --login --pin "$user_pin" "$@"; }

fresh_token
out=$(user --keypairgen --key-type rsa:2048 --id 01 --label "tool rsa")
expect "Key pair generated" "$out"
out=$(user --keypairgen --key-type EC:prime256v1 --id 02 --label "tool ec")
expect "Key pair generated" "$out"

# --test: pkcs11-tool's own checks (digests, signatures, verification, decryption, random).
out=$(user --test); rc=$?
[ $rc = 0 ] || { bad "--test --login: exit $rc"; say "$out" | sed 's/^/  | /'; }
expect "No errors" "$out"

# --test-fork: the child's C_Initialize must give CKR_OK (not ALREADY_INITIALIZED).
out=$(p11 --test-fork --list-slots); rc=$?
[ $rc = 0 ] || { bad "--test-fork: exit $rc"; say "$out" | sed 's/^/  | /'; }
expect "Calling C_Initialize in forked child process" "$out"
expect "tool" "$out"
head -c 100 /dev/urandom >"$work/data"
out=$(user --test-fork --sign --mechanism ECDSA-SHA256 --id 02 -i "$work/data" -o "$work/sig"); rc=$?
[ $rc = 0 ] && [ -s "$work/sig" ] || { bad "--test-fork then a signature in the parent: exit $rc"; say "$out"; }

# Threads with CKF_OS_LOCKING_OK: each initialises, reads the library and slot information and
# the token information (IL: C_Initialize with the flag, GI, SL, T0: C_GetTokenInfo of slot 0),
# while the main thread runs --test with a login. (The main thread must outlast the threads:
# pkcs11-tool waits 30 s for threads still running when its own work is done.)
threads=()
for i in 1 2 3 4 5 6; do threads+=(--test-threads ILGISLT0GISLT0); done
threads_run() { user --use-locking "${threads[@]}" --test; }
out=$(threads_run); rc=$?
[ $rc = 0 ] || { bad "--use-locking --test-threads: exit $rc"; say "$out" | sed 's/^/  | /'; }
expect "No errors" "$out"
[ "$(printf '%s\n' "$out" | grep -c 'C_GetTokenInfo from slot_index 0')" = 12 ] ||
  { bad "not every thread read the token information"; say "$out" | sed 's/^/  | /'; }
printf '%s\n' "$out" | grep -E 'returned (CKR_[A-Z_]+)' | grep -vE 'returned CKR_(OK|CRYPTOKI_ALREADY_INITIALIZED)$' &&
  bad "a thread's call failed"
printf '%s\n' "$out" | grep -q 'all threads have ended' || bad "threads did not all end"

# The trace: a login and a signature.
trace="$work/trace.log"
HALVESTA_PKCS11_TRACE="$trace" user --sign --mechanism ECDSA-SHA256 --id 02 -i "$work/data" \
  -o "$work/sig" >/dev/null || bad "signature with the trace on"
[ -s "$trace" ] || { bad "no trace written"; exit 1; }
line='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z [0-9]+:[0-9]+ [CM]_[A-Za-z]+( [A-Za-z]+=[^ ]+)* -> (CKR_[A-Z_]+|0x[0-9a-f]+) [0-9]+us$'
grep -vE "$line" "$trace" && bad "trace lines not in the expected form"
grep -qE " C_Initialize .*-> CKR_OK " "$trace" || bad "trace: no C_Initialize"
grep -qE " C_Login session=[0-9]+ user=CKU_USER pinLen=${#user_pin} -> CKR_OK " "$trace" ||
  bad "trace: no C_Login with user type, PIN length and result"
grep -qE " C_SignInit session=[0-9]+ mechanism=CKM_ECDSA_SHA256 key=[0-9]+ -> CKR_OK " "$trace" ||
  bad "trace: no C_SignInit with its mechanism"
grep -qE " C_Sign session=[0-9]+ dataLen=100 signatureLen=64 -> CKR_OK " "$trace" ||
  bad "trace: no C_Sign with its lengths"
grep -qE " C_FindObjectsInit session=[0-9]+ template=\[[A-Z_,]*CKA_ID[A-Z_,]*\] -> CKR_OK " "$trace" ||
  bad "trace: no C_FindObjectsInit with its attribute types"
pin_hex=$(printf '%s' "$user_pin" | xxd -p)
for secret in "$user_pin" "$pin_hex" "$(printf '%s' "$pin_hex" | tr a-f A-F)"; do
  grep -qiF -- "$secret" "$trace" && bad "trace holds the PIN ($secret)"
done
# The signature and the data are not in it either.
sig_hex=$(xxd -p "$work/sig" | tr -d '\n' | head -c 16)
grep -qiF -- "$sig_hex" "$trace" && bad "trace holds signature bytes"
say "trace: $(wc -l <"$trace") lines for a login and a signature"
grep -E " C_(Login|SignInit|Sign) " "$trace" | sed 's/^/  | /'

# Threads and the trace: every line whole.
rm -f "$trace"
HALVESTA_PKCS11_TRACE="$trace" threads_run >/dev/null || bad "threads with the trace on"
grep -vE "$line" "$trace" && bad "torn or malformed lines from threads"
[ "$(grep -c ' C_GetTokenInfo slot=0 -> CKR_OK ' "$trace")" -ge 12 ] || bad "trace: threads' C_GetTokenInfo missing"

# A trace file that cannot be opened: the module works on without a trace.
out=$(HALVESTA_PKCS11_TRACE="$work/no/such/dir/trace.log" p11 --list-slots); rc=$?
[ $rc = 0 ] || bad "unopenable trace file: exit $rc"
expect "tool" "$out"
# Without the variable nothing is written.
rm -f "$trace"
p11 --list-slots >/dev/null
[ -e "$trace" ] && bad "a trace without the variable"
exit $fail
