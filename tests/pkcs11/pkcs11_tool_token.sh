#!/bin/sh
# Runs inside tools/vtoken with one factory token: the demo session through pkcs11-tool, then
# wrong user PINs until the PIN is locked. Checks what pkcs11-tool prints.
set -u
module="$1"
demo="$2"
fail=0
expect() {  # expect TEXT OUTPUT: TEXT must be a line (or part of one) of OUTPUT
  printf '%s\n' "$2" | grep -qF -- "$1" || { echo "missing: $1"; fail=1; }
}
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }

out=$(bash "$demo" "$module" 2>&1)
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "demo session failed ($status)"; fail=1; }
expect "token state:   uninitialized" "$out"
expect "Token successfully initialized" "$out"
expect "User PIN successfully initialized" "$out"
expect "PIN successfully changed" "$out"
expect "token label        : demo" "$out"
expect "token manufacturer : Quorvex" "$out"
expect "token flags        : login required, rng, token initialized, PIN initialized, other flags=0x200" "$out"
expect "pin min/max        : 8/32" "$out"
printf '%s\n' "$out" | grep -qE '^  serial num         : HV[0-9A-F]{14}$' || { echo "serial is not the card identifier"; fail=1; }

# The mechanism lines are the indented ones after the heading (the demo's closing line is not).
mechanisms=$(printf '%s\n' "$out" | sed -n '/^Supported mechanisms:/,$p' | tail -n +2 | grep '^  ')
# The 48 listed mechanisms first, then the 13 further ones the module serves.
[ "$(printf '%s\n' "$mechanisms" | wc -l)" -eq 61 ] || { echo "not 48 + 13 mechanisms"; fail=1; }
[ "$(printf '%s\n' "$mechanisms" | sed -n 48p | cut -d, -f1)" = "  ECDSA-SHA512" ] || { echo "ECDSA-SHA512 not 48th"; fail=1; }
expect "  RSA-PKCS-PSS, keySize={1024,2048}, hw, sign, verify" "$mechanisms"
expect "  SHA384, keySize={384,384}, digest" "$mechanisms"
[ "$(printf '%s\n' "$mechanisms" | sed -n 11p | cut -d, -f1)" = "  MD5-RSA-PKCS" ] || { echo "MD5-RSA-PKCS not 11th"; fail=1; }
expect "  AES-CBC, keySize={16,32}, hw, encrypt, decrypt, wrap, unwrap" "$mechanisms"
expect "  RC4, keySize={8,2048}, encrypt, decrypt" "$mechanisms"

out=$(p11 --login --pin user-pin-2024 --generate-random 16 --output-file /dev/null)
[ $? -eq 0 ] || { echo "$out"; echo "login with the changed PIN failed"; fail=1; }

# Ten wrong user PINs: nine report a wrong PIN (and the flags the tries left), the tenth and
# every later try a locked PIN, the right PIN included.
for i in 1 2 3 4 5 6 7 8 9; do
  out=$(p11 --login --pin wrong-pin-$i --generate-random 16 --output-file /dev/null)
  expect "CKR_PIN_INCORRECT" "$out"
  if [ $i -eq 1 ]; then expect "user PIN count low" "$(p11 --list-slots)"; fi
done
expect "final user PIN try" "$(p11 --list-slots)"
expect "CKR_PIN_LOCKED" "$(p11 --login --pin wrong-pin-10 --generate-random 16 --output-file /dev/null)"
expect "CKR_PIN_LOCKED" "$(p11 --login --pin user-pin-2024 --generate-random 16 --output-file /dev/null)"
expect "user PIN locked" "$(p11 --list-slots)"
exit $fail
