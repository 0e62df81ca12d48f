#!/bin/bash
# Runs inside tools/vtoken with one factory token. EC key pairs on P-256 and P-521 are generated
# on the token with pkcs11-tool, the public keys read back and used by OpenSSL to verify
# signatures the token made with every ECDSA mechanism; the module verifies them too and
# refuses a signature with one bit changed. Signature sizes follow the curve. OpenSSL's pkcs11
# engine and GnuTLS sign with the token's key too.
set -u
module="$1"
so_pin=so-secret-1
user_pin=user-pin-1234
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
say() { printf '%s\n' "$*"; }
bad() { say "FAIL: $*"; fail=1; }
expect() {  # expect TEXT OUTPUT
  printf '%s\n' "$2" | grep -qF -- "$1" || { bad "missing: $1"; printf '%s\n' "$2" | sed 's/^/  | /'; }
}
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }
user() { p11 --login --pin "$user_pin" "$@"; }

p11 --init-token --label ecdsa --so-pin "$so_pin" >/dev/null || { bad "init token"; exit 1; }
p11 --init-pin --login --login-type so --so-pin "$so_pin" --new-pin "$user_pin" >/dev/null ||
  { bad "init pin"; exit 1; }
head -c 3000 /dev/urandom >"$work/data"

# curve, id, signature bytes, NIST name
for row in "prime256v1 e256 64 P-256" "secp521r1 e521 132 P-521"; do
  set -- $row
  curve=$1 id=$2 size=$3 nist=$4
  out=$(user --keypairgen --key-type "EC:$curve" --id "$id" --label "key $id")
  expect "Key pair generated" "$out"
  expect "EC_POINT" "$out"
  out=$(p11 --read-object --type pubkey --id "$id" -o "$work/$id.pub.der")
  openssl pkey -pubin -inform DER -in "$work/$id.pub.der" -out "$work/$id.pub.pem" 2>"$work/err" ||
    { bad "$curve: public key not readable by OpenSSL"; cat "$work/err"; continue; }
  openssl pkey -pubin -in "$work/$id.pub.pem" -text -noout | grep -q "NIST CURVE: $nist" ||
    bad "$curve: public key not on its curve"

  for mech in ECDSA-SHA1:sha1 ECDSA-SHA256:sha256 ECDSA-SHA384:sha384 ECDSA-SHA512:sha512 ECDSA:sha256; do
    m=${mech%%:*} d=${mech##*:}
    input="$work/data"
    if [ "$m" = ECDSA ]; then
      openssl dgst "-$d" -binary "$work/data" >"$work/hash"
      input="$work/hash"
    fi
    out=$(user --sign --mechanism "$m" --id "$id" -i "$input" -o "$work/sig.raw")
    [ "$(stat -c %s "$work/sig.raw" 2>/dev/null)" = "$size" ] ||
      { bad "$curve $m: signature not $size bytes"; say "$out"; continue; }
    user --sign --mechanism "$m" --id "$id" -i "$input" -o "$work/sig.der" \
      --signature-format openssl >/dev/null
    if [ "$m" = ECDSA ]; then
      openssl pkeyutl -verify -pubin -inkey "$work/$id.pub.pem" -in "$work/hash" \
        -sigfile "$work/sig.der" >/dev/null 2>&1 || bad "$curve $m: OpenSSL rejects the signature"
    else
      openssl dgst "-$d" -verify "$work/$id.pub.pem" -signature "$work/sig.der" "$work/data" \
        >/dev/null 2>&1 || bad "$curve $m: OpenSSL rejects the signature"
    fi
    out=$(p11 --verify --mechanism "$m" --id "$id" -i "$input" --signature-file "$work/sig.raw")
    expect "Signature is valid" "$out"
    # One bit of s changed.
    python3 -c "import sys; b=bytearray(open(sys.argv[1],'rb').read()); b[-1]^=1; open(sys.argv[2],'wb').write(b)" \
      "$work/sig.raw" "$work/bad.raw"
    out=$(p11 --verify --mechanism "$m" --id "$id" -i "$input" --signature-file "$work/bad.raw")
    expect "Invalid signature" "$out"
  done
done

# Both keys of each pair carry its CKA_ID; the P-521 point is a 133-byte point in its DER
# OCTET STRING (04 81 85 04 ...).
out=$(user --list-objects)
for id in e256 e521; do
  [ "$(printf '%s\n' "$out" | grep -cE "^  ID: +$id\$")" = 2 ] || bad "$id: not on both keys"
done
printf '%s\n' "$out" | grep -qE "EC_POINT: +04818504" || bad "P-521 point not a DER OCTET STRING"

# Without an id the pair gets one new 32-digit CKA_ID on both keys.
out=$(user --keypairgen --key-type EC:prime256v1 --label fresh)
ids=$(printf '%s\n' "$out" | sed -n 's/^  ID: *//p' | sort -u)
[ "$(printf '%s\n' "$ids" | wc -l)" = 1 ] && [ ${#ids} = 64 ] || bad "fresh pair: ids $ids"
# OpenSSL's pkcs11 engine signs with the P-256 key, plain OpenSSL verifies; GnuTLS signs and
# checks the signature against the public key on the token.
cat >"$work/engine.cnf" <<EOC
openssl_conf = init
[init]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
engine_id = pkcs11
MODULE_PATH = $module
PIN = $user_pin
init = 0
EOC
OPENSSL_CONF="$work/engine.cnf" openssl dgst -sha256 -engine pkcs11 -keyform engine \
  -sign "pkcs11:token=ecdsa;id=%e2%56;type=private" -out "$work/engine.sig" "$work/data" \
  >/dev/null 2>&1 || bad "OpenSSL engine: signing failed"
openssl dgst -sha256 -verify "$work/e256.pub.pem" -signature "$work/engine.sig" "$work/data" \
  >/dev/null 2>&1 || bad "OpenSSL engine: signature rejected"
out=$(GNUTLS_PIN=$user_pin p11tool --provider "$module" --login --test-sign \
  "pkcs11:token=ecdsa;id=%e2%56" 2>&1)
expect "Verifying against public key in the token... ok" "$out"
exit $fail
