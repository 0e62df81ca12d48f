#!/usr/bin/python3
# Lists the keys and certificates of the first token after a user login, one line each:
#   <class> <CKA_ID in hex> <container name (CKA_CONTAINER_NAME)>
# so a shell test can see which objects share a key container.
#   containers.py MODULE USER_PIN
import sys

import PyKCS11

CKA_CONTAINER_NAME = 0x80000066
CLASSES = {
    PyKCS11.CKO_PUBLIC_KEY: "pubkey",
    PyKCS11.CKO_PRIVATE_KEY: "privkey",
    PyKCS11.CKO_CERTIFICATE: "cert",
}

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
session.login(sys.argv[2])
for obj in session.findObjects():
    cls, oid, container = session.getAttributeValue(
        obj, [PyKCS11.CKA_CLASS, PyKCS11.CKA_ID, CKA_CONTAINER_NAME])
    if cls not in CLASSES:
        continue
    name = bytes(container).decode("ascii", "replace").rstrip("\0") if container else "-"
    print(CLASSES[cls], bytes(oid or b"").hex() or "-", name or "-")
session.logout()
