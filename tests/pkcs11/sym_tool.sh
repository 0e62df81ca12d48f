#!/bin/bash
# Runs inside tools/vtoken with one factory token. Digests, secret keys, ciphers, HMACs and key
# wrapping through pkcs11-tool, each result compared with OpenSSL's command line on the same
# input; then the keys again in a new process and after the token was pulled and put back.
set -u
module="$1"
so_pin=so-secret-1
user_pin=user-pin-1234
iv=000102030405060708090a0b0c0d0e0f
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
say() { printf '%s\n' "$*"; }
bad() { say "FAIL: $*"; fail=1; }
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }
user() { p11 --login --pin "$user_pin" "$@"; }
hexof() { xxd -p "$1" | tr -d '\n'; }
same() {  # same WHAT FILE1 FILE2
  cmp -s "$2" "$3" || bad "$1: $(hexof "$2" | head -c 64) differs from $(hexof "$3" | head -c 64)"
}

p11 --init-token --label sym --so-pin "$so_pin" >/dev/null || { bad "init token"; exit 1; }
p11 --init-pin --login --login-type so --so-pin "$so_pin" --new-pin "$user_pin" >/dev/null ||
  { bad "init pin"; exit 1; }
for n in 0 1 15 16 17 1000 65537; do head -c $n /dev/urandom >"$work/d$n"; done

