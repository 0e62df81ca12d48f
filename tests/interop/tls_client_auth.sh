#!/bin/bash
# Runs inside tools/vtoken with one factory token. TLS client authentication with a token key:
# `openssl s_server -Verify 1 -verify_return_error` on loopback trusts a CA made here; the CA
# signs a request made with the token key (OpenSSL's pkcs11 engine) and the certificate is
# stored on the token beside its key. `openssl s_client` then presents the certificate read
# back from the token and signs the handshake through the engine. The server must report the
# client certificate verified and the signature type expected, and a line must come back
# reversed through the connection (s_server -rev).
#   tls_client_auth.sh MODULE CASE
# CASE: rsa-tls12 (PKCS #1 v1.5 and PSS signatures), rsa-tls13 (PSS over a hash the engine
# passes already hashed), ec-p256 (ECDSA under TLS 1.2 and 1.3), no-key (a client without a
# key is refused).
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh" "$1" tls
case_name="$2"
cd "$work" || exit 1
fresh_token

openssl req -x509 -newkey EC -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj "/O=Halvesta test/CN=client CA" -days 2 2>/dev/null || { bad "CA"; exit 1; }
openssl req -x509 -newkey EC -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.pem \
  -subj "/CN=localhost" -days 2 2>/dev/null || { bad "server certificate"; exit 1; }

# client_cert TYPE ID CN: a token key pair with a CA-signed certificate stored on the token;
# the certificate s_client presents is the one read back from the token ($work/ID.tok.pem).
client_cert() {
  gen_key "$1" "$2" || return 1
  eng req -new -engine pkcs11 -keyform engine -key "pkcs11:token=$label;id=%$2;type=private" \
    -subj "/O=Halvesta test/CN=$3" -out "$2.csr" >req.log 2>&1 || { bad "$3: request"; cat req.log; return 1; }
  openssl x509 -req -in "$2.csr" -CA ca.pem -CAkey ca.key -days 2 -out "$2.pem" 2>/dev/null ||
    { bad "$3: CA does not sign the request"; return 1; }
  store_cert "$2" "$2.pem" || return 1
  p11 --read-object --type cert --id "$2" -o "$2.tok.der" >/dev/null &&
    openssl x509 -inform DER -in "$2.tok.der" -out "$2.tok.pem" 2>/dev/null ||
    { bad "$3: certificate not read back from the token"; return 1; }
}

# connect NAME SERVER_OPTS -- CLIENT_OPTS: one connection; the server's report in NAME.srv.err,
# the client's received data in NAME.cli.out. Returns the client's status.
connect() {
  local name=$1 port spid status i
  shift
  local sopts=() copts=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do sopts+=("$1"); shift; done
  shift
  copts=("$@")
  port=$(free_port)
  openssl s_server -accept "127.0.0.1:$port" -naccept 1 -rev -cert srv.pem -key srv.key \
    -CAfile ca.pem -Verify 1 -verify_return_error "${sopts[@]}" >"$name.srv.out" 2>"$name.srv.err" &
  spid=$!
  cleanups+=("kill $spid 2>/dev/null")
  for i in $(seq 100); do
    grep -q '^ACCEPT' "$name.srv.out" 2>/dev/null && break
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.05
  done
  printf 'ping-%s\nCLOSE\n' "$name" |
    timeout 15 env OPENSSL_CONF="$work/engine.cnf" openssl s_client -connect "127.0.0.1:$port" \
      -CAfile srv.pem -verify_return_error -ign_eof -quiet "${copts[@]}" \
      >"$name.cli.out" 2>"$name.cli.err"
  status=$?
  # The server leaves after its one connection; a refused client may leave it waiting.
  for i in $(seq 40); do kill -0 "$spid" 2>/dev/null || break; sleep 0.05; done
  kill "$spid" 2>/dev/null
  wait "$spid" 2>/dev/null
  return $status
}

# accepted NAME CN SIGNATURE_TYPE PROTOCOL: the server verified the token's certificate, the
# handshake signature was of the type expected, and data went both ways.
accepted() {
  local err
  err=$(cat "$1.srv.err")
  expect "depth=0 O = Halvesta test, CN = $2" "$err"
  expect "Peer certificate: O = Halvesta test, CN = $2" "$err"
  expect "Protocol version: $4" "$err"
  expect "Signature type: $3" "$err"
  expect "Verification: OK" "$err"
  grep -qx "$(printf 'ping-%s' "$1" | rev)" "$1.cli.out" ||
    { bad "$1: no data back through the connection"; sed 's/^/  | /' "$1.cli.err"; }
}

# by_token ID: s_client options presenting the token key and its certificate.
by_token() {
  printf '%s\n' -engine pkcs11 -keyform engine -key "pkcs11:token=$label;id=%$1;type=private" \
    -cert "$1.tok.pem"
}

case "$case_name" in
  rsa-tls12)
    client_cert rsa:2048 01 "client rsa" || exit 1
    mapfile -t tok < <(by_token 01)
    connect v15 -tls1_2 -client_sigalgs RSA+SHA256:RSA+SHA384 -- "${tok[@]}" ||
      bad "TLS 1.2 PKCS #1 v1.5: handshake failed"
    accepted v15 "client rsa" RSA TLSv1.2
    connect pss12 -tls1_2 -client_sigalgs RSA-PSS+SHA256 -- "${tok[@]}" ||
      bad "TLS 1.2 PSS: handshake failed"
    accepted pss12 "client rsa" RSA-PSS TLSv1.2
    ;;
  rsa-tls13)
    client_cert rsa:2048 01 "client rsa" || exit 1
    mapfile -t tok < <(by_token 01)
    for sig in RSA-PSS+SHA256 RSA-PSS+SHA384 RSA-PSS+SHA512; do
      name=pss13-${sig#RSA-PSS+}
      connect "$name" -tls1_3 -client_sigalgs "$sig" -- "${tok[@]}" || bad "TLS 1.3 $sig: handshake failed"
      accepted "$name" "client rsa" RSA-PSS TLSv1.3
      expect "Hash used: ${sig#RSA-PSS+}" "$(cat "$name.srv.err")"
    done
    ;;
  ec-p256)
    client_cert EC:prime256v1 02 "client ec" || exit 1
    mapfile -t tok < <(by_token 02)
    connect ec12 -tls1_2 -- "${tok[@]}" || bad "TLS 1.2 ECDSA: handshake failed"
    accepted ec12 "client ec" ECDSA TLSv1.2
    connect ec13 -tls1_3 -- "${tok[@]}" || bad "TLS 1.3 ECDSA: handshake failed"
    accepted ec13 "client ec" ECDSA TLSv1.3
    ;;
  no-key)
    # The token holds a key and certificate, but this client presents none: -Verify refuses it.
    client_cert EC:prime256v1 02 "client ec" || exit 1
    for proto in -tls1_2 -tls1_3; do
      connect "none$proto" "$proto" -- && [ -s "none$proto.cli.out" ] &&
        bad "$proto: a client without a certificate got through"
      grep -q "peer did not return a certificate" "none$proto.srv.err" ||
        { bad "$proto: server did not refuse for the missing certificate"; sed 's/^/  | /' "none$proto.srv.err"; }
      [ -s "none$proto.cli.out" ] && bad "$proto: data came back without client authentication"
    done
    ;;
  *) bad "unknown case $case_name" ;;
esac
[ $fail -eq 0 ] && say "$case_name: passed"
exit $fail
