// The token's own cipher through the real stack (tools/vtoken, one token). The token has one
// working slot that every session and program shares and that a reset empties; the promise
// tried here is that an operation runs with its own key all the same:
// - two sessions interleave their operations with different keys, both ways, in every mode;
// - two programs do the same, once more with a card reset by the second in the middle;
// - keys generated inside the token keep encrypting and decrypting alike while others work;
// - a second generated session secret leaves the first as it was;
// - a token with no saved key left answers CKR_DEVICE_MEMORY and the keys it holds still work;
// - a session copy of a generated secret keeps its key, a token copy is refused.
// Keys of known value are checked against OpenSSL.
#include "tests/pkcs11/probe.h"
#include "tests/pkcs11/probe_openssl.h"

#include <PCSC/winscard.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace halvesta::pkcs11::probe;

module* p11 = nullptr;
std::string so_pin = "cipher-probe-so", user_pin = "cipher-probe-user";
const char* role = "main";

// Which process tells a failure: "main", "setup", "program A" or "program B".
void set_role(const char* r) {
    role = r;
    probe_name = std::string("token cipher probe (") + r + ")";
}

CK_SESSION_HANDLE user_session() {
    CK_SESSION_HANDLE h = 0;
    expect_rv((*p11)->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_OK, "C_OpenSession");
    const CK_RV rv = (*p11)->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size());
    expect(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN, "C_Login: rv 0x" + module::hex(rv));
    return h;
}

// A session secret key of known value: the token's cipher takes it in wrapped.
CK_OBJECT_HANDLE known_key(CK_SESSION_HANDLE h, const bytes& value) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
                        {CKA_ENCRYPT, &yes, sizeof yes},
                        {CKA_DECRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE key = 0;
    expect_rv((*p11)->C_CreateObject(h, t, std::size(t), &key), CKR_OK, "C_CreateObject key");
    return key;
}

// A session secret generated inside the token.
CK_RV generated_key(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE& key) {
    CK_MECHANISM gen{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG len = 32;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_VALUE_LEN, &len, sizeof len},
                        {CKA_ENCRYPT, &yes, sizeof yes},
                        {CKA_DECRYPT, &yes, sizeof yes}};
    return (*p11)->C_GenerateKey(h, &gen, t, std::size(t), &key);
}

