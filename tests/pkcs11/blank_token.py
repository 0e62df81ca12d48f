#!/usr/bin/python3
# Runs inside tools/vtoken --blank: a blank card in a token reader has no maker mark in
# "cardid", so it never becomes a token; the slot list still offers the four virtual slots.
import sys

import PyKCS11

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
present = lib.getSlotList(tokenPresent=True)
virtual = lib.getSlotList(tokenPresent=False)
print("slots with a token:", present, "all slots:", virtual)
failed = False
if present:
    print("a blank card became a token")
    failed = True
if list(virtual) != [0, 1, 2, 3]:
    print("not the four virtual slots")
    failed = True
for slot in virtual:
    if lib.getSlotInfo(slot).flags & PyKCS11.CKF_TOKEN_PRESENT:
        print("slot", slot, "claims a token")
        failed = True
sys.exit(1 if failed else 0)
