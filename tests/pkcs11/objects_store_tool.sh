#!/bin/sh
# Runs inside tools/vtoken with one factory token: data objects and secret keys through
# pkcs11-tool. Public objects are listed before login and private ones only after it; values
# read back byte for byte; everything survives removal and re-insertion; a full token answers
# CKR_DEVICE_MEMORY and keeps what it holds.
set -u
module="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
so=so-secret-1
pin=user-pin-1
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }
user() { p11 --login --pin "$pin" "$@"; }
has() {  # has TEXT OUTPUT WHAT
  printf '%s\n' "$2" | grep -qF -- "$1" || { echo "missing $3: $1"; fail=1; }
}
lacks() {
  printf '%s\n' "$2" | grep -qF -- "$1" && { echo "unexpected $3: $1"; fail=1; }
  return 0
}
same() {  # same FILE_A FILE_B WHAT
  cmp -s "$1" "$2" || { echo "$3 differs"; fail=1; }
}

p11 --init-token --so-pin "$so" --label objects >/dev/null
p11 --login --login-type so --so-pin "$so" --init-pin --pin "$pin" >/dev/null

printf 'public value\000\001\002\377' > "$work/pub.bin"
head -c 3000 /dev/urandom > "$work/priv.bin"      # more than two 1024-byte pieces
head -c 16 /dev/urandom > "$work/aes.bin"
user --write-object "$work/pub.bin" --type data --label pubdata --application-label app-one >/dev/null
user --write-object "$work/priv.bin" --type data --label privdata --application-label app-two \
  --private >/dev/null
out=$(user --write-object "$work/aes.bin" --type secrkey --key-type AES:16 --label aeskey --id 0a0b \
  --private)
printf '%s\n' "$out" | grep -q "Created secret key" || { echo "$out"; echo "secret key not written"; fail=1; }

listing() {  # what -O shows, with the module's object handles left out
  printf '%s\n' "$1" | grep -v "^Using slot" | sed 's/object [0-9]*/object/'
}
public=$(p11 -O)
has "label:          'pubdata'" "$public" "public object before login"
has "application:    'app-one'" "$public" "application label"
lacks "privdata" "$public" "private object before login"
lacks "aeskey" "$public" "private secret key before login"
private=$(user -O)
has "label:          'privdata'" "$private" "private object after login"
has "label:      aeskey" "$private" "secret key after login"

p11 --read-object --type data --label pubdata -o "$work/pub.out" >/dev/null
same "$work/pub.bin" "$work/pub.out" "public value"
user --read-object --type data --label privdata -o "$work/priv.out" >/dev/null
same "$work/priv.bin" "$work/priv.out" "private value"
out=$(p11 --read-object --type data --label privdata -o "$work/nologin.out")
[ -s "$work/nologin.out" ] && { echo "private value read without login"; fail=1; }

# Removal and re-insertion: the same objects, the same values.
"$VTOKEN" remove 1 && "$VTOKEN" insert 1 || { echo "re-insertion failed"; fail=1; }
again=$(user -O)
[ "$(listing "$again")" = "$(listing "$private")" ] || {
  echo "listing changed after re-insertion:"; echo "$again"; fail=1; }
user --read-object --type data --label privdata -o "$work/priv.again" >/dev/null
same "$work/priv.bin" "$work/priv.again" "private value after re-insertion"

user --delete-object --type data --label privdata >/dev/null
user --delete-object --type secrkey --label aeskey >/dev/null
out=$(user -O)
lacks "privdata" "$out" "deleted data object"
lacks "aeskey" "$out" "deleted secret key"
has "pubdata" "$out" "data object that was not deleted"

# Secret keys fill their sixteen records; the seventeenth is refused and nothing changes.
i=1
while [ $i -le 16 ]; do
  out=$(user --write-object "$work/aes.bin" --type secrkey --key-type AES:16 --label "key$i")
  printf '%s\n' "$out" | grep -q "Created secret key" || { echo "$out"; echo "key $i not written"; fail=1; }
  i=$((i + 1))
done
before=$(user -O)
out=$(user --write-object "$work/aes.bin" --type secrkey --key-type AES:16 --label key17)
has "CKR_DEVICE_MEMORY" "$out" "full secret key records"
[ "$(listing "$(user -O)")" = "$(listing "$before")" ] || { echo "a refused key changed the token"; fail=1; }

# Large data objects (pkcs11-tool writes at most 5000 bytes) until the token's memory is used up.
head -c 4900 /dev/urandom > "$work/big.bin"
i=1
while [ $i -le 60 ]; do
  out=$(user --write-object "$work/big.bin" --type data --label "big$i")
  printf '%s\n' "$out" | grep -q "Created Data Object" || break
  i=$((i + 1))
done
has "CKR_DEVICE_MEMORY" "$out" "full token memory"
[ $i -gt 1 ] || { echo "no large object fitted at all"; fail=1; }
user --read-object --type data --label big1 -o "$work/big.out" >/dev/null
same "$work/big.bin" "$work/big.out" "large value on a full token"
before=$(user -O)
out=$(user --write-object "$work/big.bin" --type data --label big-again)
has "CKR_DEVICE_MEMORY" "$out" "full token memory, again"
[ "$(listing "$(user -O)")" = "$(listing "$before")" ] || { echo "a refused object changed the token"; fail=1; }
exit $fail
