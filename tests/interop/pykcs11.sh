#!/bin/bash
# Runs inside tools/vtoken with one factory token: prepares the token with pkcs11-tool (an
# RSA-2048 key pair with CKA_ID 01 and a self-signed certificate beside it, a P-256 key pair
# with 02), then runs the PyKCS11 session of pykcs11_session.py on it.
#   pykcs11.sh MODULE
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh" "$1" pykcs11
cd "$work" || exit 1
fresh_token
gen_key rsa:2048 01 || exit 1
gen_key EC:prime256v1 02 || exit 1
eng req -new -x509 -engine pkcs11 -keyform engine -key "pkcs11:token=$label;id=%01;type=private" \
  -sha256 -days 2 -subj "/O=Halvesta test/CN=pykcs11" -out 01.crt.pem >req.log 2>&1 ||
  { bad "self-signed certificate"; cat req.log; exit 1; }
store_cert 01 01.crt.pem || exit 1
/usr/bin/python3 "$here/pykcs11_session.py" "$module" "$user_pin" || fail=1
exit $fail
