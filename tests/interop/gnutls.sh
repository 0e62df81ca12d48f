#!/bin/bash
# Runs inside tools/vtoken with one factory token. GnuTLS's own tools against the module:
# p11tool generates RSA and EC key pairs on the token (with a CKA_ID GnuTLS chooses), tests
# signing with each (--test-sign: signs, checks against the key's parameters and against the
# public key on the token); certtool makes a self-signed certificate with each token private key
# and p11tool writes it back under the key's CKA_ID. The certificate then sits in the key's
# container: pkcs11-tool lists it with both keys under one CKA_ID, CKA_CONTAINER_NAME agrees,
# its public key is the token's, and plain OpenSSL checks its signature. certtool's certificate
# requests signed by the token keys verify with OpenSSL.
#   gnutls.sh MODULE
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh" "$1" gnutls
export GNUTLS_PIN=$user_pin
gt() { p11tool --provider "$module" --login "$@" </dev/null 2>&1; }

fresh_token
cat >"$work/template" <<EOF
organization = "Halvesta"
expiration_days = 30
signing_key
EOF

# key label, p11tool key options, what p11tool calls the type, the signature it tests with
for row in "grsa --generate-privkey=RSA --bits=2048 RSA-2048 RSA-SHA256" \
    "gp256 --generate-privkey=ECDSA --curve=secp256r1 EC/ECDSA-SECP256R1 ECDSA-SHA256" \
    "gp521 --generate-privkey=ECDSA --curve=secp521r1 EC/ECDSA-SECP521R1 ECDSA-SHA256"; do
  set -- $row
  key=$1 gen=$2 size=$3 type=$4 sig=$5
  uri="pkcs11:token=$label;object=$key"
  out=$(gt "$gen" "$size" --label "$key" --outfile "$work/$key.gen.pem" "pkcs11:token=$label")
  [ -s "$work/$key.gen.pem" ] || { bad "$key: p11tool generated nothing"; say "$out"; continue; }
  out=$(gt --list-all "$uri")
  expect "Type: Public key ($type)" "$out"
  expect "Type: Private key ($type)" "$out"
  id=$(printf '%s\n' "$out" | sed -n 's/^\tID: //p' | sort -u | tr -d :)
  [ "$(printf '%s\n' "$id" | wc -l)" = 1 ] && [ -n "$id" ] || { bad "$key: keys without one CKA_ID: $id"; continue; }

  out=$(gt --test-sign "$uri")
  expect "Signing using $sig... ok" "$out"
  expect "Verifying against private key parameters... ok" "$out"
  expect "Verifying against public key in the token... ok" "$out"

  printf 'cn = "%s"\n' "$key" | cat - "$work/template" >"$work/$key.tmpl"
  out=$(certtool --provider "$module" --generate-self-signed --load-privkey "$uri;type=private" \
    --template "$work/$key.tmpl" --outfile "$work/$key.crt.pem" </dev/null 2>&1)
  [ -s "$work/$key.crt.pem" ] || { bad "$key: certtool made no certificate"; say "$out"; continue; }
  openssl verify -CAfile "$work/$key.crt.pem" "$work/$key.crt.pem" >/dev/null 2>&1 ||
    bad "$key: the self-signed certificate does not verify"
  # A certificate request signed by the token key: OpenSSL checks its signature.
  out=$(certtool --provider "$module" --generate-request --load-privkey "$uri;type=private" \
    --template "$work/$key.tmpl" --outfile "$work/$key.req.pem" </dev/null 2>&1)
  [ -s "$work/$key.req.pem" ] || { bad "$key: certtool made no request"; say "$out"; }
  openssl req -verify -noout -in "$work/$key.req.pem" >/dev/null 2>&1 ||
    bad "$key: the certificate request does not verify"
  out=$(gt --write --load-certificate "$work/$key.crt.pem" --label "$key" --id "$id" \
    "pkcs11:token=$label")
  out=$(gt --list-all-certs "pkcs11:token=$label;object=$key")
  expect "Type: X.509 Certificate" "$out"

  # The certificate holds the token's public key and is the one certtool made.
  p11 --read-object --type pubkey --id "$id" -o "$work/$key.pub.der" >/dev/null
  openssl pkey -pubin -inform DER -in "$work/$key.pub.der" -outform DER -out "$work/$key.tok.der" 2>/dev/null
  openssl x509 -in "$work/$key.crt.pem" -pubkey -noout | openssl pkey -pubin -outform DER \
    -out "$work/$key.crt.pub.der" 2>/dev/null
  cmp -s "$work/$key.tok.der" "$work/$key.crt.pub.der" || bad "$key: certificate's key is not the token's"
  p11 --read-object --type cert --id "$id" -o "$work/$key.back.der" >/dev/null
  openssl x509 -in "$work/$key.crt.pem" -outform DER -out "$work/$key.crt.der"
  cmp -s "$work/$key.crt.der" "$work/$key.back.der" || bad "$key: certificate read back differs"

  # pkcs11-tool -O: the certificate and both keys under the one CKA_ID.
  out=$(p11 --login --pin "$user_pin" -O)
  [ "$(printf '%s\n' "$out" | grep -cE "^  ID: +$id\$")" = 3 ] ||
    { bad "$key: not three objects with ID $id"; say "$out"; }
  # The same container.
  out=$(/usr/bin/python3 "$here/containers.py" "$module" "$user_pin" | awk -v id="$id" '$2 == id')
  [ "$(printf '%s\n' "$out" | awk '{print $1}' | sort | tr '\n' ' ')" = "cert privkey pubkey " ] ||
    { bad "$key: objects with ID $id"; say "$out"; }
  [ "$(printf '%s\n' "$out" | awk '{print $3}' | sort -u | wc -l)" = 1 ] ||
    { bad "$key: certificate and keys in different containers"; say "$out"; }
  printf '%s\n' "$out" | grep -qE ' cont_[0-9a-f]{20}$' || bad "$key: container name: $out"
done
exit $fail
