"""ctypes bindings of libhalvesta_mgrlib.so for the tests, with the interface's codes."""
import ctypes
import os

OK = 0
DEFAULT_PIN = 432
NO_SPACE = 3
CONTAINERS_FULL = 100
RSA1024_REFUSED = 27377
NOT_PERMITTED = 257
E = dict(FAILED=1001, ARGUMENTS=1002, NOT_INITIALISED=1003, MODULE_LOAD=1004, NO_VENDOR_LIST=1005,
         NO_TOKEN=1006, TOKEN_REMOVED=1007, PIN_INCORRECT=1008, PIN_LOCKED=1009, PIN_LEN=1010,
         LABEL_LEN=1011, NO_CONTAINER=1012, CONTAINER_EXISTS=1013, NO_CERTIFICATE=1014,
         NO_KEY=1015, FILE=1016, FILE_FORMAT=1017, PASSWORD=1018, NOT_PARSED=1019,
         UNSUPPORTED_KEY=1020, STORE=1021, NOT_SUPPORTED=1022,
         NOT_FORMATTED=1023, CD_RANGE=1024, KEY_EXISTS=1025)
END_ENTITY, ROOT, CA = 0, 1, 2
KEY_RSA, KEY_ECC = 0, 3


class FormatSettings(ctypes.Structure):
    _fields_ = [("label", ctypes.c_char * 32), ("manufacturer", ctypes.c_char * 32),
                ("issuer", ctypes.c_char * 32), ("so_pin", ctypes.c_char * 32),
                ("user_pin", ctypes.c_char * 32), ("user_pin_tries", ctypes.c_ubyte),
                ("so_pin_tries", ctypes.c_ubyte), ("restricted", ctypes.c_ubyte),
                ("cd_option", ctypes.c_ubyte)]


class CertInfo(ctypes.Structure):
    _fields_ = [("subject", ctypes.c_char * 512), ("issuer", ctypes.c_char * 512),
                ("version", ctypes.c_int), ("serial", ctypes.c_char * 128),
                ("valid_from", ctypes.c_char * 16), ("valid_to", ctypes.c_char * 16),
                ("kind", ctypes.c_int)]


assert ctypes.sizeof(FormatSettings) == 164


class Lib:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name in ("init_pkcs11", "init_pkcs11_ex", "uninit_pkcs11"):
            getattr(self.lib, name).restype = ctypes.c_int

    def __getattr__(self, name):
        return getattr(self.lib, name)

    # Thin helpers returning (code, values).
    def find(self):
        buf = (ctypes.c_int * 32)()
        count = ctypes.c_int(32)
        rc = self.lib.token_find(buf, ctypes.byref(count))
        return rc, list(buf[:count.value])

    def info(self, idx):
        serial, label = ctypes.create_string_buffer(33), ctypes.create_string_buffer(129)
        man, model = ctypes.create_string_buffer(65), ctypes.create_string_buffer(65)
        ints = (ctypes.c_int * 10)()
        rc = self.lib.token_get_info(idx, serial, label, man, model, ints)
        return rc, dict(serial=serial.value, label=label.value, manufacturer=man.value,
                        model=model.value, ints=list(ints))

    def pin_state(self, idx, user=1):
        v = [ctypes.c_int(-1) for _ in range(4)]
        rc = self.lib.token_get_pin_state(idx, user, *[ctypes.byref(x) for x in v])
        return rc, [x.value for x in v]

    def login(self, idx, pin, so=False):
        tries = ctypes.c_int(-1)
        fn = self.lib.token_login_so if so else self.lib.token_login
        rc = fn(idx, pin.encode() if isinstance(pin, str) else pin, ctypes.byref(tries))
        return rc, tries.value

    def format(self, idx, label=b"mgrlib", so_pin=b"so-secret-1", user_pin=b"user-pin-1234",
               restricted=0xFF):
        s = FormatSettings(label, b"Halvesta", b"Quorvex", so_pin, user_pin, 10, 10, restricted, 0)
        return self.lib.token_format(idx, ctypes.byref(s))

    def containers(self, idx):
        buf = ctypes.create_string_buffer(8192)
        length = ctypes.c_int(8192)
        rc = self.lib.container_load_all(idx, buf, ctypes.byref(length))
        names = [n.decode() for n in buf.raw[:length.value].split(b"\0") if n]
        return rc, names

    def cert(self, idx, name, spec):
        buf = ctypes.create_string_buffer(32768)
        length = ctypes.c_int(32768)
        rc = self.lib.container_get_cert(idx, name.encode(), spec, buf, ctypes.byref(length))
        return rc, buf.raw[:length.value] if rc == 0 else b""

    def file_cert(self, number, p7b=False, size=32768):
        buf = ctypes.create_string_buffer(max(size, 1))
        length = ctypes.c_int(size)
        fn = self.lib.p7b_file_get_cert if p7b else self.lib.pkcs12_file_get_cert
        rc = fn(number, buf, ctypes.byref(length))
        return rc, buf.raw[:length.value] if rc == 0 else b""

    def key(self, idx, name, spec, private=False):
        bits, kind = ctypes.c_int(-1), ctypes.c_int(-1)
        fn = self.lib.container_get_prikey if private else self.lib.container_get_pubkey
        rc = fn(idx, name.encode(), spec, ctypes.byref(bits), ctypes.byref(kind))
        return rc, bits.value, kind.value

    def standalone(self, idx):
        count = ctypes.c_int(-1)
        rc = self.lib.token_find_standalone_certs(idx, ctypes.byref(count))
        certs = []
        for i in range(count.value if rc == 0 else 0):
            buf = ctypes.create_string_buffer(32768)
            length = ctypes.c_int(32768)
            if self.lib.token_get_cert(idx, i, buf, ctypes.byref(length)) == 0:
                certs.append(buf.raw[:length.value])
        return rc, certs

    def p12_parse(self, path, password):
        count = ctypes.c_int(-1)
        rc = self.lib.pkcs12_file_parse(path.encode(), password.encode(), ctypes.byref(count))
        return rc, count.value

    def p7b_parse(self, path):
        count = ctypes.c_int(-1)
        rc = self.lib.p7b_file_parse(path.encode(), ctypes.byref(count))
        return rc, count.value

    def kind(self, number, p7b=False):
        kind = ctypes.c_int(-1)
        fn = self.lib.p7b_file_get_certinfo if p7b else self.lib.pkcs12_file_get_certinfo
        rc = fn(number, ctypes.byref(kind))
        return rc, kind.value

    def where(self, der):
        spec = ctypes.c_int(-1)
        name = ctypes.create_string_buffer(65)
        rc = self.lib.x509_get_certificate_container(0, der, len(der), ctypes.byref(spec), name)
        return rc, name.value.decode(), spec.value

    def cert_info(self, der):
        info = CertInfo()
        rc = self.lib.helper_get_cert_info2(der, len(der), ctypes.byref(info))
        return rc, info


def default_paths():
    build = os.environ.get("HALVESTA_BUILD_DIR", "build/release")
    return (os.path.join(build, "mgrlib", "libhalvesta_mgrlib.so"),
            os.path.join(build, "pkcs11", "libhalvesta_pkcs11.so"))
