"""Certificate files made at test time with the openssl command: a root, a CA under it, and
end-entity certificates under the CA with RSA-2048, RSA-1024 and P-256 keys, as PKCS #12 files
(with the chain), PKCS #7 bundles (DER and PEM) and single certificates (DER and PEM)."""
import os
import subprocess

PASSWORD = "p12-secret"


def run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make(dir):
    os.makedirs(dir, exist_ok=True)
    with open(os.path.join(dir, "ext.cnf"), "w") as f:
        f.write("[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
                "[ee]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out", "root.pem",
        "-subj", "/O=Halvesta test/CN=Test Root", "-days", "30", "-addext",
        "basicConstraints=critical,CA:TRUE", cwd=dir)
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.csr", "-subj",
        "/O=Halvesta test/CN=Test CA", cwd=dir)
    run("x509", "-req", "-in", "ca.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial",
        "2", "-days", "30", "-extfile", "ext.cnf", "-extensions", "ca", "-out", "ca.pem", cwd=dir)
    with open(os.path.join(dir, "chain.pem"), "w") as f:
        for name in ("ca.pem", "root.pem"):
            f.write(open(os.path.join(dir, name)).read())
    serial = 10
    for name, key in (("rsa2048", "rsa:2048"), ("rsa1024", "rsa:1024"), ("p256", "ec")):
        keyargs = ["-newkey", key] if key != "ec" else ["-newkey", "ec", "-pkeyopt",
                                                          "ec_paramgen_curve:P-256"]
        run("req", *keyargs, "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj",
            f"/O=Halvesta test/CN=user {name}", cwd=dir)
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", str(serial), "-days", "30", "-extfile", "ext.cnf", "-extensions", "ee",
            "-out", f"{name}.pem", cwd=dir)
        serial += 1
        run("pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.pem", "-certfile",
            "chain.pem", "-passout", f"pass:{PASSWORD}", "-out", f"{name}.p12", cwd=dir)
        run("x509", "-in", f"{name}.pem", "-outform", "DER", "-out", f"{name}.cer", cwd=dir)
        run("pkey", "-in", f"{name}.key", "-pubout", "-out", f"{name}.pub.pem", cwd=dir)
    # A 20 KB certificate (a long comment extension) whose key is small: on a nearly full token
    # the key fits and the certificate does not.
    with open(os.path.join(dir, "big.cnf"), "w") as f:
        f.write("[ee]\nbasicConstraints=CA:FALSE\nnsComment=" + "x" * 20000 + "\n")
    run("x509", "-req", "-in", "rsa2048.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
        "99", "-days", "30", "-extfile", "big.cnf", "-extensions", "ee", "-out", "big.pem",
        cwd=dir)
    run("pkcs12", "-export", "-inkey", "rsa2048.key", "-in", "big.pem", "-passout",
        f"pass:{PASSWORD}", "-out", "big.p12", cwd=dir)
    run("crl2pkcs7", "-nocrl", "-certfile", "chain.pem", "-out", "chain.p7b", cwd=dir)
    run("crl2pkcs7", "-nocrl", "-certfile", "chain.pem", "-outform", "DER", "-out",
        "chain.der.p7b", cwd=dir)
    run("x509", "-in", "root.pem", "-outform", "DER", "-out", "root.cer", cwd=dir)
    return dir


def der(dir, name):
    return open(os.path.join(dir, name), "rb").read()
