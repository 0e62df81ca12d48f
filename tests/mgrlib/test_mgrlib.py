"""The management library through the real stack (tools/vtoken, pcscd, our PKCS#11 module),
one group of cases per run:

  test_mgrlib.py GROUP    with HALVESTA_BUILD_DIR set; GROUP is one of GROUPS below.

Each group starts from the token as tools/vtoken hands it over (a factory token) and formats
it first. Failures are listed; the exit code is 1 when any case failed."""
import atexit
import ctypes
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import material  # noqa: E402
import mgr  # noqa: E402

SO_PIN = "so-secret-1"
USER_PIN = "user-pin-1234"
LIB, MODULE = mgr.default_paths()
VTOKEN = os.environ.get("VTOKEN", "")
failures = []
WORK = tempfile.mkdtemp(prefix="mgrlib-test-")
atexit.register(shutil.rmtree, WORK, True)


def scratch():
    return tempfile.mkdtemp(dir=WORK)


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def expect(code, wanted, what):
    check(code == wanted, f"{what}: {code}, expected {wanted}")


def fresh(m, label=b"mgrlib"):
    """Loaded library, token 0 formatted, user PIN changed from its default and logged in."""
    expect(m.init_pkcs11(MODULE.encode()), mgr.OK, "init_pkcs11")
    expect(m.find()[0], mgr.OK, "token_find")
    expect(m.format(0, label=label, so_pin=SO_PIN.encode(), user_pin=b"default-pin-1"), mgr.OK,
           "token_format")
    expect(m.login(0, "default-pin-1")[0], mgr.DEFAULT_PIN, "login with the default PIN")
    expect(m.token_change_upin(0, b"default-pin-1", USER_PIN.encode()), mgr.OK, "change PIN")
    expect(m.login(0, USER_PIN)[0], mgr.OK, "login")


def snapshot(m):
    """Everything of the token the library shows: containers with both halves, standalone
    certificates."""
    rc, names = m.containers(0)
    state = {"rc": rc, "standalone": sorted(m.standalone(0)[1])}
    for name in names:
        for spec in (1, 2):
            state[(name, spec)] = (m.cert(0, name, spec)[1], m.key(0, name, spec)[:2],
                                   m.key(0, name, spec, private=True)[:2])
    return state


def half_complete(m, name, spec):
    """A half is whole: a private key only with its certificate."""
    has_cert = m.cert(0, name, spec)[0] == mgr.OK
    has_key = m.key(0, name, spec, private=True)[0] == mgr.OK
    return has_cert or not has_key


# ---- groups ----------------------------------------------------------------------------------

def group_module():
    m = mgr.Lib(LIB)
    # Before init_pkcs11 every token function says so.
    expect(m.find()[0], mgr.E["NOT_INITIALISED"], "token_find before init")
    expect(m.login(0, USER_PIN)[0], mgr.E["NOT_INITIALISED"], "login before init")
    for name, code in ((b"/nonexistent/libnothing.so", mgr.E["MODULE_LOAD"]),
                       (b"libcrypto.so.3", mgr.E["MODULE_LOAD"]),
                       (b"", mgr.E["MODULE_LOAD"])):
        expect(m.init_pkcs11(name), code, f"init_pkcs11({name!r})")
    expect(m.init_pkcs11_ex(MODULE.encode(), 1), mgr.E["ARGUMENTS"], "init_pkcs11_ex flags")
    expect(m.init_pkcs11(MODULE.encode()), mgr.OK, "init_pkcs11")
    expect(m.init_pkcs11(MODULE.encode()), mgr.OK, "init_pkcs11 again")
    rc, tokens = m.find()
    check(rc == 0 and tokens == [0], f"one token: {rc} {tokens}")
    expect(m.info(5)[0], mgr.E["NO_TOKEN"], "token_get_info of index 5")
    expect(m.token_connect(0), mgr.OK, "token_connect")
    expect(m.uninit_pkcs11(), mgr.OK, "uninit_pkcs11")
    expect(m.find()[0], mgr.E["NOT_INITIALISED"], "token_find after uninit")
    expect(m.init_pkcs11(MODULE.encode()), mgr.OK, "init_pkcs11 after uninit")
    check(m.find() == (0, [0]), "token found again")


