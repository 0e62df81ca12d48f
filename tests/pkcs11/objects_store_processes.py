#!/usr/bin/python3
# Runs inside tools/vtoken with one factory token. One process: private data objects show only
# while logged in and come back once after a new login; objects written are read back
# identical by a new process. Two processes: one creates and destroys data objects while the
# other searches; the searcher never sees a value that is not the one written with the label,
# and it sees every change at its next search.
import hashlib
import queue
import subprocess
import sys
import threading
import time

import PyKCS11
from PyKCS11 import LowLevel as LL

SO_PIN = "so-secret-1"
USER_PIN = "user-pin-1"
ROUNDS = 25


def value_of(label):
    # A different length for every label, spanning one to three 1024-byte pieces.
    digest = hashlib.sha256(label.encode()).digest()
    return (digest * 100)[: 500 + (digest[0] * 9)]


def open_module(path):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(path)
    return lib, lib.getSlotList(tokenPresent=True)[0]


def login(lib, slot):
    s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    s.login(USER_PIN)
    return s


def relogin(s):
    try:
        s.logout()
    except PyKCS11.PyKCS11Error as e:
        if e.value != PyKCS11.CKR_USER_NOT_LOGGED_IN:
            raise
    s.login(USER_PIN)


def data_objects(s):
    found = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)])
    out = {}
    for h in found:
        try:
            label = s.getAttributeValue(h, [PyKCS11.CKA_LABEL])[0]
        except PyKCS11.PyKCS11Error as e:
            # Destroyed by another process since the search.
            if e.value == PyKCS11.CKR_OBJECT_HANDLE_INVALID:
                continue
            raise
        out[label if isinstance(label, str) else bytes(label).decode()] = h
    return out


def create(s, label, private):
    return s.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA),
        (PyKCS11.CKA_TOKEN, True),
        (PyKCS11.CKA_PRIVATE, private),
        (PyKCS11.CKA_LABEL, label),
        (PyKCS11.CKA_APPLICATION, "processes"),
        (PyKCS11.CKA_VALUE, value_of(label)),
    ])


FIELDS = [PyKCS11.CKA_LABEL, PyKCS11.CKA_APPLICATION, PyKCS11.CKA_PRIVATE,
          PyKCS11.CKA_MODIFIABLE, PyKCS11.CKA_VALUE, PyKCS11.CKA_VALUE_LEN]


def fields(s, h):
    return [bytes(v) if isinstance(v, (list, tuple)) else v
            for v in s.getAttributeValue(h, FIELDS)]


def writer(path):
    # Creates object w-i, destroys w-(i-1); prints each label once it is on the token.
    lib, slot = open_module(path)
    s = login(lib, slot)
    previous = None
    for i in range(ROUNDS):
        label = "w-%d" % i
        h = create(s, label, i % 2 == 1)
        if previous is not None:
            s.destroyObject(previous)
        previous = h
        print(label, flush=True)
        time.sleep(0.02)
    # Its log out would clear the token's security state under the searcher: wait for it.
    print("end", flush=True)
    sys.stdin.readline()
    s.logout()
    return 0


def dump(path, labels):
    # A new process prints what it reads for each label.
    lib, slot = open_module(path)
    s = login(lib, slot)
    objects = data_objects(s)
    for label in labels:
        print(repr(fields(s, objects[label])) if label in objects else "missing")
    return 0


def main(path):
    failures = []
    lib, slot = open_module(path)
    lib.initToken(slot, SO_PIN, "processes")
    so = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    so.login(SO_PIN, user_type=PyKCS11.CKU_SO)
    so.initPin(USER_PIN)
    so.logout()
    so.closeSession()

    # Private objects only while logged in; no duplicates after logging in again.
    s = login(lib, slot)
    create(s, "public-one", False)
    create(s, "private-one", True)
    if sorted(data_objects(s)) != ["private-one", "public-one"]:
        failures.append("logged in: %s" % sorted(data_objects(s)))
    s.logout()
    if sorted(data_objects(s)) != ["public-one"]:
        failures.append("logged out: %s" % sorted(data_objects(s)))
    s.login(USER_PIN)
    if sorted(data_objects(s)) != ["private-one", "public-one"]:
        failures.append("logged in again: %s" % sorted(data_objects(s)))

    # One process writes while this one searches.
    w = subprocess.Popen([sys.executable, __file__, path, "writer"], stdout=subprocess.PIPE,
                         stdin=subprocess.PIPE, text=True)
    seen = set()
    announced = []
    # The writer's lines arrive through a thread: a selector on the buffered pipe would miss
    # lines already read into the buffer (the last one, "end", among them) and wait for ever.
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(l.strip()) for l in w.stdout] + [lines.put("")])
    reader.start()
    done = False
    while not done:
        while not lines.empty():
            line = lines.get()
            if line in ("end", ""):
                done = True
            else:
                announced.append(line)
        time.sleep(0.01)
        for label, h in data_objects(s).items():
            if not label.startswith("w-"):
                continue
            try:
                value = bytes(s.getAttributeValue(h, [PyKCS11.CKA_VALUE])[0])
            except PyKCS11.PyKCS11Error as e:
                # Destroyed by the writer since the search: gone, never another value.
                if e.value != PyKCS11.CKR_OBJECT_HANDLE_INVALID:
                    failures.append("%s: %s" % (label, e))
                continue
            if value != value_of(label):
                failures.append("%s: a value that is not its own (%d bytes)" % (label, len(value)))
            seen.add(label)
    final = [l for l in data_objects(s) if l.startswith("w-")]
    last = "w-%d" % (ROUNDS - 1)
    if final != [last]:
        failures.append("after the writer: %s, not [%s]" % (final, last))
    w.stdin.write("go\n")
    w.stdin.flush()
    reader.join()
    if w.wait() != 0:
        failures.append("writer failed")
    # The writer's log out cleared the token's security state (this module's C_Logout then
    # says so): log in again.
    relogin(s)
    if len(seen) < 2:
        failures.append("the searcher picked up no change while the writer ran: %s" % seen)
    print("writer announced %d objects, searcher saw %d" % (len(announced), len(seen)))

    # A new process reads back what this one wrote.
    objects = data_objects(s)
    mine = [repr(fields(s, objects[l])) for l in ("public-one", "private-one")]
    theirs = subprocess.run([sys.executable, __file__, path, "dump", "public-one", "private-one"],
                            capture_output=True, text=True, check=True).stdout.split("\n")[:2]
    if mine != theirs:
        failures.append("read back differently:\n%s\n%s" % (mine, theirs))

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "writer":
        sys.exit(writer(sys.argv[1]))
    if len(sys.argv) > 2 and sys.argv[2] == "dump":
        sys.exit(dump(sys.argv[1], sys.argv[3:]))
    sys.exit(main(sys.argv[1]))
