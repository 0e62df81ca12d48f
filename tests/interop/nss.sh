#!/bin/bash
# Runs inside tools/vtoken with one factory token. NSS's certutil through a fresh database with
# the module added by modutil: a key pair made by pkcs11-tool with a self-signed certificate
# beside it (made through OpenSSL's pkcs11 engine) is listed by certutil -L as a user
# certificate (linked to its key) and by certutil -K; certutil -R signs a certificate request
# with that token key (-k CKA_ID), and a second with a key pair NSS generates on the token
# itself; plain OpenSSL verifies both requests and finds the token's public keys in them.
#   nss.sh MODULE rsa|ec
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh" "$1" nss
kind="$2"
cd "$work" || exit 1
fresh_token
case "$kind" in
  rsa) type=rsa:2048 id=01 nss_gen=(-k rsa -g 2048) ;;
  ec) type=EC:prime256v1 id=02 nss_gen=(-k ec -q nistp256) ;;
  *) bad "unknown case $kind"; exit 1 ;;
esac
gen_key "$type" "$id" || exit 1
eng req -new -x509 -engine pkcs11 -keyform engine -key "pkcs11:token=$label;id=%$id;type=private" \
  -sha256 -days 2 -subj "/O=Halvesta test/CN=nss $kind" -out "$id.crt.pem" >req.log 2>&1 ||
  { bad "self-signed certificate"; cat req.log; exit 1; }
store_cert "$id" "$id.crt.pem" || exit 1

db="$work/nssdb"
mkdir -p "$db"
certutil -N -d "sql:$db" --empty-password || { bad "certutil -N"; exit 1; }
out=$(modutil -add halvesta -libfile "$module" -dbdir "sql:$db" -force 2>&1 </dev/null)
expect 'Module "halvesta" added to database.' "$out"
out=$(modutil -list halvesta -dbdir "sql:$db" 2>&1 </dev/null)
expect "Token Name: $label" "$out"
printf '%s\n' "$user_pin" >pin
nss() { certutil -d "sql:$db" -h "$label" -f pin "$@" </dev/null 2>&1; }

# "u,u,u": NSS found the private key with the certificate's CKA_ID (a user certificate).
out=$(nss -L)
printf '%s\n' "$out" | grep -qE "^$label:k$id +u,u,u$" || { bad "-L: certificate not linked to its key"; say "$out"; }
out=$(nss -L -n "$label:k$id" -a)
printf '%s\n' "$out" | openssl x509 -noout -pubkey 2>/dev/null | cmp -s - "$id.pub.pem" ||
  bad "-L -n: NSS reads another certificate"
out=$(nss -K)
printf '%s\n' "$out" | grep -qE "^< ?[0-9]+> $kind +$id +k$id$" || { bad "-K: key not listed"; say "$out"; }

# check_request FILE PUBLIC_KEY_PEM WHAT: a request whose signature and key are the token's.
check_request() {
  openssl req -in "$1" -verify -noout 2>&1 | grep -q "verify OK" || { bad "$3: request does not verify"; return; }
  openssl req -in "$1" -noout -subject 2>/dev/null | grep -q "CN = $3" || bad "$3: request subject"
  [ -z "$2" ] || openssl req -in "$1" -noout -pubkey 2>/dev/null | cmp -s - "$2" ||
    bad "$3: the request holds another public key"
}
head -c 64 /dev/urandom >noise
out=$(nss -R -k "$id" -s "CN=req $kind,O=Halvesta test" -Z SHA256 -a -o req.pem -z noise)
[ -s req.pem ] || { bad "-R -k $id: no request"; say "$out"; }
check_request req.pem "$id.pub.pem" "req $kind"

# A key pair NSS generates on the token and signs with straight away.
before=$(p11 --login --pin "$user_pin" --list-objects --type privkey | grep -c "Private Key Object")
out=$(nss -R "${nss_gen[@]}" -s "CN=gen $kind,O=Halvesta test" -Z SHA256 -a -o gen.pem -z noise)
[ -s gen.pem ] || { bad "-R ${nss_gen[*]}: no request"; say "$out"; }
check_request gen.pem "" "gen $kind"
after=$(p11 --login --pin "$user_pin" --list-objects --type privkey | grep -c "Private Key Object")
[ "$after" = $((before + 1)) ] || bad "the key NSS generated is not on the token ($before, then $after)"
out=$(nss -K)
[ "$(printf '%s\n' "$out" | grep -cE "^< ?[0-9]+> $kind ")" = 2 ] || { bad "-K: NSS's key not listed"; say "$out"; }

[ $fail -eq 0 ] && say "nss $kind: passed"
exit $fail