def group_tokens():
    m = mgr.Lib(LIB)
    expect(m.init_pkcs11(MODULE.encode()), mgr.OK, "init_pkcs11")
    m.find()
    rc, info = m.info(0)
    check(rc == 0 and info["ints"][9] == 0, f"a factory token is not initialised: {rc} {info}")
    for user in (1, 0):
        check(m.pin_state(0, user) == (mgr.E["NOT_FORMATTED"], [-1, -1, -1, -1]),
              f"a factory token's PIN state ({user}): {m.pin_state(0, user)}")
    # Formatting: label and PIN limits are checked before the token is asked.
    for label, so, user, code, what in (
            (b"x" * 32, SO_PIN, USER_PIN, mgr.E["LABEL_LEN"], "32-byte label"),
            (b"lbl", "short", USER_PIN, mgr.E["PIN_LEN"], "SO PIN of 5"),
            (b"lbl", SO_PIN, "1234567", mgr.E["PIN_LEN"], "user PIN of 7")):
        expect(m.format(0, label=label, so_pin=so.encode(), user_pin=user.encode()), code,
               f"format with {what}")
    fresh(m)
    rc, info = m.info(0)
    check(rc == 0 and info["label"] == b"mgrlib" and info["ints"][9] == 1 and
          info["ints"][1] == 8 and info["ints"][0] == 32 and len(info["serial"]) > 0,
          f"token_get_info after format: {info}")
    # PIN state and logins.
    rc, (tries, maximum, locked, default) = m.pin_state(0)
    check(rc == 0 and tries == maximum == 10 and locked == 0 and default == 0,
          f"user PIN state {rc} {tries} {maximum} {locked} {default}")
    for pin, code, what in (("1234567", mgr.E["PIN_LEN"], "PIN of 7"),
                            ("x" * 33, mgr.E["PIN_LEN"], "PIN of 33"),
                            ("wrong-pin-0", mgr.E["PIN_INCORRECT"], "wrong PIN")):
        rc, tries = m.login(0, pin)
        expect(rc, code, f"login with {what}")
    check(m.login(0, "wrong-pin-1") == (mgr.E["PIN_INCORRECT"], 8), "tries counted down to 8")
    # A wrong PIN while logged in is still wrong.
    expect(m.login(0, USER_PIN)[0], mgr.OK, "login resets the tries")
    expect(m.login(0, "wrong-pin-2")[0], mgr.E["PIN_INCORRECT"], "wrong PIN while logged in")
    # Label: under 32 bytes of UTF-8, with a login.
    m.token_logout(0)
    label = ctypes.create_string_buffer(64)
    label.value = "ラベル".encode()
    expect(m.token_set_label(0, label), mgr.NOT_PERMITTED, "set label without login")
    m.login(0, USER_PIN)
    expect(m.token_set_label(0, label), mgr.OK, "set a 9-byte UTF-8 label")
    check(m.info(0)[1]["label"] == "ラベル".encode(), "the label shows")
    label.value = ("あ" * 11).encode()  # 33 bytes
    expect(m.token_set_label(0, label), mgr.E["LABEL_LEN"], "33-byte label")
    # SO PIN: change, then unblock a blocked user PIN with it.
    expect(m.login(0, SO_PIN, so=True)[0], mgr.OK, "SO login")
    expect(m.token_change_sopin(0, SO_PIN.encode(), b"so-secret-2"), mgr.OK, "change SO PIN")
    m.token_logout(0)
    expect(m.login(0, SO_PIN, so=True)[0], mgr.E["PIN_INCORRECT"], "old SO PIN refused")
    expect(m.login(0, "so-secret-2", so=True)[0], mgr.OK, "new SO PIN")
    m.token_logout(0)
    for _ in range(12):
        rc, tries = m.login(0, "wrong-pin-9")
        if rc == mgr.E["PIN_LOCKED"] or tries == 0:
            break
    rc, (tries, _, locked, _) = m.pin_state(0)
    check(locked == 1 and tries == 0, f"user PIN blocked: {tries} {locked}")
    expect(m.login(0, USER_PIN)[0], mgr.E["PIN_LOCKED"], "login with a blocked PIN")
    expect(m.token_set_upin(0, b"so-secret-x", b"user-pin-5678"), mgr.E["PIN_INCORRECT"],
           "unblock with a wrong SO PIN")
    expect(m.token_set_upin(0, b"so-secret-2", b"user-pin-5678"), mgr.OK, "unblock")
    expect(m.login(0, "user-pin-5678")[0] in (mgr.OK, mgr.DEFAULT_PIN), True, "login after unblock")
    # Remote unblock: the administrator answers the challenge with the SO PIN.
    m.token_logout(0)
    for _ in range(12):
        if m.login(0, "wrong-pin-9")[0] == mgr.E["PIN_LOCKED"]:
            break
    challenge = ctypes.create_string_buffer(32)
    expect(m.token_get_challenge(0, challenge), mgr.OK, "token_get_challenge")
    check(challenge.raw[16:] == b"\0" * 16 and challenge.raw[:16] != b"\0" * 16,
          "16 challenge bytes")
    new_pin = ctypes.create_string_buffer(b"remote-pin-1", 32)
    bad = bytes(16)
    expect(m.token_remote_unlock_upin(0, bad, 16, new_pin), mgr.E["PIN_INCORRECT"],
           "remote unblock with a wrong response")
    expect(m.token_get_challenge(0, challenge), mgr.OK, "second challenge")
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key = hashlib.sha256(b"so-secret-2").digest()[:16]
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    response = enc.update(challenge.raw[:16]) + enc.finalize()
    expect(m.token_remote_unlock_upin(0, response, 16, new_pin), mgr.OK, "remote unblock")
    expect(m.login(0, "remote-pin-1")[0] in (mgr.OK, mgr.DEFAULT_PIN), True,
           "login with the new PIN")
    expect(m.token_reload_all_objects(0), mgr.OK, "token_reload_all_objects")


