#!/bin/bash
# Runs inside tools/vtoken with one factory token. OpenSSL 3 through libengine-pkcs11-openssl
# uses keys generated on the token by pkcs11-tool (RSA 2048 and 1024, EC P-256 and P-521):
# `openssl dgst -sign` with every SHA digest, `openssl pkeyutl -sign` of a hash and
# `openssl req -x509` sign with the token key, and plain OpenSSL (no engine) verifies with the
# public key pkcs11-tool reads from the token; the engine reads that same public key. For RSA
# also PSS signatures and decryption of what plain OpenSSL encrypted (PKCS #1 v1.5 and OAEP).
#   openssl_engine.sh MODULE
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh" "$1" engine
# OpenSSL with the token's engine, its errors shown only when it fails.
eng() { OPENSSL_CONF="$work/engine.cnf" openssl "$@" 2>"$work/err" || { cat "$work/err"; return 1; }; }

fresh_token
head -c 5000 /dev/urandom >"$work/data"

# pkcs11-tool key type, CKA_ID, family
for row in "rsa:2048 a1 rsa" "rsa:1024 a2 rsa" "EC:prime256v1 b1 ec" "EC:secp521r1 b2 ec"; do
  set -- $row
  type=$1 id=$2 family=$3
  key="$type ($id)"
  priv="pkcs11:token=$label;id=%$id;type=private"
  out=$(p11 --login --pin "$user_pin" --keypairgen --key-type "$type" --id "$id" --label "k$id")
  printf '%s\n' "$out" | grep -q "Key pair generated" || { bad "$key: generation"; say "$out"; continue; }
  p11 --read-object --type pubkey --id "$id" -o "$work/$id.der" >/dev/null
  pub="$work/$id.pem"
  openssl pkey -pubin -inform DER -in "$work/$id.der" -out "$pub" 2>/dev/null ||
    { bad "$key: public key from the token not readable"; continue; }

  eng pkey -engine pkcs11 -inform engine -pubin -in "pkcs11:token=$label;id=%$id;type=public" \
    -pubout -out "$work/$id.engine.pem" >/dev/null && cmp -s "$pub" "$work/$id.engine.pem" ||
    bad "$key: the engine reads another public key"

  for d in sha1 sha224 sha256 sha384 sha512; do
    eng dgst "-$d" -engine pkcs11 -keyform engine -sign "$priv" -out "$work/sig" "$work/data" \
      >/dev/null || { bad "$key $d: engine signing"; continue; }
    openssl dgst "-$d" -verify "$pub" -signature "$work/sig" "$work/data" >/dev/null 2>&1 ||
      bad "$key $d: plain OpenSSL rejects the signature"
  done

  openssl dgst -sha384 -binary "$work/data" >"$work/h"
  eng pkeyutl -engine pkcs11 -keyform engine -sign -inkey "$priv" -pkeyopt digest:sha384 \
    -in "$work/h" -out "$work/sig" >/dev/null || bad "$key: engine pkeyutl -sign"
  openssl pkeyutl -verify -pubin -inkey "$pub" -pkeyopt digest:sha384 -in "$work/h" \
    -sigfile "$work/sig" >/dev/null 2>&1 || bad "$key: plain OpenSSL rejects the pkeyutl signature"

  eng req -new -x509 -engine pkcs11 -keyform engine -key "$priv" -sha256 -days 30 \
    -subj "/O=Halvesta/CN=k$id" -out "$work/$id.crt.pem" >/dev/null || bad "$key: engine req -x509"
  openssl verify -CAfile "$work/$id.crt.pem" "$work/$id.crt.pem" >/dev/null 2>&1 ||
    bad "$key: the self-signed certificate does not verify"
  openssl x509 -in "$work/$id.crt.pem" -pubkey -noout 2>/dev/null | cmp -s - "$pub" ||
    bad "$key: the certificate holds another public key"

  [ "$family" = rsa ] || continue
  for salt in 32 0; do
    eng dgst -sha256 -engine pkcs11 -keyform engine -sign "$priv" -sigopt rsa_padding_mode:pss \
      -sigopt "rsa_pss_saltlen:$salt" -out "$work/sig" "$work/data" >/dev/null ||
      { bad "$key PSS salt $salt: engine signing"; continue; }
    openssl dgst -sha256 -verify "$pub" -sigopt rsa_padding_mode:pss -sigopt "rsa_pss_saltlen:$salt" \
      -signature "$work/sig" "$work/data" >/dev/null 2>&1 || bad "$key PSS salt $salt: rejected"
  done
  head -c 32 /dev/urandom >"$work/secret"
  # padding options of both sides
  for opts in "" "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256" \
      "-pkeyopt rsa_padding_mode:oaep"; do
    rm -f "$work/pt"
    # shellcheck disable=SC2086
    openssl pkeyutl -encrypt -pubin -inkey "$pub" $opts -in "$work/secret" -out "$work/ct" &&
      eng pkeyutl -engine pkcs11 -keyform engine -decrypt -inkey "$priv" $opts -in "$work/ct" \
        -out "$work/pt" >/dev/null &&
      cmp -s "$work/pt" "$work/secret" || bad "$key decryption ${opts:-PKCS #1 v1.5}: not the secret"
  done
done
exit $fail
