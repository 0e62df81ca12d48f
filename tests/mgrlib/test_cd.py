"""The token's CD area through the real stack (tools/vtoken --cd-sectors 1024, pcscd, our
PKCS#11 module, the management library), one group of cases per run:

  test_cd.py GROUP    with HALVESTA_BUILD_DIR set; GROUP is one of GROUPS below.

Images go in as the manager stores them: 64 KiB pieces, a short last piece rounded up to whole
2048-byte sectors and zero-filled. Failures are listed; the exit code is 1 when any case
failed."""
import ctypes
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mgr  # noqa: E402
import test_mgrlib as t  # noqa: E402  (check, expect, fresh, vtoken, the PINs)

SECTOR = 2048
PIECE = 64 * 1024
AREA = 1024  # sectors: the run's --cd-sectors
check, expect = t.check, t.expect


def image(size, seed):
    """`size` bytes that differ from sector to sector and from seed to seed."""
    block = bytes((i * 31 + seed * 7 + (i >> 11) * 13) & 0xFF for i in range(PIECE + SECTOR))
    out = bytearray()
    while len(out) < size:
        out += block[(len(out) // SECTOR + seed) % 7 * 3:][:PIECE]
    return bytes(out[:size])


def padded(data):
    whole = (len(data) + SECTOR - 1) // SECTOR * SECTOR
    return data + bytes(whole - len(data))


def write_piece(m, first, data):
    data = padded(data)
    buf = (ctypes.c_ubyte * len(data)).from_buffer_copy(data)
    return m.token_write_cd(0, first, len(data) // SECTOR, buf)


def write_image(m, data, first=0):
    """Stores `data` piece by piece; the first failure ends it. (code, bytes stored)."""
    for offset in range(0, len(data), PIECE):
        rc = write_piece(m, first + offset // SECTOR, data[offset:offset + PIECE])
        if rc != mgr.OK:
            return rc, offset
    return mgr.OK, len(data)


def read(m, first, count):
    buf = (ctypes.c_ubyte * (count * SECTOR))()
    rc = m.token_read_cd(0, first, count, buf)
    return rc, bytes(buf)


def area(m, first=0, count=AREA):
    """The area as read in whole, in commands of up to 31 sectors through the module."""
    rc, data = read(m, first, count)
    expect(rc, mgr.OK, f"read sectors {first}..{first + count - 1}")
    return data


def sectors_equal(m, first, data, what):
    """Read back sector by sector: each equals its part of the image, zero-filled at the end."""
    data = padded(data)
    for i in range(len(data) // SECTOR):
        rc, got = read(m, first + i, 1)
        if rc != mgr.OK or got != data[i * SECTOR:(i + 1) * SECTOR]:
            check(False, f"{what}: sector {first + i} differs ({rc})")
            return


# ---- groups ----------------------------------------------------------------------------------

def group_image():
    m = mgr.Lib(t.LIB)
    t.fresh(m)
    sectors = ctypes.c_int(-1)
    expect(m.token_get_cd_info(0, ctypes.byref(sectors)), mgr.OK, "token_get_cd_info")
    expect(sectors.value, AREA, "area size from --cd-sectors")
    check(area(m) == bytes(AREA * SECTOR), "a new area reads as zeros")

    big, odd = image(1024 * 1024, 1), image(65 * 1024 + 1, 2)
    expect(write_image(m, big), (mgr.OK, len(big)), "1 MiB image")
    sectors_equal(m, 0, big, "1 MiB image")
    expect(write_image(m, odd, first=600), (mgr.OK, len(odd)), "65 KiB + 1 image")
    sectors_equal(m, 600, odd, "65 KiB + 1 image")
    last = len(odd) // SECTOR
    rc, tail = read(m, 600 + last, 1)
    check(rc == 0 and tail == padded(odd[last * SECTOR:]) and tail[-1] == 0,
          "the last sector of the odd image: its last bytes, then zeros")
    check(area(m, 0, 512) == big, "the 1 MiB image is untouched by the second")

    # A second image over the first: every sector is the new one, the short tail zero-filled.
    small = image(3 * SECTOR + 100, 3)
    expect(write_image(m, small), (mgr.OK, len(small)), "a smaller image over the first")
    sectors_equal(m, 0, small, "the smaller image")
    check(area(m, 4, 508) == big[4 * SECTOR:], "sectors past it keep the first image")

    # The image survives the token's removal: it is in the token's image file.
    t.vtoken("remove", "1")
    t.vtoken("insert", "1")
    check(m.find() == (0, [0]), "token found again")
    sectors_equal(m, 600, odd, "after removal and insertion")


def group_refused():
    m = mgr.Lib(t.LIB)
    t.fresh(m)
    old = image(200 * SECTOR, 4)
    expect(write_image(m, old), (mgr.OK, len(old)), "first image")
    before = area(m)
    new = image(200 * SECTOR, 5)

    # Nobody logged in as this application's user writes nothing.
    for what, login in (
            ("wrong PIN", lambda: m.login(0, "wrong-pin-0000")[0] == mgr.E["PIN_INCORRECT"]),
            ("logged out", lambda: m.token_logout(0) == mgr.OK),
            ("SO login", lambda: m.login(0, t.SO_PIN, so=True)[0] == mgr.OK)):
        check(login(), f"{what}: the login step")
        expect(write_image(m, new)[0], mgr.NOT_PERMITTED, f"{what}: write")
        check(area(m) == before, f"{what}: nothing written")
    m.token_logout(0)
    expect(m.login(0, t.USER_PIN)[0], mgr.OK, "user login")

    # A piece reaching past the end is refused whole; an image larger than the area ends at
    # its first piece that does not fit, keeping every piece before it.
    expect(write_piece(m, AREA - 10, image(11 * SECTOR, 6)), mgr.E["CD_RANGE"], "past the end")
    check(area(m) == before, "nothing of a piece past the end written")
    iso = image(AREA * SECTOR + 5000, 7)
    rc, stored = write_image(m, iso)
    check(rc == mgr.E["CD_RANGE"] and stored == AREA * SECTOR,
          f"an image larger than the area: {rc} after {stored} bytes")
    check(area(m) == iso[:AREA * SECTOR], "the pieces that fit were stored whole")

    # Odd arguments are refused before the token is asked.
    buf = (ctypes.c_ubyte * SECTOR)()
    for what, first, count, b in (("negative sector", -1, 1, buf), ("count 0", 0, 0, buf),
                                  ("negative count", 0, -3, buf), ("NULL buffer", 0, 1, None),
                                  ("beyond the area", AREA, 1, buf),
                                  ("largest sector", 0x7FFFFFFF, 1, buf),
                                  ("largest count", 1, 0x7FFFFFFF, buf)):
        code = mgr.E["CD_RANGE"] if what in ("beyond the area", "largest sector",
                                             "largest count") else mgr.E["ARGUMENTS"]
        expect(m.token_write_cd(0, first, count, b), code, f"write, {what}")
        expect(m.token_read_cd(0, first, count, b), code, f"read, {what}")
    expect(m.token_get_cd_info(0, None), mgr.E["ARGUMENTS"], "token_get_cd_info(NULL)")
    expect(m.token_write_cd(3, 0, 1, buf), mgr.E["NO_TOKEN"], "index 3")
    check(area(m) == iso[:AREA * SECTOR], "nothing written by odd arguments")


def token_gone(pid):
    """Whether the process has ended (gone, or a zombie not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def kill_latency():
    """How long `$VTOKEN kill-token 1` takes to end the token process (a bash script starts
    first), so that kills can be aimed at moments of a write."""
    with open(os.path.join(os.environ["VTOKEN_RUN_DIR"], "token-1.pid")) as f:
        pid = int(f.read())
    start = time.monotonic()
    verb = t.vtoken_async("kill-token", "1")
    while not token_gone(pid):
        time.sleep(0.0002)
    latency = time.monotonic() - start
    verb.wait()
    t.vtoken("insert", "1")
    return latency


def group_kill():
    """The token killed while a piece of 512 sectors (seventeen commands) is being written, at
    shifted moments from before its start to after its end: afterwards every sector holds its
    old or its new bytes, never anything else, and the token takes the whole piece again. The
    kill verb is started first and the write after a delay, so that the kill lands at a chosen
    fraction of the write (its latency and the write's length measured beforehand)."""
    m = mgr.Lib(t.LIB)
    t.fresh(m)
    count = 512
    expect(write_piece(m, 0, image(count * SECTOR, 100)), mgr.OK, "a first whole piece")
    start = time.monotonic()
    expect(write_piece(m, 0, image(count * SECTOR, 101)), mgr.OK, "a second whole piece")
    full = time.monotonic() - start
    latency = kill_latency()
    check(m.find() == (0, [0]), "token found again after the first kill")
    expect(m.login(0, t.USER_PIN)[0], mgr.OK, "login after the first kill")
    outcomes = []
    rounds = 14
    for round in range(rounds):
        old, new = image(count * SECTOR, 200 + 2 * round), image(count * SECTOR, 201 + 2 * round)
        expect(write_piece(m, 0, old), mgr.OK, f"round {round}: old image")
        fraction = -0.1 + 1.2 * round / (rounds - 1)
        result = {}
        verb = t.vtoken_async("kill-token", "1")
        time.sleep(max(0.0, latency - fraction * full))
        worker = threading.Thread(target=lambda: result.setdefault("rc", write_piece(m, 0, new)))
        worker.start()
        worker.join()
        verb.wait()
        t.vtoken("insert", "1")
        check(m.find() == (0, [0]), f"round {round}: token found again")
        expect(m.login(0, t.USER_PIN)[0], mgr.OK, f"round {round}: login")
        got = area(m, 0, count)
        kinds = []
        for i in range(count):
            s = got[i * SECTOR:(i + 1) * SECTOR]
            kinds.append("n" if s == new[i * SECTOR:(i + 1) * SECTOR] else
                         "o" if s == old[i * SECTOR:(i + 1) * SECTOR] else "?")
        check("?" not in kinds, f"round {round}: sectors neither old nor new at "
              f"{[i for i, k in enumerate(kinds) if k == '?'][:8]}")
        newer = kinds.count("n")
        rc = result.get("rc")
        outcomes.append((rc, newer))
        check(rc in (mgr.OK, mgr.E["TOKEN_REMOVED"]), f"round {round}: write gave {rc}")
        if rc == mgr.OK:
            check(newer == count, f"round {round}: reported done with {newer} new sectors")
        # Commands go in order: the new sectors are a run from the start, in whole commands.
        check(kinds == ["n"] * newer + ["o"] * (count - newer) and
              (newer == count or newer % 31 == 0), f"round {round}: {newer} new sectors")
    print(f"write {full * 1000:.1f} ms, kill {latency * 1000:.1f} ms; outcomes (result, new "
          f"sectors): {outcomes}")
    check(any(0 < n < count for _, n in outcomes), "some rounds were cut in the middle")
    final = image(count * SECTOR, 99)
    expect(write_piece(m, 0, final), mgr.OK, "the token takes a whole piece afterwards")
    check(area(m, 0, count) == final, "and reads it back")


def group_module():
    """The module's three vendor functions called directly (ctypes over its exports): login,
    session kind, range and odd arguments, each refused with nothing written."""
    m = mgr.Lib(t.LIB)
    t.fresh(m)
    expect(m.uninit_pkcs11(), mgr.OK, "the library lets the module go")
    p11 = ctypes.CDLL(t.MODULE)
    ul = ctypes.c_ulong
    for name in ("C_Initialize", "C_GetSlotList", "C_OpenSession", "C_Login", "C_Logout",
                 "M_GetCDInfo", "M_WriteCDSectors", "M_ReadCDSectors"):
        getattr(p11, name).restype = ul
    p11.M_WriteCDSectors.argtypes = p11.M_ReadCDSectors.argtypes = [ul, ul, ul, ctypes.c_void_p]
    ok, bad_args, not_logged_in, read_only, bad_handle, out_of_area = (
        0, 0x7, 0x101, 0xB5, 0xB3, 0x800003EA)
    expect(p11.C_Initialize(None), ok, "C_Initialize")
    slots, n = (ul * 4)(), ul(4)
    expect(p11.C_GetSlotList(1, slots, ctypes.byref(n)), ok, "C_GetSlotList")
    ro, rw = ul(), ul()
    expect(p11.C_OpenSession(slots[0], 4, None, None, ctypes.byref(ro)), ok, "read-only session")
    expect(p11.C_OpenSession(slots[0], 6, None, None, ctypes.byref(rw)), ok, "read-write session")
    size, count = ul(), ul()
    expect(p11.M_GetCDInfo(ro.value, ctypes.byref(size), ctypes.byref(count)), ok, "M_GetCDInfo")
    check((size.value, count.value) == (SECTOR, AREA), f"sector size, area: {size} {count}")
    expect(p11.M_GetCDInfo(ro.value, None, ctypes.byref(count)), bad_args, "M_GetCDInfo(NULL)")

    data = image(3 * SECTOR, 8)
    buf = (ctypes.c_ubyte * len(data)).from_buffer_copy(data)
    back = (ctypes.c_ubyte * len(data))()
    expect(p11.M_ReadCDSectors(ro.value, 0, 3, back), ok, "reading needs no login")
    before = bytes(back)
    expect(p11.M_WriteCDSectors(rw.value, 0, 3, buf), not_logged_in, "write before login")
    expect(p11.C_Login(rw.value, 1, t.USER_PIN.encode(), len(t.USER_PIN)), ok, "C_Login")
    big = 2 ** 64 - 1
    for what, session, first, n_sectors, b, rv in (
            ("a read-only session", ro.value, 0, 3, buf, read_only),
            ("count 0", rw.value, 0, 0, buf, bad_args),
            ("NULL buffer", rw.value, 0, 3, None, bad_args),
            ("past the end", rw.value, AREA - 2, 3, buf, out_of_area),
            ("beyond the end", rw.value, AREA, 1, buf, out_of_area),
            ("largest first sector", rw.value, big, 1, buf, out_of_area),
            ("largest count", rw.value, 1, big, buf, out_of_area),
            ("a session never opened", 0x7777, 0, 3, buf, bad_handle)):
        expect(p11.M_WriteCDSectors(session, first, n_sectors, b), rv, f"write, {what}")
        if what != "a read-only session":
            expect(p11.M_ReadCDSectors(session, first, n_sectors, b), rv, f"read, {what}")
    for first in (0, AREA - 3):
        expect(p11.M_ReadCDSectors(ro.value, first, 3, back), ok, "read")
        check(bytes(back) == before, f"nothing written at sector {first}")
    expect(p11.M_WriteCDSectors(rw.value, AREA - 3, 3, buf), ok, "write the last sectors")
    expect(p11.M_ReadCDSectors(ro.value, AREA - 3, 3, back), ok, "read them")
    check(bytes(back) == data, "read back")
    expect(p11.C_Logout(rw.value), ok, "C_Logout")
    expect(p11.M_WriteCDSectors(rw.value, 0, 3, buf), not_logged_in, "write after logout")


GROUPS = {name[len("group_"):]: fn for name, fn in globals().items() if name.startswith("group_")}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in GROUPS:
        print("usage: test_cd.py " + "|".join(GROUPS))
        sys.exit(2)
    GROUPS[sys.argv[1]]()
    print(f"cd {sys.argv[1]}: {len(t.failures)} failure(s)")
    sys.exit(1 if t.failures else 0)