def group_containers():
    m = mgr.Lib(LIB)
    fresh(m)
    check(m.containers(0) == (0, []), "no container at first")
    for i in range(8):
        expect(m.container_create_new(0, f"cont-{i}".encode()), mgr.OK, f"create cont-{i}")
    rc, names = m.containers(0)
    check(rc == 0 and names == [f"cont-{i}" for i in range(8)], f"eight in order: {names}")
    expect(m.container_create_new(0, b"cont-8"), mgr.CONTAINERS_FULL, "the ninth container")
    expect(m.container_create_new(0, b"cont-3"), mgr.E["CONTAINER_EXISTS"], "a name in use")
    for name, what in ((b"", "empty name"), (b"n" * 65, "65-byte name")):
        expect(m.container_create_new(0, name), mgr.E["ARGUMENTS"], what)
    expect(m.cert(0, "cont-1", 1)[0], mgr.E["NO_CERTIFICATE"], "no certificate yet")
    expect(m.key(0, "cont-1", 2)[0], mgr.E["NO_KEY"], "no key yet")
    expect(m.key(0, "nothing", 2)[0], mgr.E["NO_CONTAINER"], "key of an unknown container")
    expect(m.cert(0, "cont-1", 3)[0], mgr.E["ARGUMENTS"], "key spec 3")
    small = ctypes.create_string_buffer(4)
    length = ctypes.c_int(4)
    expect(m.container_load_all(0, small, ctypes.byref(length)), mgr.E["ARGUMENTS"],
           "a name list that does not fit")
    m.token_logout(0)
    expect(m.container_delete(0, b"cont-0"), mgr.NOT_PERMITTED, "delete without login")
    m.login(0, USER_PIN)
    expect(m.container_delete(0, b"cont-0"), mgr.OK, "delete")
    expect(m.container_delete(0, b"cont-0"), mgr.E["NO_CONTAINER"], "delete again")
    check(len(m.containers(0)[1]) == 7, "seven left")


def sign_and_verify(dir, name, key_id, mechanism):
    """The imported key signs through the PKCS#11 module; OpenSSL verifies with the
    certificate's key."""
    data = os.path.join(dir, "data.bin")
    sig = os.path.join(dir, f"{name}.sig")
    with open(data, "wb") as f:
        f.write(os.urandom(100))
    args = ["pkcs11-tool", "--module", MODULE, "--login", "--pin", USER_PIN, "--sign", "--id",
            key_id.hex(), "-m", mechanism, "-i", data, "-o", sig]
    if mechanism.startswith("ECDSA"):
        args += ["--signature-format", "openssl"]
    r = subprocess.run(args, capture_output=True, text=True)
    check(r.returncode == 0, f"{name}: pkcs11-tool --sign: {r.stderr.strip()}")
    v = subprocess.run(["openssl", "dgst", "-sha256", "-verify",
                        os.path.join(dir, f"{name}.pub.pem"), "-signature", sig, data],
                       capture_output=True, text=True)
    check("Verified OK" in v.stdout, f"{name}: OpenSSL verifies the token's signature: {v.stdout}")


