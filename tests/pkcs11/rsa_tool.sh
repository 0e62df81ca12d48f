#!/bin/bash
# Runs inside tools/vtoken with one factory token. RSA key pairs of 2048 and 1024 bits are
# generated on the token with pkcs11-tool; every RSA signature mechanism signs through the
# module and OpenSSL verifies with the public key read back (and the module verifies too, and
# refuses a changed signature); OpenSSL encrypts with PKCS #1 v1.5 and OAEP and the token
# decrypts; bad padding, PSS parameters the key cannot take, pkcs11-tool's own test, and
# OpenSSL 3 signing through the pkcs11 engine.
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
flip() {  # flip IN OUT: one bit of the last byte changed
  python3 -c "import sys; b=bytearray(open(sys.argv[1],'rb').read()); b[-1]^=1; open(sys.argv[2],'wb').write(b)" "$1" "$2"
}

p11 --init-token --label rsa --so-pin "$so_pin" >/dev/null || { bad "init token"; exit 1; }
p11 --init-pin --login --login-type so --so-pin "$so_pin" --new-pin "$user_pin" >/dev/null ||
  { bad "init pin"; exit 1; }
head -c 3000 /dev/urandom >"$work/data"

for bits in 2048 1024; do
  id=$(printf 'r%s' "$bits" | xxd -p)
  k=$((bits / 8))
  out=$(user --keypairgen --key-type "rsa:$bits" --id "$id" --label "rsa $bits")
  expect "Key pair generated" "$out"
  p11 --read-object --type pubkey --id "$id" -o "$work/$bits.pub.der" >/dev/null
  openssl pkey -pubin -inform DER -in "$work/$bits.pub.der" -out "$work/$bits.pub.pem" 2>"$work/err" ||
    { bad "$bits: public key not readable by OpenSSL"; cat "$work/err"; continue; }
  openssl pkey -pubin -in "$work/$bits.pub.pem" -text -noout | grep -q "Public-Key: ($bits bit)" ||
    bad "$bits: public key is not $bits bits"
  pub="$work/$bits.pub.pem"

  # Hashing mechanisms: mechanism, OpenSSL digest, OpenSSL options.
  for row in "MD5-RSA-PKCS md5" "SHA1-RSA-PKCS sha1" "SHA224-RSA-PKCS sha224" \
      "SHA256-RSA-PKCS sha256" "SHA384-RSA-PKCS sha384" "SHA512-RSA-PKCS sha512" \
      "SHA1-RSA-PKCS-PSS sha1 pss" "SHA224-RSA-PKCS-PSS sha224 pss" \
      "SHA256-RSA-PKCS-PSS sha256 pss" "SHA384-RSA-PKCS-PSS sha384 pss" \
      "SHA512-RSA-PKCS-PSS sha512 pss" "SHA1-RSA-X9-31 sha1 x931"; do
    set -- $row
    m=$1 d=$2 pad=${3:-pkcs1}
    if [ "$bits" = 1024 ] && [ "$m" = SHA512-RSA-PKCS-PSS ]; then continue; fi  # below
    opts=()
    case $pad in
      pss) opts=(-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -sigopt "rsa_mgf1_md:$d") ;;
      x931) opts=(-sigopt rsa_padding_mode:x931) ;;
    esac
    out=$(user --sign --mechanism "$m" --id "$id" -i "$work/data" -o "$work/sig")
    [ "$(stat -c %s "$work/sig" 2>/dev/null)" = "$k" ] ||
      { bad "$bits $m: signature not $k bytes"; say "$out"; continue; }
    openssl dgst "-$d" "${opts[@]}" -verify "$pub" -signature "$work/sig" "$work/data" \
      >/dev/null 2>"$work/err" || { bad "$bits $m: OpenSSL rejects the signature"; cat "$work/err"; }
    out=$(p11 --verify --mechanism "$m" --id "$id" -i "$work/data" --signature-file "$work/sig")
    expect "Signature is valid" "$out"
    flip "$work/sig" "$work/bad"
    out=$(p11 --verify --mechanism "$m" --id "$id" -i "$work/data" --signature-file "$work/bad")
    expect "Invalid signature" "$out"
  done

  # CKM_RSA_PKCS over a DigestInfo the caller made, and over plain bytes.
  openssl dgst -sha256 -binary "$work/data" >"$work/h256"
  { printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'; cat "$work/h256"; } >"$work/di"
  out=$(user --sign --mechanism RSA-PKCS --id "$id" -i "$work/di" -o "$work/sig")
  openssl dgst -sha256 -verify "$pub" -signature "$work/sig" "$work/data" >/dev/null 2>&1 ||
    bad "$bits RSA-PKCS: DigestInfo signature is no SHA-256 signature to OpenSSL"
  out=$(p11 --verify --mechanism RSA-PKCS --id "$id" -i "$work/di" --signature-file "$work/sig")
  expect "Signature is valid" "$out"
  head -c 19 /dev/urandom >"$work/plain19"
  user --sign --mechanism RSA-PKCS --id "$id" -i "$work/plain19" -o "$work/sig" >/dev/null
  openssl pkeyutl -verifyrecover -pubin -inkey "$pub" -in "$work/sig" -out "$work/recovered" 2>/dev/null &&
    cmp -s "$work/recovered" "$work/plain19" || bad "$bits RSA-PKCS: 19 plain bytes not recovered"

  # CKM_RSA_PKCS_PSS on a hash the caller made (TLS 1.3 signs this way), with its parameters.
  for row in "sha256 SHA256 MGF1-SHA256 32" "sha384 SHA384 MGF1-SHA1 0" "sha1 SHA-1 MGF1-SHA1 20"; do
    set -- $row
    openssl dgst "-$1" -binary "$work/data" >"$work/h"
    out=$(user --sign --mechanism RSA-PKCS-PSS --hash-algorithm "$2" --mgf "$3" --salt-len "$4" \
      --id "$id" -i "$work/h" -o "$work/sig")
    mgf=$(printf '%s' "${3#MGF1-}" | tr 'A-Z' 'a-z' | tr -d -)
    openssl pkeyutl -verify -pubin -inkey "$pub" -in "$work/h" -sigfile "$work/sig" \
      -pkeyopt "digest:$1" -pkeyopt rsa_padding_mode:pss -pkeyopt "rsa_pss_saltlen:$4" \
      -pkeyopt "rsa_mgf1_md:$mgf" >/dev/null 2>&1 || { bad "$bits RSA-PKCS-PSS $row: OpenSSL rejects"; say "$out"; }
  done

  # CKM_RSA_X_509 and CKM_RSA_X9_31: raw blocks.
  python3 -c "import sys,os; sys.stdout.buffer.write(b'\x00' + os.urandom($k - 1))" >"$work/block"
  user --sign --mechanism RSA-X-509 --id "$id" -i "$work/block" -o "$work/sig" >/dev/null
  openssl pkeyutl -verifyrecover -pubin -inkey "$pub" -pkeyopt rsa_padding_mode:none \
    -in "$work/sig" -out "$work/recovered" 2>/dev/null && cmp -s "$work/recovered" "$work/block" ||
    bad "$bits RSA-X-509: block not recovered"
  out=$(p11 --verify --mechanism RSA-X-509 --id "$id" -i "$work/block" --signature-file "$work/sig")
  expect "Signature is valid" "$out"
  { cat "$work/h256"; printf '\x34'; } >"$work/x931in"
  user --sign --mechanism RSA-X9-31 --id "$id" -i "$work/x931in" -o "$work/sig" >/dev/null
  openssl dgst -sha256 -sigopt rsa_padding_mode:x931 -verify "$pub" -signature "$work/sig" \
    "$work/data" >/dev/null 2>&1 || bad "$bits RSA-X9-31: OpenSSL rejects the signature"
  out=$(p11 --verify --mechanism RSA-X9-31 --id "$id" -i "$work/x931in" --signature-file "$work/sig")
  expect "Signature is valid" "$out"

  # Decryption of what OpenSSL encrypted with the public key.
  head -c 24 /dev/urandom >"$work/secret"  # fits OAEP with SHA-384 in 1024 bits
  openssl pkeyutl -encrypt -pubin -inkey "$pub" -in "$work/secret" -out "$work/ct" 2>/dev/null
  user --decrypt --mechanism RSA-PKCS --id "$id" -i "$work/ct" -o "$work/pt" >/dev/null
  cmp -s "$work/pt" "$work/secret" || bad "$bits RSA-PKCS: decryption differs"
  for row in "sha1 SHA-1 MGF1-SHA1" "sha256 SHA256 MGF1-SHA256" "sha256 SHA256 MGF1-SHA1" \
      "sha384 SHA384 MGF1-SHA384"; do
    set -- $row
    mgf=$(printf '%s' "${3#MGF1-}" | tr 'A-Z' 'a-z' | tr -d -)
    openssl pkeyutl -encrypt -pubin -inkey "$pub" -in "$work/secret" -out "$work/ct" \
      -pkeyopt rsa_padding_mode:oaep -pkeyopt "rsa_oaep_md:$1" -pkeyopt "rsa_mgf1_md:$mgf" 2>/dev/null
    out=$(user --decrypt --mechanism RSA-PKCS-OAEP --hash-algorithm "$2" --mgf "$3" --id "$id" \
      -i "$work/ct" -o "$work/pt")
    cmp -s "$work/pt" "$work/secret" || { bad "$bits RSA-PKCS-OAEP $row: decryption differs"; say "$out"; }
  done
  # Bad padding: a random block below the modulus is no PKCS #1 v1.5 or OAEP block.
  out=$(user --decrypt --mechanism RSA-PKCS --id "$id" -i "$work/block")
  expect "CKR_ENCRYPTED_DATA_INVALID" "$out"
  out=$(user --decrypt --mechanism RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256 \
    --id "$id" -i "$work/block")
  expect "CKR_ENCRYPTED_DATA_INVALID" "$out"
done

# PSS with a 1024-bit key and SHA-512: the hash's own salt length does not fit the key and is
# refused at init; a shorter salt fits and verifies.
id=$(printf 'r1024' | xxd -p)
out=$(user --sign --mechanism SHA512-RSA-PKCS-PSS --id "$id" -i "$work/data" -o "$work/sig")
expect "CKR_SIGNATURE_LEN_RANGE" "$out"
user --sign --mechanism SHA512-RSA-PKCS-PSS --salt-len 32 --id "$id" -i "$work/data" -o "$work/sig" >/dev/null
openssl dgst -sha512 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha512 \
  -verify "$work/1024.pub.pem" -signature "$work/sig" "$work/data" >/dev/null 2>&1 ||
  bad "1024 SHA512-RSA-PKCS-PSS salt 32: OpenSSL rejects the signature"
# A salt too long for the key is refused at init as well.
head -c 32 "$work/data" >"$work/h"
out=$(user --sign --mechanism RSA-PKCS-PSS --hash-algorithm SHA256 --mgf MGF1-SHA256 --salt-len 100 \
  --id "$id" -i "$work/h" -o "$work/sig")
expect "CKR_SIGNATURE_LEN_RANGE" "$out"

# Both keys of each pair carry its CKA_ID.
out=$(user --list-objects --type privkey; user --list-objects --type pubkey)
for bits in 2048 1024; do
  id=$(printf 'r%s' "$bits" | xxd -p)
  [ "$(printf '%s\n' "$out" | grep -cE "^  ID: +$id\$")" = 2 ] || bad "$bits: id not on both keys"
done

# OpenSSL 3 through the pkcs11 engine, verified by plain OpenSSL.
cat >"$work/engine.cnf" <<EOF
openssl_conf = conf
[conf]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so
MODULE_PATH = $module
init = 0
EOF
uri="pkcs11:token=rsa;id=%72%32%30%34%38;type=private;pin-value=$user_pin"
OPENSSL_CONF="$work/engine.cnf" openssl dgst -sha256 -engine pkcs11 -keyform engine -sign "$uri" \
  -out "$work/engine.sig" "$work/data" >"$work/err" 2>&1 || { bad "engine signature"; cat "$work/err"; }
openssl dgst -sha256 -verify "$work/2048.pub.pem" -signature "$work/engine.sig" "$work/data" \
  >/dev/null 2>&1 || bad "engine signature does not verify"

# pkcs11-tool's own test of every mechanism the token lists.
out=$(p11 --test --login --pin "$user_pin")
printf '%s\n' "$out" | grep -qE "^No errors$" || { bad "pkcs11-tool --test"; printf '%s\n' "$out" | sed 's/^/  | /'; }
exit $fail