# Digests: pkcs11-tool's name (or number), OpenSSL's name.
for row in MD5:md5 SHA-1:sha1 SHA224:sha224 SHA256:sha256 SHA384:sha384 SHA512:sha512 \
           0x48:sha512-224 0x4c:sha512-256; do
  m=${row%%:*} d=${row##*:}
  for n in 0 17 65537; do
    p11 --hash -m "$m" -i "$work/d$n" -o "$work/md" >"$work/log" || { bad "$m hash"; cat "$work/log"; continue; }
    openssl dgst -"$d" -binary "$work/d$n" >"$work/md.ossl"
    same "$m of $n bytes" "$work/md" "$work/md.ossl"
  done
done

# Secret keys generated on the token: AES and triple-DES keys that may be read out, so
# OpenSSL can use the same key; a generic secret that stays inside the token.
out=$(user --keygen --key-type AES:32 --id a1 --label aes-key --extractable)
printf '%s\n' "$out" | grep -q "AES length 32" || { bad "AES:32 keygen"; say "$out"; }
out=$(user --keygen --key-type DES3:24 --id d3 --label des3-key --extractable)
printf '%s\n' "$out" | grep -q "DES3 length 24" || { bad "DES3 keygen"; say "$out"; }
out=$(user --keygen --key-type GENERIC:32 --id 9e --label token-key)
printf '%s\n' "$out" | grep -q "Generic secret length 32" || { bad "GENERIC keygen"; say "$out"; }
printf '%s\n' "$out" | grep -q "VALUE:" && bad "a key generated inside the token shows a value"
user --read-object --type secrkey --id a1 -o "$work/aes.key" >/dev/null || bad "read AES key"
user --read-object --type secrkey --id d3 -o "$work/des3.key" >/dev/null || bad "read DES3 key"
[ "$(stat -c %s "$work/aes.key")" = 32 ] || bad "AES key is not 32 bytes"
[ "$(stat -c %s "$work/des3.key")" = 24 ] || bad "DES3 key is not 24 bytes"
# A key written with a known value, usable for HMACs too.
printf '0123456789abcdef0123456789abcdef' >"$work/known.key"
user --write-object "$work/known.key" --type secrkey --key-type AES:32 --id c1 --label known \
  --extractable --usage-sign >/dev/null || bad "write known key"

# Encryption: id, key file, pkcs11-tool mechanism, OpenSSL cipher, IV.
check_ciphers() {  # check_ciphers WHEN
  local when=$1
  # id, key file, pkcs11-tool mechanism, OpenSSL cipher and flag, IV, input sizes.
  # (pkcs11-tool encrypts with AES mechanisms only; triple-DES is checked by sym_probe.)
  local pad="0 1 15 16 17 1000 65537" whole="16 64 65536"
  for row in "a1 aes.key AES-CBC-PAD aes-256-cbc - $iv $pad" \
             "c1 known.key AES-CBC-PAD aes-256-cbc - $iv $pad" \
             "c1 known.key AES-CBC aes-256-cbc -nopad $iv $whole" \
             "a1 aes.key AES-ECB aes-256-ecb -nopad - $whole"; do
    set -- $row
    local id=$1 key=$2 mech=$3 cipher=$4 flag=$5 kiv=$6
    shift 6
    local ivarg=() osslarg=()
    [ "$kiv" != - ] && ivarg=(--iv "$kiv") && osslarg=(-iv "$kiv")
    [ "$flag" != - ] && osslarg+=("$flag")
    for n in "$@"; do
      [ -f "$work/d$n" ] || head -c "$n" /dev/urandom >"$work/d$n"
      user --encrypt -m "$mech" "${ivarg[@]}" --id "$id" -i "$work/d$n" -o "$work/ct" >"$work/log" ||
        { bad "$when: $mech encrypt $n bytes"; cat "$work/log"; continue; }
      openssl enc -"$cipher" -K "$(hexof "$work/$key")" "${osslarg[@]}" -in "$work/d$n" \
        -out "$work/ct.ossl"
      same "$when: $id $mech $n bytes" "$work/ct" "$work/ct.ossl"
      user --decrypt -m "$mech" "${ivarg[@]}" --id "$id" -i "$work/ct.ossl" -o "$work/pt" \
        >"$work/log" || { bad "$when: $mech decrypt $n bytes"; cat "$work/log"; continue; }
      same "$when: $id $mech decrypted $n bytes" "$work/pt" "$work/d$n"
    done
  done
  # HMACs over the known key.
  for row in SHA-1-HMAC:sha1 SHA256-HMAC:sha256 SHA384-HMAC:sha384 SHA512-HMAC:sha512 MD5-HMAC:md5; do
    m=${row%%:*} d=${row##*:}
    user --sign -m "$m" --id c1 -i "$work/d1000" -o "$work/mac" >"$work/log" ||
      { bad "$when: $m sign"; cat "$work/log"; continue; }
    openssl dgst -"$d" -mac HMAC -macopt key:0123456789abcdef0123456789abcdef -binary \
      "$work/d1000" >"$work/mac.ossl"
    same "$when: $m" "$work/mac" "$work/mac.ossl"
  done
  # The key generated inside the token: a round trip through the token's cipher.
  head -c 1048576 /dev/urandom >"$work/mib"
  user --encrypt -m AES-CBC-PAD --iv "$iv" --id 9e -i "$work/mib" -o "$work/mib.ct" >"$work/log" ||
    { bad "$when: token key encrypt"; cat "$work/log"; }
  [ "$(stat -c %s "$work/mib.ct" 2>/dev/null)" = 1048592 ] || bad "$when: token key ciphertext size"
  user --decrypt -m AES-CBC-PAD --iv "$iv" --id 9e -i "$work/mib.ct" -o "$work/mib.pt" >"$work/log" ||
    { bad "$when: token key decrypt"; cat "$work/log"; }
  same "$when: token key round trip" "$work/mib.pt" "$work/mib"
  # The same key as before: what the first process encrypted still decrypts.
  if [ -f "$work/first.ct" ]; then
    user --decrypt -m AES-CBC-PAD --iv "$iv" --id 9e -i "$work/first.ct" -o "$work/first.pt" \
      >"$work/log" || { bad "$when: token key decrypts the first process's data"; cat "$work/log"; }
    same "$when: the first process's data" "$work/first.pt" "$work/first"
  else
    cp "$work/mib" "$work/first" && cp "$work/mib.ct" "$work/first.ct"
  fi
}
check_ciphers "first process"

# Wrapping: the AES key wrapped under the known key and unwrapped again encrypts identically.
user --wrap -m AES-CBC-PAD --iv "$iv" --id c1 --application-id a1 -o "$work/wrapped" >"$work/log" ||
  { bad "wrap"; cat "$work/log"; }
openssl enc -aes-256-cbc -K "$(hexof "$work/known.key")" -iv "$iv" -in "$work/aes.key" \
  -out "$work/wrapped.ossl"
same "wrapped key" "$work/wrapped" "$work/wrapped.ossl"
user --unwrap -m AES-CBC-PAD --iv "$iv" --id c1 -i "$work/wrapped" --key-type AES: \
  --application-id b2 --application-label unwrapped --extractable >"$work/log" ||
  { bad "unwrap"; cat "$work/log"; }
user --encrypt -m AES-CBC-PAD --iv "$iv" --id b2 -i "$work/d1000" -o "$work/ct.b2" >/dev/null
user --encrypt -m AES-CBC-PAD --iv "$iv" --id a1 -i "$work/d1000" -o "$work/ct.a1" >/dev/null
same "unwrapped key encrypts as the original" "$work/ct.b2" "$work/ct.a1"

# The token keys survive the token being pulled and put back (each call is a new process).
"$VTOKEN" remove 1 && "$VTOKEN" insert 1 || bad "reinsertion"
out=$(user --list-objects --type secrkey)
for label in aes-key des3-key token-key known; do
  printf '%s\n' "$out" | grep -q "label: *$label" || bad "$label gone after reinsertion"
done
check_ciphers "after reinsertion"
exit $fail