def key_id_of(dir, name):
    """SHA-1 of the modulus or EC point, the library's CKA_ID."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    cert = x509.load_der_x509_certificate(material.der(dir, f"{name}.cer"))
    key = cert.public_key()
    if isinstance(key, rsa.RSAPublicKey):
        n = key.public_numbers().n
        return hashlib.sha1(n.to_bytes((n.bit_length() + 7) // 8, "big")).digest()
    assert isinstance(key, ec.EllipticCurvePublicKey)
    return hashlib.sha1(key.public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)).digest()


def group_import():
    dir = material.make(scratch())
    m = mgr.Lib(LIB)
    fresh(m)
    p12 = lambda n: os.path.join(dir, f"{n}.p12")  # noqa: E731
    # PKCS #12 with chain: the key's certificate first, then CA and root.
    for name, bits, kind, mechanism in (("rsa2048", 2048, mgr.KEY_RSA, "SHA256-RSA-PKCS"),
                                        ("p256", 256, mgr.KEY_ECC, "ECDSA-SHA256")):
        check(m.p12_parse(p12(name), material.PASSWORD) == (0, 3), f"{name}: three certificates")
        kinds = [m.kind(i)[1] for i in range(3)]
        check(kinds == [mgr.END_ENTITY, mgr.CA, mgr.ROOT], f"{name}: kinds {kinds}")
        expect(m.kind(3)[0], mgr.E["NO_CERTIFICATE"], f"{name}: certificate number 3")
        rc, der = m.file_cert(0)
        check(rc == 0 and der == material.der(dir, f"{name}.cer"), f"{name}: certificate 0's bytes")
        expect(m.file_cert(0, size=len(der) - 1)[0], mgr.E["ARGUMENTS"], f"{name}: short buffer")
        expect(m.file_cert(3)[0], mgr.E["NO_CERTIFICATE"], f"{name}: bytes of number 3")
        expect(m.pkcs12_import_certificate(0, f"c-{name}".encode(), 1, 0), mgr.OK,
               f"{name}: import")
        # The key went onto the token and the library let it go: another copy needs a new parse.
        expect(m.pkcs12_import_certificate(0, f"d-{name}".encode(), 1, 0), mgr.E["NOT_PARSED"],
               f"{name}: the key a second time")
        # The same file again: its key is on the token, refused before anything is written.
        before = snapshot(m)
        m.p12_parse(p12(name), material.PASSWORD)
        expect(m.pkcs12_import_certificate(0, f"e-{name}".encode(), 2, 0), mgr.E["KEY_EXISTS"],
               f"{name}: the same file twice")
        check(snapshot(m) == before, f"{name}: the same file twice leaves the token unchanged")
        rc, der = m.cert(0, f"c-{name}", 1)
        check(rc == 0 and der == material.der(dir, f"{name}.cer"), f"{name}: certificate read back")
        check(m.key(0, f"c-{name}", 1) == (0, bits, kind), f"{name}: public key {m.key(0, f'c-{name}', 1)}")
        check(m.key(0, f"c-{name}", 1, private=True) == (0, bits, kind), f"{name}: private key")
        check(m.where(material.der(dir, f"{name}.cer")) == (0, f"c-{name}", 1),
              f"{name}: x509_get_certificate_container {m.where(material.der(dir, f'{name}.cer'))}")
        sign_and_verify(dir, name, key_id_of(dir, name), mechanism)
        # pkcs11-tool logged out at its end: the token's login is gone for every process.
        expect(m.login(0, USER_PIN)[0], mgr.OK, "login again")
    # The CA and root of the last file into containers of their own, signature half.
    for number, cont in ((1, b"ca-1"), (2, b"root-1")):
        expect(m.pkcs12_import_certificate(0, cont, 2, number), mgr.OK, f"chain {number}")
    # RSA-1024: taken, or refused with its own code.
    check(m.p12_parse(p12("rsa1024"), material.PASSWORD)[0] == 0, "rsa1024 parsed")
    rc = m.pkcs12_import_certificate(0, b"c-rsa1024", 2, 0)
    check(rc in (mgr.OK, mgr.RSA1024_REFUSED), f"RSA-1024: {rc}")
    # An import on a worker thread while the interface thread keeps asking: calls are
    # serialised, both sides get whole answers. A key of its own: the P-256 file's is on the
    # token already.
    for args in (["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", "worker.key", "-out", "worker.pem", "-subj", "/CN=worker",
                  "-days", "2"],
                 ["pkcs12", "-export", "-inkey", "worker.key", "-in", "worker.pem", "-passout",
                  f"pass:{material.PASSWORD}", "-out", "worker.p12"]):
        subprocess.run(["openssl", *args], cwd=dir, check=True, capture_output=True)
    m.p12_parse(p12("worker"), material.PASSWORD)
    result = {}
    worker = threading.Thread(
        target=lambda: result.setdefault("rc", m.pkcs12_import_certificate(0, b"c-worker", 2, 0)))
    worker.start()
    answers = []
    while worker.is_alive():
        answers.append((m.info(0)[0], m.pin_state(0)[0], m.containers(0)[0]))
    worker.join()
    expect(result.get("rc"), mgr.OK, "import on a worker thread")
    check(answers and all(a == (0, 0, 0) for a in answers),
          f"the interface thread's calls during the import: {set(answers)}")
    check(m.key(0, "c-worker", 2, private=True)[:2] == (0, 256), "the worker's import is whole")
    # PKCS #7, PEM and DER.
    for f in ("chain.p7b", "chain.der.p7b"):
        check(m.p7b_parse(os.path.join(dir, f)) == (0, 2), f"{f}: two certificates")
        check([m.kind(i, True)[1] for i in range(2)] == [mgr.CA, mgr.ROOT], f"{f}: kinds")
        check(m.file_cert(1, p7b=True)[0] == 0 and m.file_cert(2, p7b=True)[0] ==
              mgr.E["NO_CERTIFICATE"], f"{f}: certificate bytes by number")
    expect(m.p7b_import_certificate(0, b"p7-root", 2, 1), mgr.OK, "p7b import")
    check(m.cert(0, "p7-root", 2)[1] == material.der(dir, "root.cer"), "p7b root read back")
    # X.509: a certificate whose key is in a container goes back there; a root stands alone.
    expect(m.container_delete_cert(0, b"c-rsa2048", 1), mgr.OK, "delete the certificate")
    expect(m.cert(0, "c-rsa2048", 1)[0], mgr.E["NO_CERTIFICATE"], "certificate gone")
    check(m.key(0, "c-rsa2048", 1, private=True)[0] == 0, "the key stays")
    expect(m.x509_import_certificate(0, os.path.join(dir, "rsa2048.pem").encode()), mgr.OK,
           "x509 (PEM) finds its container")
    check(m.cert(0, "c-rsa2048", 1)[1] == material.der(dir, "rsa2048.cer"), "back in its half")
    expect(m.container_delete_cert(0, b"c-p256", 1), mgr.OK, "delete the P-256 certificate")
    for cont, spec, code, what in ((b"c-rsa2048", 1, mgr.E["CONTAINER_EXISTS"], "a taken half"),
                                   (b"c-rsa2048", 2, mgr.E["NO_KEY"], "a half without key"),
                                   (b"c-p256", 1, mgr.OK, "its own half")):
        expect(m.x509_import_container_certificate(0, cont, spec,
                                                   os.path.join(dir, "p256.cer").encode()),
               code, f"x509 into {what}")
    check(m.cert(0, "c-p256", 1)[1] == material.der(dir, "p256.cer"), "P-256 certificate back")
    expect(m.x509_import_certificate(0, os.path.join(dir, "root.cer").encode()), mgr.OK,
           "x509 root stand-alone")
    rc, certs = m.standalone(0)
    check(rc == 0 and certs == [material.der(dir, "root.cer")], "one stand-alone certificate")
    expect(m.token_delete_cert(0, 0), mgr.OK, "token_delete_cert")
    check(m.standalone(0) == (0, []), "no stand-alone certificate left")
    # Chain certificates without a named container: placed as an X.509 file would be (the CA of
    # the DER bundle parsed last and of the P-256 file stand alone, written once however often
    # imported); the key's certificate of a PKCS #12 file needs its container.
    ca = subprocess.run(["openssl", "x509", "-in", os.path.join(dir, "ca.pem"), "-outform", "DER"],
                        capture_output=True, check=True).stdout
    m.p12_parse(p12("p256"), material.PASSWORD)
    for what, call in (("p7b", lambda: m.p7b_import_certificate(0, None, 0, 0)),
                       ("p12", lambda: m.pkcs12_import_certificate(0, None, 0, 1))):
        expect(call(), mgr.OK, f"{what} CA without a container")
        expect(call(), mgr.OK, f"{what} CA again")
        check(m.standalone(0) == (0, [ca]), f"{what}: the CA stands alone, once")
        expect(m.token_delete_cert(0, 0), mgr.OK, f"{what}: delete the CA")
    expect(m.pkcs12_import_certificate(0, None, 0, 0), mgr.E["ARGUMENTS"],
           "the key's certificate without a container")
    expect(m.token_delete_cert(0, 0), mgr.E["NO_CERTIFICATE"], "delete past the end")
    # Certificate information.
    rc, info = m.cert_info(material.der(dir, "rsa2048.cer"))
    check(rc == 0 and info.subject == b"CN=user rsa2048,O=Halvesta test" and
          info.issuer == b"CN=Test CA,O=Halvesta test" and info.version == 3 and
          info.serial == b"0A" and info.kind == mgr.END_ENTITY and len(info.valid_from) == 10,
          f"helper_get_cert_info2: {info.subject} {info.issuer} {info.version} {info.serial}")
    check(m.cert_info(material.der(dir, "root.cer"))[1].kind == mgr.ROOT, "root kind")
    expect(m.helper_show_cert_ui(None, b"x", 1), mgr.E["NOT_SUPPORTED"], "helper_show_cert_ui")

    # Bad input: a clear code, and the token holds what it held.
    with open(os.path.join(dir, "truncated.p12"), "wb") as f:
        f.write(material.der(dir, "rsa2048.p12")[:300])
    with open(os.path.join(dir, "text.p12"), "wb") as f:
        f.write(b"this is no certificate file\n" * 10)
    with open(os.path.join(dir, "junk.cer"), "wb") as f:
        f.write(b"\x30\x82\x01\x00" + b"\0" * 20)
    before = snapshot(m)
    bad = (
        ("wrong password", lambda: m.p12_parse(p12("rsa2048"), "wrong")[0], mgr.E["PASSWORD"]),
        ("truncated PKCS #12", lambda: m.p12_parse(os.path.join(dir, "truncated.p12"),
                                                   material.PASSWORD)[0], mgr.E["FILE_FORMAT"]),
        ("text as PKCS #12", lambda: m.p12_parse(os.path.join(dir, "text.p12"), "x")[0],
         mgr.E["FILE_FORMAT"]),
        ("missing file", lambda: m.p12_parse(os.path.join(dir, "none.p12"), "x")[0],
         mgr.E["FILE"]),
        ("PKCS #12 as PKCS #7", lambda: m.p7b_parse(p12("rsa2048"))[0], mgr.E["FILE_FORMAT"]),
        ("no file parsed", lambda: m.pkcs12_import_certificate(0, b"n1", 1, 0),
         mgr.E["NOT_PARSED"]),
        ("junk X.509", lambda: m.x509_import_certificate(0, os.path.join(dir, "junk.cer").encode()),
         mgr.E["FILE_FORMAT"]),
        ("certificate whose key is on no container",
         lambda: m.x509_import_container_certificate(0, b"n2", 1,
                                                     os.path.join(dir, "p256.cer").encode()),
         mgr.E["NO_KEY"]),
        ("a half that holds a certificate",
         lambda: (m.p12_parse(p12("p256"), material.PASSWORD),
                  m.pkcs12_import_certificate(0, b"c-p256", 1, 0))[1], mgr.E["CONTAINER_EXISTS"]),
        ("a 65-byte container name", lambda: m.pkcs12_import_certificate(0, b"n" * 65, 1, 0),
         mgr.E["ARGUMENTS"]),
    )
    for what, call, code in bad:
        if what == "no file parsed":
            m.p12_parse(os.path.join(dir, "text.p12"), "x")  # leaves nothing parsed
        expect(call(), code, what)
        check(snapshot(m) == before, f"{what}: the token is unchanged")
    # Not logged in: refused, nothing left behind.
    m.p12_parse(p12("p256"), material.PASSWORD)
    m.token_logout(0)
    rc = m.pkcs12_import_certificate(0, b"n3", 1, 0)
    check(rc != 0, f"import without login: {rc}")
    m.login(0, USER_PIN)
    check(snapshot(m) == before, "import without login: the token is unchanged")


def fill_token(dir):
    """Data objects until the token is full."""
    blob = os.path.join(dir, "blob.bin")
    with open(blob, "wb") as f:
        f.write(os.urandom(4000))
    for i in range(200):
        r = subprocess.run(["pkcs11-tool", "--module", MODULE, "--login", "--pin", USER_PIN,
                            "--write-object", blob, "--type", "data", "--label", f"fill{i}"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return i
    return None


def delete_data_objects(count):
    for i in range(count):
        subprocess.run(["pkcs11-tool", "--module", MODULE, "--login", "--pin", USER_PIN,
                        "--delete-object", "--type", "data", "--label", f"fill{i}"],
                       capture_output=True, check=True)


def group_full():
    """A full token gives 3 and keeps what it held; a nearly full one takes the key and not the
    20 KB certificate: the key written before goes again (an existing container keeps its
    empty half, a container made for the import goes)."""
    dir = material.make(scratch())
    m = mgr.Lib(LIB)
    fresh(m)
    expect(m.container_create_new(0, b"pre"), mgr.OK, "a container made beforehand")
    written = fill_token(dir)
    print("data objects written before the token was full:", written)
    check(written is not None and written > 2, "the token filled up")
    m.login(0, USER_PIN)  # pkcs11-tool logged the token out
    m.token_reload_all_objects(0)
    before = snapshot(m)
    m.p12_parse(os.path.join(dir, "rsa2048.p12"), material.PASSWORD)
    expect(m.pkcs12_import_certificate(0, b"c-full", 1, 0), mgr.NO_SPACE,
           "import onto a full token")
    check(snapshot(m) == before, "full token: unchanged")
    # Room for a key, not for a 20 KB certificate.
    delete_data_objects(2)
    m.login(0, USER_PIN)
    m.token_reload_all_objects(0)
    before = snapshot(m)
    m.p12_parse(os.path.join(dir, "big.p12"), material.PASSWORD)
    for container in (b"pre", b"c-new"):
        m.p12_parse(os.path.join(dir, "big.p12"), material.PASSWORD)
        rc = m.pkcs12_import_certificate(0, container, 1, 0)
        expect(rc, mgr.NO_SPACE, f"key fits, certificate does not ({container})")
        after = snapshot(m)
        check(after == before, f"{container}: no key left without its certificate: "
              f"{ {k: (before.get(k), after.get(k)) for k in set(before) | set(after) if before.get(k) != after.get(k)} }")


def vtoken(*args):
    """A verb of tools/vtoken, run without the sanitizer runtime a sanitizer build preloads
    into this process (it would slow every program of the verb down)."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    subprocess.run([VTOKEN, *args], check=True, stdout=subprocess.DEVNULL, env=env)


