#!/bin/bash
# Runs inside tools/vtoken with one factory token. Keys and certificates made by OpenSSL are
# written onto the token with pkcs11-tool (an RSA-2048 and a P-256 key pair, each with its
# certificate), listed, read back byte for byte, found again after the token was pulled and
# put back, seen by NSS (certutil, the certificate linked to its key by CKA_ID) and GnuTLS
# (p11tool), and deleted. A private key's value is never given out.
set -u
module="$1"
so_pin=so-secret-1
user_pin=user-pin-1234
label=objcont
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
say() { printf '%s\n' "$*"; }
bad() { say "FAIL: $*"; fail=1; }
expect() {  # expect TEXT OUTPUT
  printf '%s\n' "$2" | grep -qF -- "$1" || { bad "missing: $1"; printf '%s\n' "$2" | sed 's/^/  | /'; }
}
refuse() {  # refuse TEXT OUTPUT
  ! printf '%s\n' "$2" | grep -qF -- "$1" || bad "unexpected: $1"
}
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }
user() { p11 --login --pin "$user_pin" "$@"; }

p11 --init-token --label "$label" --so-pin "$so_pin" >/dev/null || { bad "init token"; exit 1; }
p11 --init-pin --login --login-type so --so-pin "$so_pin" --new-pin "$user_pin" >/dev/null ||
  { bad "init pin"; exit 1; }

# Keys and self-signed certificates.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa.pem" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.pem" 2>/dev/null
for k in rsa ec; do
  openssl pkey -in "$work/$k.pem" -outform DER -out "$work/$k.key.der"
  openssl pkey -in "$work/$k.pem" -pubout -outform DER -out "$work/$k.pub.der"
  openssl req -new -x509 -key "$work/$k.pem" -subj "/O=Halvesta/CN=objcont $k" -days 30 \
    -outform DER -out "$work/$k.crt.der" 2>/dev/null
done

write() {  # write FILE TYPE ID LABEL
  local out
  out=$(user --write-object "$1" --type "$2" --id "$3" --label "$4") || { bad "write $2 $3: $out"; }
}
write "$work/rsa.key.der" privkey 01 "rsa key"
write "$work/rsa.pub.der" pubkey 01 "rsa pub"
write "$work/rsa.crt.der" cert 01 "rsa cert"
write "$work/ec.key.der" privkey 02 "ec key"
write "$work/ec.pub.der" pubkey 02 "ec pub"
write "$work/ec.crt.der" cert 02 "ec cert"

# Every object with its label and id; the public ones before login too.
listing() { user -O | grep -E '^(Private Key|Public Key|Certificate) Object|label:|ID:' ; }
before=$(listing)
say "$before"
for l in "rsa key" "rsa pub" "rsa cert" "ec key" "ec pub" "ec cert"; do
  expect "label:      $l" "$before"
done
[ "$(printf '%s\n' "$before" | grep -c 'ID:         01')" = 3 ] || bad "three objects with id 01"
[ "$(printf '%s\n' "$before" | grep -c 'ID:         02')" = 3 ] || bad "three objects with id 02"
public=$(p11 -O)
expect "label:      rsa cert" "$public"
refuse "label:      rsa key" "$public"

# Certificates byte for byte; key values never.
for k in rsa ec; do
  id=01; [ $k = ec ] && id=02
  user --read-object --type cert --id $id --output-file "$work/$k.back.der" >/dev/null
  cmp -s "$work/$k.crt.der" "$work/$k.back.der" || bad "$k certificate read back differs"
  user --read-object --type pubkey --id $id --output-file "$work/$k.pubback.der" >/dev/null
  cmp -s "$work/$k.pub.der" "$work/$k.pubback.der" || bad "$k public key read back differs"
  if user --read-object --type privkey --id $id --output-file "$work/$k.leak" >/dev/null &&
     [ -s "$work/$k.leak" ]; then
    bad "$k private key was given out"
  fi
done

# Pulled and put back, then a new process: the same objects.
"$VTOKEN" remove 1 && "$VTOKEN" insert 1 || bad "reinsert"
after=$(listing)
[ "$before" = "$after" ] || { bad "objects differ after reinsertion"; say "$after"; }
user --read-object --type cert --id 01 --output-file "$work/rsa.again.der" >/dev/null
cmp -s "$work/rsa.crt.der" "$work/rsa.again.der" || bad "certificate differs after reinsertion"

# NSS: the certificates and their keys, linked by CKA_ID.
db="$work/nssdb"
mkdir -p "$db"
certutil -N -d "sql:$db" --empty-password
modutil -add halvesta -libfile "$module" -dbdir "sql:$db" -force >/dev/null 2>&1 || bad "modutil -add"
printf '%s\n' "$user_pin" >"$work/pin"
certs=$(certutil -L -d "sql:$db" -h "$label" -f "$work/pin" 2>&1)
say "$certs"
# "u": NSS found the private key with the certificate's CKA_ID (a user certificate).
for k in rsa ec; do
  printf '%s\n' "$certs" | grep -qE "^$label:$k cert +u,u,u$" || bad "$k certificate not linked to its key"
done
keys=$(certutil -K -d "sql:$db" -h "$label" -f "$work/pin" 2>&1)
say "$keys"
expect "rsa      01                                         rsa key" "$keys"
expect "ec       02                                         ec key" "$keys"

# GnuTLS: every object of the token.
all=$(GNUTLS_PIN="$user_pin" p11tool --provider "$module" --login --list-all "pkcs11:token=$label" 2>&1)
say "$all"
for l in "rsa key" "rsa pub" "rsa cert" "ec key" "ec pub" "ec cert"; do
  expect "Label: $l" "$all"
done

# Deleted, they are gone, also for the next process. (A public key leaves only the list: its
# key files go with the private key.)
for t in pubkey cert privkey; do
  user --delete-object --type $t --id 01 >/dev/null || bad "delete $t 01"
done
gone=$(listing)
refuse "ID:         01" "$gone"
expect "label:      ec cert" "$gone"
exit $fail