// One multi-part operation, driven a step at a time so that others can run in between.
class stream {
public:
    stream(CK_SESSION_HANDLE h, bool encrypt, CK_MECHANISM_TYPE type, const bytes& iv,
           CK_OBJECT_HANDLE key, std::string what)
        : h_(h), encrypt_(encrypt), what_(std::move(what)) {
        CK_MECHANISM m{type, iv.empty() ? nullptr : const_cast<uint8_t*>(iv.data()), iv.size()};
        rv_ = encrypt ? (*p11)->C_EncryptInit(h, &m, key) : (*p11)->C_DecryptInit(h, &m, key);
    }
    void update(const bytes& in, std::size_t from, std::size_t to) {
        if (rv_ != CKR_OK) return;
        bytes piece(in.begin() + static_cast<std::ptrdiff_t>(from),
                    in.begin() + static_cast<std::ptrdiff_t>(to));
        bytes out(piece.size() + 32);
        CK_ULONG n = out.size();
        rv_ = encrypt_ ? (*p11)->C_EncryptUpdate(h_, piece.data(), piece.size(), out.data(), &n)
                       : (*p11)->C_DecryptUpdate(h_, piece.data(), piece.size(), out.data(), &n);
        if (rv_ == CKR_OK)
            result_.insert(result_.end(), out.begin(),
                           out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void final() {
        if (rv_ != CKR_OK) return;
        bytes out(64);
        CK_ULONG n = out.size();
        rv_ = encrypt_ ? (*p11)->C_EncryptFinal(h_, out.data(), &n)
                       : (*p11)->C_DecryptFinal(h_, out.data(), &n);
        if (rv_ == CKR_OK)
            result_.insert(result_.end(), out.begin(),
                           out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    CK_RV rv() const { return rv_; }
    const bytes& result() const { return result_; }
    // The whole result must be `want`.
    void check(const bytes& want) const {
        expect_rv(rv_, CKR_OK, what_);
        if (rv_ == CKR_OK) expect(result_ == want, what_ + ": not the result of its own key");
    }

private:
    CK_SESSION_HANDLE h_;
    bool encrypt_;
    std::string what_;
    CK_RV rv_ = CKR_OK;
    bytes result_;
};

struct mode_row {
    const char* what;
    CK_MECHANISM_TYPE type;
    bool pad;
    std::size_t iv;
    std::size_t key_a, key_b;
    const char* ossl_a;
    const char* ossl_b;
};

const mode_row modes[] = {
    {"AES-CBC-PAD", CKM_AES_CBC_PAD, true, 16, 32, 16, "AES-256-CBC", "AES-128-CBC"},
    {"AES-CBC", CKM_AES_CBC, false, 16, 32, 24, "AES-256-CBC", "AES-192-CBC"},
    {"AES-ECB", CKM_AES_ECB, false, 0, 16, 32, "AES-128-ECB", "AES-256-ECB"},
    {"DES3-CBC-PAD", CKM_DES3_CBC_PAD, true, 8, 24, 24, "DES-EDE3-CBC", "DES-EDE3-CBC"},
};

// What one side of an interleaving works on: its key, its input and the result it must give.
struct side {
    bytes key, iv, in, want;
    side(const mode_row& m, bool a, bool encrypt) {
        key = pattern(a ? m.key_a : m.key_b, a ? 0x11 : 0x77, 13);
        iv = pattern(m.iv, a ? 0x21 : 0x31, 13);
        const bytes plain = pattern(m.pad ? 70 + (a ? 0 : 9) : 96, a ? 0x41 : 0x51, 13);
        const char* name = a ? m.ossl_a : m.ossl_b;
        const bytes cipher = ossl_cipher(name, key, iv, plain, m.pad, true);
        in = encrypt ? plain : cipher;
        want = encrypt ? cipher : plain;
    }
};

// Two sessions of this program, A and B, take turns on the token in every mode and direction.
void two_sessions() {
    const CK_SESSION_HANDLE sa = user_session(), sb = user_session();
    for (const mode_row& m : modes) {
        for (bool encrypt : {true, false}) {
            const std::string what =
                std::string(m.what) + (encrypt ? " encryption" : " decryption");
            const side a(m, true, encrypt), b(m, false, encrypt);
            stream ka(sa, encrypt, m.type, a.iv, known_key(sa, a.key), what + " of session A");
            stream kb(sb, encrypt, m.type, b.iv, known_key(sb, b.key), what + " of session B");
            ka.update(a.in, 0, 40);
            kb.update(b.in, 0, 40);
            ka.update(a.in, 40, a.in.size());
            kb.update(b.in, 40, b.in.size());
            ka.final();
            kb.final();
            ka.check(a.want);
            kb.check(b.want);
        }
    }

    // A key generated inside the token gives the same ciphertext while another key works.
    CK_OBJECT_HANDLE inside = 0;
    expect_rv(generated_key(sa, inside), CKR_OK, "C_GenerateKey inside the token");
    const bytes iv = pattern(16, 3, 13), plain = pattern(300, 4, 13);
    const mode_row& m = modes[0];
    stream alone(sa, true, m.type, iv, inside, "generated key alone");
    alone.update(plain, 0, plain.size());
    alone.final();
    expect_rv(alone.rv(), CKR_OK, "generated key alone");
    const side b(m, false, true);
    stream ka(sa, true, m.type, iv, inside, "generated key beside another");
    stream kb(sb, true, m.type, b.iv, known_key(sb, b.key), "known key beside a generated one");
    kb.update(b.in, 0, 17);
    ka.update(plain, 0, 100);
    kb.update(b.in, 17, b.in.size());
    ka.update(plain, 100, plain.size());
    kb.final();
    ka.final();
    ka.check(alone.result());
    kb.check(b.want);

    // Two generated keys, one per session, in turns: each gives what it gives alone.
    CK_OBJECT_HANDLE other = 0;
    expect_rv(generated_key(sb, other), CKR_OK, "C_GenerateKey of session B");
    stream other_alone(sb, true, m.type, iv, other, "second generated key alone");
    other_alone.update(plain, 0, plain.size());
    other_alone.final();
    expect(other_alone.rv() == CKR_OK && other_alone.result() != alone.result(),
           "the second generated key is another key");
    stream ga(sa, false, m.type, iv, inside, "generated key decrypting in turns");
    stream gb(sb, false, m.type, iv, other, "second generated key decrypting in turns");
    const bytes& ca = alone.result();
    const bytes& cb = other_alone.result();
    ga.update(ca, 0, 33);
    gb.update(cb, 0, 64);
    ga.update(ca, 33, 200);
    gb.update(cb, 64, cb.size());
    ga.update(ca, 200, ca.size());
    gb.final();
    ga.final();
    ga.check(plain);
    gb.check(plain);
    (*p11)->C_CloseSession(sb);
    (*p11)->C_CloseSession(sa);
}

// ---- two programs

void pass(int fd) {
    const char c = 1;
    if (write(fd, &c, 1) != 1) expect(false, "pipe write");
}

void await(int fd) {
    char c = 0;
    if (read(fd, &c, 1) != 1) expect(false, "pipe read");
}

// Resets the card through a PC/SC connection of its own: the token's working slot is empty
// afterwards, as after a power-off.
void reset_card() {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        expect(false, "SCardEstablishContext");
        return;
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const LONG rv = SCardConnect(context, "PylcorTessivar Token 00 00", SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T1, &card, &protocol);
    expect(rv == SCARD_S_SUCCESS, "SCardConnect for the reset");
    if (rv == SCARD_S_SUCCESS) SCardDisconnect(card, SCARD_RESET_CARD);
    SCardReleaseContext(context);
}

// One of the two programs: A (first) or B. They take turns through the pipes; in the second
// round B resets the card before its own operation, and A goes on after it.
int program(const char* module_path, bool first, int in_fd, int out_fd) {
    set_role(first ? "program A" : "program B");
    module m(module_path);
    p11 = &m;
    expect_rv(m->C_Initialize(nullptr), CKR_OK, "C_Initialize");
    const CK_SESSION_HANDLE h = user_session();
    for (bool with_reset : {false, true}) {
        for (const mode_row& mode : modes) {
            const std::string what = std::string(mode.what) + (with_reset ? " after a reset" : "");
            const side s(mode, first, true);
            stream op(h, true, mode.type, s.iv, known_key(h, s.key), what);
            if (first) {
                op.update(s.in, 0, 40);
                pass(out_fd);
                await(in_fd);
                op.update(s.in, 40, s.in.size());
                pass(out_fd);
                await(in_fd);
                op.final();
            } else {
                await(in_fd);
                if (with_reset) reset_card();
                op.update(s.in, 0, 40);
                pass(out_fd);
                await(in_fd);
                op.update(s.in, 40, s.in.size());
                op.final();
                pass(out_fd);
            }
            // After a reset an operation may fail (and end), but it never gives a result of
            // another key.
            if (with_reset && op.rv() != CKR_OK) {
                std::fprintf(stderr, "token cipher probe (%s): %s ended with rv 0x%lx\n", role,
                             what.c_str(), op.rv());
                continue;
            }
            op.check(s.want);
        }
    }
    m->C_Finalize(nullptr);
    return failures == 0 ? 0 : 1;
}

void two_programs(const char* module_path) {
    int a_to_b[2], b_to_a[2];
    if (pipe(a_to_b) != 0 || pipe(b_to_a) != 0) {
        expect(false, "pipe");
        return;
    }
    const pid_t a = fork();
    if (a == 0) _exit(program(module_path, true, b_to_a[0], a_to_b[1]));
    const pid_t b = fork();
    if (b == 0) _exit(program(module_path, false, a_to_b[0], b_to_a[1]));
    for (int fd : {a_to_b[0], a_to_b[1], b_to_a[0], b_to_a[1]}) close(fd);
    for (pid_t pid : {a, b}) {
        int status = 0;
        waitpid(pid, &status, 0);
        expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a program of the pair failed");
    }
}

// ---- generated session secrets

bytes encrypt_once(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, const bytes& in, CK_RV& rv) {
    const bytes iv = pattern(16, 9, 13);
    CK_MECHANISM m{CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), iv.size()};
    bytes out(in.size() + 16);
    CK_ULONG n = out.size();
    rv = (*p11)->C_EncryptInit(h, &m, key);
    if (rv == CKR_OK)
        rv = (*p11)->C_Encrypt(h, const_cast<uint8_t*>(in.data()), in.size(), out.data(), &n);
    out.resize(rv == CKR_OK ? n : 0);
    return out;
}

bytes decrypt_once(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, const bytes& in, CK_RV& rv) {
    const bytes iv = pattern(16, 9, 13);
    CK_MECHANISM m{CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), iv.size()};
    bytes out(in.size());
    CK_ULONG n = out.size();
    rv = (*p11)->C_DecryptInit(h, &m, key);
    if (rv == CKR_OK)
        rv = (*p11)->C_Decrypt(h, const_cast<uint8_t*>(in.data()), in.size(), out.data(), &n);
    out.resize(rv == CKR_OK ? n : 0);
    return out;
}

void generated_secrets() {
    const CK_SESSION_HANDLE h = user_session();
    const bytes plain = pattern(100, 5, 13);
    CK_RV rv = CKR_OK;
    CK_OBJECT_HANDLE first = 0, second = 0;
    expect_rv(generated_key(h, first), CKR_OK, "first session secret");
    const bytes before = encrypt_once(h, first, plain, rv);
    expect_rv(rv, CKR_OK, "encryption with the first secret");
    expect_rv(generated_key(h, second), CKR_OK, "second session secret");
    const bytes with_second = encrypt_once(h, second, plain, rv);
    expect(rv == CKR_OK && with_second != before, "the second secret is another key");
    expect(encrypt_once(h, first, plain, rv) == before,
           "the first secret encrypts as before the second was generated");
    expect(decrypt_once(h, first, before, rv) == plain,
           "what the first secret encrypted still decrypts");

    // Secrets until the token has no saved key left: CKR_DEVICE_MEMORY, and nothing replaced.
    std::vector<CK_OBJECT_HANDLE> made;
    CK_RV last = CKR_OK;
    for (int i = 0; i < 40 && last == CKR_OK; ++i) {
        CK_OBJECT_HANDLE k = 0;
        last = generated_key(h, k);
        if (last == CKR_OK) made.push_back(k);
    }
    expect_rv(last, CKR_DEVICE_MEMORY, "a session secret on a token with no saved key left");
    expect(!made.empty() && made.size() < 40,
           "the token took " + std::to_string(made.size()) + " secrets before it was full");
    expect(encrypt_once(h, first, plain, rv) == before, "the first secret on a full token");
    expect(decrypt_once(h, first, before, rv) == plain, "decryption on a full token");
    // A destroyed secret gives its number back to the next one.
    if (!made.empty()) {
        const CK_OBJECT_HANDLE gone = made.back();
        const bytes its = encrypt_once(h, gone, plain, rv);
        expect_rv((*p11)->C_DestroyObject(h, gone), CKR_OK, "C_DestroyObject");
        CK_OBJECT_HANDLE again = 0;
        expect_rv(generated_key(h, again), CKR_OK, "a secret after one was destroyed");
        expect(encrypt_once(h, again, plain, rv) != its, "the new secret is a new key");
        expect(encrypt_once(h, first, plain, rv) == before, "the first secret after the reuse");
    }
    (*p11)->C_CloseSession(h);
}

// Copies of a generated secret: a session copy encrypts as its original, also after the
// original was destroyed and another secret was generated; a token copy is refused (the key is
// the token's saved key under the original's number, which a token copy would not own).
void copies_of_generated_secrets() {
    const CK_SESSION_HANDLE h = user_session();
    const bytes plain = pattern(64, 11, 13);
    CK_RV rv = CKR_OK;
    CK_OBJECT_HANDLE original = 0, copy = 0, other = 0;
    expect_rv(generated_key(h, original), CKR_OK, "a secret to copy");
    const bytes before = encrypt_once(h, original, plain, rv);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE as_token[] = {{CKA_TOKEN, &yes, sizeof yes}};
    expect_rv((*p11)->C_CopyObject(h, original, as_token, 1, &copy), CKR_ACTION_PROHIBITED,
              "a token copy of a generated secret");
    expect_rv((*p11)->C_CopyObject(h, original, nullptr, 0, &copy), CKR_OK, "a session copy");
    expect(encrypt_once(h, copy, plain, rv) == before, "the copy encrypts as its original");
    expect_rv((*p11)->C_DestroyObject(h, original), CKR_OK, "destroying the original");
    expect_rv(generated_key(h, other), CKR_OK, "a secret after the original was destroyed");
    expect(encrypt_once(h, other, plain, rv) != before, "the new secret is another key");
    expect(encrypt_once(h, copy, plain, rv) == before,
           "the copy encrypts as before once another secret was generated");
    (*p11)->C_CloseSession(h);
}

// Initialises the token in a program of its own, so that the pair starts with a clean module.
void initialise_token(const char* module_path) {
    const pid_t pid = fork();
    if (pid == 0) {
        set_role("setup");
        module m(module_path);
        p11 = &m;
        std::string label = "token cipher probe";
        label.resize(32, ' ');
        CK_SESSION_HANDLE h = 0;
        expect_rv(m->C_Initialize(nullptr), CKR_OK, "C_Initialize");
        expect_rv(m->C_InitToken(0, utf8(so_pin), so_pin.size(), utf8(label)), CKR_OK,
                  "C_InitToken");
        expect_rv(m->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  CKR_OK, "C_OpenSession");
        expect_rv(m->C_Login(h, CKU_SO, utf8(so_pin), so_pin.size()), CKR_OK, "SO login");
        expect_rv(m->C_InitPIN(h, utf8(user_pin), user_pin.size()), CKR_OK, "C_InitPIN");
        m->C_Finalize(nullptr);
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "token setup failed");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: token_cipher_probe MODULE\n");
        return 2;
    }
    set_role("main");
    initialise_token(argv[1]);
    if (failures != 0) return 1;
    two_programs(argv[1]);

    module m(argv[1]);
    p11 = &m;
    expect_rv(m->C_Initialize(nullptr), CKR_OK, "C_Initialize");
    two_sessions();
    generated_secrets();
    copies_of_generated_secrets();
    m->C_Finalize(nullptr);
    if (failures == 0) std::printf("token cipher probe: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