def vtoken_async(*args):
    """A verb of tools/vtoken started in the background, as vtoken() runs it; wait() on it."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    return subprocess.Popen([VTOKEN, *args], stdout=subprocess.DEVNULL, env=env)


def trace_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def group_kill():
    """The token killed in the middle of an import, at shifted moments: afterwards no half
    container and no key without its certificate. The moments are counted in the module's calls
    (its trace file grows by one line per call) plus a short offset, so that they fall inside
    the import however fast the machine is."""
    dir = material.make(scratch())
    trace = os.path.join(dir, "trace.txt")
    os.environ["HALVESTA_PKCS11_TRACE"] = trace
    m = mgr.Lib(LIB)
    fresh(m)
    outcomes = {}
    moments = [(key, calls, offset) for key in ("rsa2048", "p256") for calls in range(7)
               for offset in (0.0, 0.006)]
    for round, (key, calls, offset) in enumerate(moments):
        name = f"k{round}".encode()
        result = {}
        expect(m.p12_parse(os.path.join(dir, f"{key}.p12"), material.PASSWORD)[0], mgr.OK,
               f"round {round}: parse")
        start = trace_lines(trace)
        worker = threading.Thread(
            target=lambda: result.setdefault("rc", m.pkcs12_import_certificate(0, name, 1, 0)))
        worker.start()
        while trace_lines(trace) < start + calls and worker.is_alive():
            time.sleep(0.0005)
        time.sleep(offset)
        vtoken("kill-token", "1")
        worker.join()
        vtoken("insert", "1")
        rc = result.get("rc")
        outcomes[(key, calls, offset)] = rc
        check(rc in (mgr.OK, mgr.E["TOKEN_REMOVED"]), f"round {round}: import gave {rc}")
        check(m.find() == (0, [0]), f"round {round}: token found again")
        expect(m.login(0, USER_PIN)[0], mgr.OK, f"round {round}: login")
        names = m.containers(0)[1]
        for cont in names:
            for spec in (1, 2):
                check(half_complete(m, cont, spec),
                      f"round {round} {key, calls, offset}: {cont}/{spec} holds a key without "
                      "certificate")
        if name.decode() in names:
            # Kept only whole (an import cut short after its last write is whole too).
            check(m.cert(0, name.decode(), 1)[0] == 0 and
                  m.key(0, name.decode(), 1, private=True)[0] == 0,
                  f"round {round}: {name} kept whole")
            m.container_delete(0, name)
        elif rc == 0:
            check(False, f"round {round}: reported done, but {name} is missing")
        check(m.containers(0)[1] == [], f"round {round}: the token is empty again")
    print("outcomes by (key, calls, offset):", outcomes)
    check(any(rc != 0 for rc in outcomes.values()), "some rounds were cut short")


def group_store():
    dir = material.make(scratch())
    db = os.path.join(dir, "nssdb")
    os.environ["HALVESTA_NSSDB"] = db
    m = mgr.Lib(LIB)
    fresh(m, label=b"storetok")
    m.p12_parse(os.path.join(dir, "rsa2048.p12"), material.PASSWORD)
    expect(m.pkcs12_import_certificate(0, b"mail", 1, 0), mgr.OK, "import")
    provider = b"Halvesta Provider"
    der = m.cert(0, "mail", 1)[1]
    expect(m.container_addcert_to_store(b"mail", provider, 1, len(der), der), mgr.OK,
           "container_addcert_to_store")
    expect(m.container_addcert_to_store(b"mail", provider, 1, len(der), der), mgr.OK,
           "again (module registered once)")
    # NSS loaded our module in this process to register it: our session and login stay.
    check(m.key(0, "mail", 1, private=True)[0] == mgr.OK, "still logged in after registering")
    for number, kind in ((1, mgr.CA), (2, mgr.ROOT)):
        m.p12_parse(os.path.join(dir, "rsa2048.p12"), material.PASSWORD)
        ca = material.der(dir, "ca.pem" if kind == mgr.CA else "root.cer")
        if kind == mgr.CA:
            ca = subprocess.run(["openssl", "x509", "-in", os.path.join(dir, "ca.pem"), "-outform",
                                 "DER"], capture_output=True).stdout
        expect(m.helper_add_root_cert_to_store(kind, ca, len(ca)), mgr.OK, f"add kind {kind}")
    expect(m.helper_add_root_cert_to_store(0, der, len(der)), mgr.E["ARGUMENTS"],
           "an end-entity certificate is no root")
    expect(m.container_addcert_to_store(b"mail", provider, 1, 5, b"\x30\x03\x02\x01\x01"),
           mgr.E["FILE_FORMAT"], "junk into the store")
    listing = subprocess.run(["certutil", "-d", f"sql:{db}", "-L"], capture_output=True,
                             text=True).stdout
    lines = {line.rsplit(None, 1)[0].strip(): line.rsplit(None, 1)[1]
             for line in listing.splitlines()[4:] if line.strip()}
    check(lines.get("Halvesta Provider - mail - 1") in (",,", "u,u,u"), f"user certificate: {listing}")
    check(lines.get("Halvesta CA - Test Root (" + next((k.split("(")[1] for k in lines if "Test Root" in k), "")) == "CT,C,C",
          f"root trusted: {listing}")
    check(any("Test CA" in k and v == "CT,C,C" for k, v in lines.items()), f"CA trusted: {listing}")
    modules = subprocess.run(["modutil", "-dbdir", f"sql:{db}", "-list"], capture_output=True,
                             text=True, stdin=subprocess.DEVNULL).stdout
    check("libhalvesta_pkcs11.so" in modules and "storetok" in modules,
          f"module registered: {modules}")
    pinfile = os.path.join(dir, "pin")
    with open(pinfile, "w") as f:
        f.write(USER_PIN + "\n")
    keys = subprocess.run(["certutil", "-d", f"sql:{db}", "-K", "-h", "all", "-f", pinfile],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    check("rsa" in keys.stdout and "storetok" in keys.stdout,
          f"certutil -K finds the key on the token: {keys.stdout} {keys.stderr}")
    # The database's own token holds no key: the private key is only on the token.
    own = subprocess.run(["certutil", "-d", f"sql:{db}", "-K"], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL)
    check("no keys found" in own.stdout + own.stderr,
          f"no key in the database itself: {own.stdout} {own.stderr}")
    m.login(0, USER_PIN)  # certutil logged the token out
    expect(m.remove_all_certs_from_store(provider), mgr.OK, "remove_all_certs_from_store")
    listing = subprocess.run(["certutil", "-d", f"sql:{db}", "-L"], capture_output=True,
                             text=True).stdout
    check("Halvesta Provider" not in listing, f"nothing of the provider is left: {listing}")
    check("Test Root" in listing, "the CAs stay")
    check(m.cert(0, "mail", 1)[0] == 0, "the token keeps its certificate")


def group_proxy():
    """The module named through p11-kit's proxy (run under tests/mgrlib/p11kit.sh)."""
    dir = material.make(scratch())
    m = mgr.Lib(LIB)
    expect(m.init_pkcs11(b"p11-kit-proxy.so"), mgr.OK, "init_pkcs11 through the proxy")
    rc, tokens = m.find()
    check(rc == 0 and len(tokens) == 1, f"our token through the proxy: {rc} {tokens}")
    expect(m.format(0, so_pin=SO_PIN.encode(), user_pin=USER_PIN.encode()), mgr.OK, "format")
    expect(m.login(0, USER_PIN)[0], mgr.DEFAULT_PIN, "login")
    check(m.pin_state(0)[0] == 0, "PIN state through the vendor list")
    m.p12_parse(os.path.join(dir, "p256.p12"), material.PASSWORD)
    expect(m.pkcs12_import_certificate(0, b"via-proxy", 2, 0), mgr.OK, "import")
    check(m.containers(0) == (0, ["via-proxy"]), "container listed")
    check(m.key(0, "via-proxy", 2, private=True)[:2] == (0, 256), "key there")


GROUPS = {name[len("group_"):]: fn for name, fn in globals().items() if name.startswith("group_")}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in GROUPS:
        print("usage: test_mgrlib.py " + "|".join(GROUPS))
        sys.exit(2)
    GROUPS[sys.argv[1]]()
    print(f"{sys.argv[1]}: {len(failures)} failure(s)")
    sys.exit(1 if failures else 0)
