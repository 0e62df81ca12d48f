#!/usr/bin/python3
# A PyKCS11 session on a token prepared by pykcs11.sh (RSA-2048 key pair with CKA_ID 01, P-256
# with 02, a certificate beside the RSA key): lists the objects, signs with both keys
# (verified by Python's cryptography with the public keys read through PyKCS11), and decrypts
# RSA PKCS #1 v1.5 and OAEP ciphertexts made on the host. A key pair generated in a session
# that is then closed stays usable through another session. Prints one line per failure.
#   pykcs11_session.py MODULE USER_PIN
import hashlib
import os
import sys

import PyKCS11
from PyKCS11 import (CKA_CLASS, CKA_EC_POINT, CKA_ID, CKA_LABEL, CKA_MODULUS,
                     CKA_PUBLIC_EXPONENT, CKA_VALUE, CKO_CERTIFICATE, CKO_PRIVATE_KEY,
                     CKO_PUBLIC_KEY)
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils

failures = []


def bad(what):
    failures.append(what)
    print("FAIL:", what)


def check(what, fn):
    try:
        fn()
    except Exception as e:  # a failed verification or a PKCS#11 error: the case failed
        bad(f"{what}: {type(e).__name__} {e}")


lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
pin = sys.argv[2]
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)

# Before login only the public objects show; after it the private keys too.
public = {(int(c), bytes(i).hex()) for c, i in
          (session.getAttributeValue(o, [CKA_CLASS, CKA_ID]) for o in session.findObjects())}
if (CKO_PRIVATE_KEY, "01") in public:
    bad("a private key is listed before login")
session.login(pin)
listed = {(int(c), bytes(i).hex()): label for c, i, label in
          (session.getAttributeValue(o, [CKA_CLASS, CKA_ID, CKA_LABEL]) for o in session.findObjects())}
expected = {(CKO_PUBLIC_KEY, "01"), (CKO_PRIVATE_KEY, "01"), (CKO_CERTIFICATE, "01"),
            (CKO_PUBLIC_KEY, "02"), (CKO_PRIVATE_KEY, "02")}
if set(listed) != expected:
    bad(f"objects listed: {sorted(listed)}")
if not public >= {(CKO_PUBLIC_KEY, "01"), (CKO_CERTIFICATE, "01"), (CKO_PUBLIC_KEY, "02")}:
    bad(f"public objects before login: {sorted(public)}")


def one(cls, oid):
    found = session.findObjects([(CKA_CLASS, cls), (CKA_ID, bytes.fromhex(oid))])
    if len(found) != 1:
        raise RuntimeError(f"{len(found)} objects of class {cls} with id {oid}")
    return found[0]


def rsa_public(handle, s=session):
    n, e = s.getAttributeValue(handle, [CKA_MODULUS, CKA_PUBLIC_EXPONENT])
    return rsa.RSAPublicNumbers(int.from_bytes(bytes(e), "big"),
                                int.from_bytes(bytes(n), "big")).public_key()


rsa_pub = rsa_public(one(CKO_PUBLIC_KEY, "01"))
rsa_priv = one(CKO_PRIVATE_KEY, "01")
point = bytes(session.getAttributeValue(one(CKO_PUBLIC_KEY, "02"), [CKA_EC_POINT])[0])
ec_pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point[2:])  # DER OCTET STRING
ec_priv = one(CKO_PRIVATE_KEY, "02")
cert = x509.load_der_x509_certificate(
    bytes(session.getAttributeValue(one(CKO_CERTIFICATE, "01"), [CKA_VALUE])[0]))
if cert.public_key().public_numbers() != rsa_pub.public_numbers():
    bad("the certificate holds another public key than the token's RSA key")

data = os.urandom(1000)
digest = hashlib.sha256(data).digest()
M = PyKCS11.Mechanism
pss = PyKCS11.RSA_PSS_Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS_PSS, PyKCS11.CKM_SHA256,
                                PyKCS11.CKG_MGF1_SHA256, 32)
pss_hashed = PyKCS11.RSA_PSS_Mechanism(PyKCS11.CKM_RSA_PKCS_PSS, PyKCS11.CKM_SHA256,
                                       PyKCS11.CKG_MGF1_SHA256, 32)
pss_padding = padding.PSS(padding.MGF1(hashes.SHA256()), 32)

