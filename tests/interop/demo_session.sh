#!/bin/bash
# Runs inside tools/vtoken with one factory token: the README's main job (scripts/demo-session)
# on the fresh token, then a check of what it claims with the token itself: an RSA-2048 and a
# P-256 key pair, two signatures OpenSSL verified, and beside each key pair a self-signed
# certificate of its key (same CKA_ID, same key container). A second run finds the token
# initialised and shows it as it is, objects included.
#   demo_session.sh MODULE DEMO_SESSION
set -u
module="$1"
demo="$2"
here=$(cd "$(dirname "$0")" && pwd)
user_pin=user-pin-2024  # the demo's PIN after its change
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
say() { printf '%s\n' "$*"; }
bad() { say "FAIL: $*"; fail=1; }
expect() {  # expect TEXT OUTPUT
  printf '%s\n' "$2" | grep -qF -- "$1" || bad "missing: $1"
}
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }

out=$(bash "$demo" "$module" 2>&1)
status=$?
say "$out"
[ $status -eq 0 ] || bad "demo session failed ($status)"
[ "$(printf '%s\n' "$out" | grep -cx 'Verified OK')" = 2 ] || bad "not two signatures verified"
expect "rsa.crt.pem: OK" "$out"
expect "ec.crt.pem: OK" "$out"
[ "$(printf '%s\n' "$out" | grep -cx 'Created certificate:')" = 2 ] || bad "not two certificates stored"
expect '$ openssl dgst -sha256 -engine pkcs11 -keyform engine -sign "pkcs11:token=demo;id=%01;type=private"' "$out"
expect "Shown: a new token initialised as \"demo\"" "$out"

# The token as the demo left it. id, what pkcs11-tool says of the public key, its curve if any
objects=$(p11 --login --pin "$user_pin" --list-objects)
for row in "01 RSA 2048 bits" "02 EC  EC_POINT 256 bits"; do
  id=${row%% *} kind=${row#* }
  [ "$(printf '%s\n' "$objects" | grep -cE "^  ID: +$id\$")" = 3 ] || bad "$id: not three objects"
  expect "Public Key Object; $kind" "$objects"
  p11 --read-object --type pubkey --id "$id" -o "$work/$id.pub.der" >/dev/null
  openssl pkey -pubin -inform DER -in "$work/$id.pub.der" -out "$work/$id.pub.pem" 2>/dev/null ||
    { bad "$id: public key not readable"; continue; }
  p11 --read-object --type cert --id "$id" -o "$work/$id.crt.der" >/dev/null
  openssl x509 -inform DER -in "$work/$id.crt.der" -out "$work/$id.crt.pem" 2>/dev/null ||
    { bad "$id: no certificate on the token"; continue; }
  openssl x509 -in "$work/$id.crt.pem" -pubkey -noout | cmp -s - "$work/$id.pub.pem" ||
    bad "$id: the certificate holds another public key"
  openssl verify -CAfile "$work/$id.crt.pem" "$work/$id.crt.pem" >/dev/null 2>&1 ||
    bad "$id: the certificate is not signed by its key"
  out=$(/usr/bin/python3 "$here/containers.py" "$module" "$user_pin" | awk -v id="$id" '$2 == id')
  [ "$(printf '%s\n' "$out" | awk '{print $1}' | sort | tr '\n' ' ')" = "cert privkey pubkey " ] &&
    [ "$(printf '%s\n' "$out" | awk '{print $3}' | sort -u | wc -l)" = 1 ] ||
    { bad "$id: certificate and keys not in one container"; say "$out"; }
done
expect "EC_PARAMS:  06082a8648ce3d030107" "$objects"  # P-256

# Run again: the token is kept as it is and its objects are shown.
out=$(bash "$demo" "$module" 2>&1)
status=$?
[ $status -eq 0 ] || { bad "second demo session failed ($status)"; say "$out"; }
expect "was initialised by an earlier run" "$out"
expect "subject:    DN: O=Halvesta demo, CN=demo rsa" "$out"
expect "subject:    DN: O=Halvesta demo, CN=demo ec" "$out"
exit $fail
