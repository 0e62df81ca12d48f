# Shared by the interop scripts (sourced, bash): a work dir removed on exit, failure
# bookkeeping, pkcs11-tool on the module, a fresh token with a user PIN, and key pairs generated
# on it with a certificate stored beside each.
#   . lib.sh MODULE LABEL
module="$1"
label="$2"
so_pin=so-secret-1
user_pin=user-pin-1234
work=$(mktemp -d)
cleanups=()
# Runs the registered clean-ups (stopping what a test started, by PID), then removes the work dir.
on_exit() {
  local c
  for c in "${cleanups[@]}"; do eval "$c"; done
  rm -rf "$work"
}
trap on_exit EXIT
fail=0
say() { printf '%s\n' "$*"; }
bad() { say "FAIL: $*"; fail=1; }
expect() {  # expect TEXT OUTPUT
  printf '%s\n' "$2" | grep -qF -- "$1" || { bad "missing: $1"; printf '%s\n' "$2" | sed 's/^/  | /'; }
}
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }

# A free TCP port on this run's loopback.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Formats the token and sets the user PIN; exits the test when either fails.
fresh_token() {
  p11 --init-token --label "$label" --so-pin "$so_pin" >/dev/null || { bad "init token"; exit 1; }
  p11 --init-pin --login --login-type so --so-pin "$so_pin" --new-pin "$user_pin" >/dev/null ||
    { bad "init pin"; exit 1; }
}

# gen_key TYPE ID: a key pair on the token (pkcs11-tool key type, CKA_ID in hex, label k<ID>);
# its public key lands in $work/ID.pub.pem.
gen_key() {
  local out
  out=$(p11 --login --pin "$user_pin" --keypairgen --key-type "$1" --id "$2" --label "k$2")
  printf '%s\n' "$out" | grep -q "Key pair generated" || { bad "$1: generation"; say "$out"; return 1; }
  p11 --read-object --type pubkey --id "$2" -o "$work/$2.pub.der" >/dev/null
  openssl pkey -pubin -inform DER -in "$work/$2.pub.der" -out "$work/$2.pub.pem" 2>/dev/null ||
    { bad "$2: public key from the token not readable"; return 1; }
}

# store_cert ID PEM: writes the certificate onto the token beside the key pair with that CKA_ID.
store_cert() {
  openssl x509 -in "$2" -outform DER -out "$work/$1.crt.der" &&
    p11 --login --pin "$user_pin" --write-object "$work/$1.crt.der" --type cert --id "$1" \
      --label "k$1" >/dev/null || { bad "$1: certificate not stored"; return 1; }
}

# OpenSSL with the pkcs11 engine on the module and the user PIN; plain OpenSSL is `openssl`.
cat >"$work/engine.cnf" <<EOF
openssl_conf = conf
[conf]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
engine_id = pkcs11
MODULE_PATH = $module
PIN = $user_pin
init = 0
EOF
eng() { OPENSSL_CONF="$work/engine.cnf" openssl "$@"; }