# name, key, mechanism, input, verification with the host's public key
signatures = [
    ("RSA SHA256 PKCS #1 v1.5", rsa_priv, M(PyKCS11.CKM_SHA256_RSA_PKCS), data,
     lambda s: rsa_pub.verify(s, data, padding.PKCS1v15(), hashes.SHA256())),
    ("RSA SHA256 PSS", rsa_priv, pss, data,
     lambda s: rsa_pub.verify(s, data, pss_padding, hashes.SHA256())),
    ("RSA PSS over a hash", rsa_priv, pss_hashed, digest,
     lambda s: rsa_pub.verify(s, digest, pss_padding, utils.Prehashed(hashes.SHA256()))),
    ("ECDSA SHA256", ec_priv, M(PyKCS11.CKM_ECDSA_SHA256), data,
     lambda s: ec_pub.verify(utils.encode_dss_signature(int.from_bytes(s[:32], "big"),
                                                         int.from_bytes(s[32:], "big")),
                             data, ec.ECDSA(hashes.SHA256()))),
    ("ECDSA over a hash", ec_priv, M(PyKCS11.CKM_ECDSA), digest,
     lambda s: ec_pub.verify(utils.encode_dss_signature(int.from_bytes(s[:32], "big"),
                                                         int.from_bytes(s[32:], "big")),
                             digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))),
]
for name, key, mech, message, verify in signatures:
    check(name, lambda: verify(bytes(session.sign(key, message, mech))))
# A signature over other data must not verify: the verification itself is not a no-op.
try:
    rsa_pub.verify(bytes(session.sign(rsa_priv, data, M(PyKCS11.CKM_SHA256_RSA_PKCS))),
                   data + b"x", padding.PKCS1v15(), hashes.SHA256())
    bad("a signature verified over other data")
except Exception:
    pass

secret = os.urandom(32)
oaep = PyKCS11.RSAOAEPMechanism(PyKCS11.CKM_SHA256, PyKCS11.CKG_MGF1_SHA256)
oaep_sha1 = PyKCS11.RSAOAEPMechanism(PyKCS11.CKM_SHA_1, PyKCS11.CKG_MGF1_SHA1)
# name, host encryption, mechanism
decryptions = [
    ("RSA PKCS #1 v1.5", rsa_pub.encrypt(secret, padding.PKCS1v15()), M(PyKCS11.CKM_RSA_PKCS)),
    ("RSA OAEP SHA-256", rsa_pub.encrypt(secret, padding.OAEP(padding.MGF1(hashes.SHA256()),
                                                              hashes.SHA256(), None)), oaep),
    ("RSA OAEP SHA-1", rsa_pub.encrypt(secret, padding.OAEP(padding.MGF1(hashes.SHA1()),
                                                            hashes.SHA1(), None)), oaep_sha1),
]
for name, ciphertext, mech in decryptions:
    def decrypt(ciphertext=ciphertext, mech=mech, name=name):
        if bytes(session.decrypt(rsa_priv, ciphertext, mech)) != secret:
            raise RuntimeError("not the secret")
    check(name, decrypt)
# A ciphertext for OAEP does not decrypt as PKCS #1 v1.5 into the secret.
try:
    wrong = bytes(session.decrypt(rsa_priv, decryptions[1][1], M(PyKCS11.CKM_RSA_PKCS)))
    if wrong == secret:
        bad("an OAEP ciphertext decrypted as PKCS #1 v1.5")
except PyKCS11.PyKCS11Error:
    pass

# A key pair generated in a session of its own, which is then closed, stays with its handles.
other = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
gen_pub, gen_priv = other.generateKeyPair(
    [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_MODULUS_BITS, 2048),
     (CKA_PUBLIC_EXPONENT, (1, 0, 1)), (PyKCS11.CKA_VERIFY, True), (CKA_ID, b"\x03")],
    [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
     (PyKCS11.CKA_SENSITIVE, True), (CKA_ID, b"\x03")])
other.closeSession()
check("key pair from a closed session",
      lambda: rsa_public(gen_pub).verify(bytes(session.sign(gen_priv, data, M(PyKCS11.CKM_SHA256_RSA_PKCS))),
                                         data, padding.PKCS1v15(), hashes.SHA256()))

session.logout()
session.closeSession()
print(f"{len(signatures) + len(decryptions) + 1} operations, {len(failures)} failed")
sys.exit(1 if failures else 0)
