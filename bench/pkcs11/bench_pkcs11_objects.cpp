// Searching a full token: 8 containers (an EC key pair and a certificate each), 64 data objects
// and 16 secret keys. The module on the first virtual token and SoftHSM2 holding the same
// objects are measured side by side: the first search after login (everything read from the
// token) and a repeated search. Run under tools/vtoken (bench/run).
#include "bench/pkcs11/module_path.h"
#include "bench/pkcs11/pcsc_counter.h"
#include "tests/pkcs11/p11_client.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;

const std::string so_pin = "bench-so-pin";
const std::string user_pin = "bench-user-1";
constexpr CK_ULONG containers = 8, data_objects = 64, secret_keys = 16;
constexpr CK_ULONG all_objects = containers * 3 + data_objects + secret_keys;

using bytes = std::vector<uint8_t>;

// An EC P-256 key with a self-signed certificate, in the forms PKCS#11 templates take.
struct ec_material {
    bytes params{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    bytes scalar;  // 32 bytes
    bytes point;   // DER OCTET STRING of the uncompressed point
    bytes cert, subject;
};

ec_material make_material() {
    ec_material m;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    m.scalar.resize(32);
    BN_bn2binpad(d, m.scalar.data(), 32);
    BN_free(d);
    uint8_t raw[65];
    size_t raw_len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, raw, sizeof raw, &raw_len);
    m.point = {0x04, static_cast<uint8_t>(raw_len)};
    m.point.insert(m.point.end(), raw, raw + raw_len);

    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    m.cert.assign(der, der + len);
    OPENSSL_free(der);
    der = nullptr;
    const int subject_len = i2d_X509_NAME(name, &der);
    m.subject.assign(der, der + subject_len);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return m;
}

// A template that owns its values.
class tmpl {
public:
    tmpl& add(CK_ATTRIBUTE_TYPE type, bytes value) {
        values_.push_back({type, std::move(value)});
        return *this;
    }
    tmpl& number(CK_ATTRIBUTE_TYPE type, CK_ULONG n) {
        bytes v(sizeof n);
        std::memcpy(v.data(), &n, sizeof n);
        return add(type, v);
    }
    tmpl& flag(CK_ATTRIBUTE_TYPE type, bool on) { return add(type, {uint8_t(on ? 1 : 0)}); }
    tmpl& text(CK_ATTRIBUTE_TYPE type, const std::string& s) {
        return add(type, bytes(s.begin(), s.end()));
    }
    CK_RV create(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE h) {
        std::vector<CK_ATTRIBUTE> entries;
        for (auto& [type, value] : values_)
            entries.push_back({type, value.data(), static_cast<CK_ULONG>(value.size())});
        CK_OBJECT_HANDLE object = 0;
        return f.C_CreateObject(h, entries.data(), entries.size(), &object);
    }

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>> values_;
};

// The same objects on any token: key pairs imported, certificates, data objects (half of them
// private), AES keys.
CK_RV populate(CK_FUNCTION_LIST& f, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE h = 0;
    std::string pin = user_pin;
    CK_RV rv = f.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    if (rv == CKR_OK) rv = f.C_Login(h, CKU_USER, utf8(pin), pin.size());
    for (CK_ULONG i = 0; rv == CKR_OK && i < containers; ++i) {
        const ec_material m = make_material();
        const bytes id{0xC0, static_cast<uint8_t>(i)};
        rv = tmpl()
                 .number(CKA_CLASS, CKO_PRIVATE_KEY).number(CKA_KEY_TYPE, CKK_EC)
                 .flag(CKA_TOKEN, true).flag(CKA_PRIVATE, true).flag(CKA_SIGN, true)
                 .text(CKA_LABEL, "key " + std::to_string(i)).add(CKA_ID, id)
                 .add(CKA_EC_PARAMS, m.params).add(CKA_VALUE, m.scalar)
                 .create(f, h);
        if (rv == CKR_OK)
            rv = tmpl()
                     .number(CKA_CLASS, CKO_PUBLIC_KEY).number(CKA_KEY_TYPE, CKK_EC)
                     .flag(CKA_TOKEN, true).flag(CKA_VERIFY, true)
                     .text(CKA_LABEL, "key " + std::to_string(i)).add(CKA_ID, id)
                     .add(CKA_EC_PARAMS, m.params).add(CKA_EC_POINT, m.point)
                     .create(f, h);
        if (rv == CKR_OK)
            rv = tmpl()
                     .number(CKA_CLASS, CKO_CERTIFICATE).number(CKA_CERTIFICATE_TYPE, CKC_X_509)
                     .flag(CKA_TOKEN, true).text(CKA_LABEL, "cert " + std::to_string(i))
                     .add(CKA_ID, id).add(CKA_SUBJECT, m.subject).add(CKA_VALUE, m.cert)
                     .create(f, h);
    }
    for (CK_ULONG i = 0; rv == CKR_OK && i < data_objects; ++i)
        rv = tmpl()
                 .number(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).flag(CKA_PRIVATE, i % 2 == 1)
                 .text(CKA_LABEL, "data " + std::to_string(i)).text(CKA_APPLICATION, "bench")
                 .add(CKA_VALUE, bytes(100 + i, static_cast<uint8_t>(i)))
                 .create(f, h);
    for (CK_ULONG i = 0; rv == CKR_OK && i < secret_keys; ++i)
        rv = tmpl()
                 .number(CKA_CLASS, CKO_SECRET_KEY).number(CKA_KEY_TYPE, CKK_AES)
                 .flag(CKA_TOKEN, true).flag(CKA_ENCRYPT, true)
                 .text(CKA_LABEL, "aes " + std::to_string(i)).add(CKA_ID, {uint8_t(i)})
                 .add(CKA_VALUE, bytes(16, static_cast<uint8_t>(i)))
                 .create(f, h);
    f.C_CloseSession(h);
    return rv;
}

struct token_under_test {
    std::unique_ptr<module> lib;
    CK_SLOT_ID slot = 0;
    std::string failure;
};

// Our module on the first virtual token, initialised and filled once.
token_under_test& ours() {
    static token_under_test made = [] {
        token_under_test t;
        t.lib = std::make_unique<module>(halvesta::bench::module_path());
        CK_FUNCTION_LIST& f = **t.lib;
        std::vector<CK_SLOT_ID> slots;
        if (f.C_Initialize(nullptr) != CKR_OK || (slots = t.lib->slots()).empty()) {
            t.failure = "no token: run under tools/vtoken";
            return t;
        }
        t.slot = slots[0];
        std::string so = so_pin, pin = user_pin, label(32, ' ');
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = f.C_InitToken(t.slot, utf8(so), so.size(), utf8(label));
        if (rv == CKR_OK)
            rv = f.C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        if (rv == CKR_OK) rv = f.C_Login(h, CKU_SO, utf8(so), so.size());
        if (rv == CKR_OK) rv = f.C_InitPIN(h, utf8(pin), pin.size());
        f.C_CloseSession(h);
        if (rv == CKR_OK) rv = populate(f, t.slot);
        if (rv != CKR_OK) t.failure = "filling the token: rv 0x" + module::hex(rv);
        return t;
    }();
    return made;
}

// SoftHSM2 with a token of its own in a temporary directory, filled the same way.
token_under_test& softhsm() {
    static token_under_test made = [] {
        token_under_test t;
        namespace fs = std::filesystem;
        const fs::path dir = fs::temp_directory_path() / ("bench-softhsm-" + std::to_string(getpid()));
        fs::create_directories(dir / "tokens");
        std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                             << "\nobjectstore.backend = file\n";
        setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
        const std::string init = "softhsm2-util --init-token --free --label bench --so-pin " +
                                 so_pin + " --pin " + user_pin + " >/dev/null";
        if (std::system(init.c_str()) != 0) {
            t.failure = "softhsm2-util failed";
            return t;
        }
        t.lib = std::make_unique<module>("/usr/lib/softhsm/libsofthsm2.so");
        CK_FUNCTION_LIST& f = **t.lib;
        if (f.C_Initialize(nullptr) != CKR_OK) {
            t.failure = "SoftHSM2 C_Initialize failed";
            return t;
        }
        t.slot = t.lib->slots().at(0);
        if (CK_RV rv = populate(f, t.slot); rv != CKR_OK)
            t.failure = "filling SoftHSM2: rv 0x" + module::hex(rv);
        return t;
    }();
    return made;
}

// Every object the session sees; the count must be all of them.
CK_ULONG find_all(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE h) {
    CK_OBJECT_HANDLE found[256];
    CK_ULONG count = 0;
    if (f.C_FindObjectsInit(h, nullptr, 0) != CKR_OK) return 0;
    f.C_FindObjects(h, found, 256, &count);
    f.C_FindObjectsFinal(h);
    return count;
}

void report_counts(benchmark::State& state) {
    const halvesta::bench::pcsc_counts c = halvesta::bench::counted();
    state.counters["apdus"] =
        benchmark::Counter(static_cast<double>(c.apdus), benchmark::Counter::kAvgIterations);
}

// Timed: the first search of a new login, which reads every stored object from the token
// (log out drops the private objects and makes every kind be read again).
void first_search(benchmark::State& state, token_under_test& t) {
    if (!t.failure.empty()) {
        state.SkipWithError(t.failure.c_str());
        return;
    }
    CK_FUNCTION_LIST& f = **t.lib;
    std::string pin = user_pin;
    halvesta::bench::reset_counted();
    for (auto _ : state) {
        CK_SESSION_HANDLE h = 0;
        f.C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        f.C_Login(h, CKU_USER, utf8(pin), pin.size());
        CK_ULONG n = 0;
        std::chrono::steady_clock::time_point start, end;
        {
            const halvesta::bench::count_pcsc counting;
            start = std::chrono::steady_clock::now();
            n = find_all(f, h);
            end = std::chrono::steady_clock::now();
        }
        f.C_Logout(h);
        f.C_CloseSession(h);
        if (n != all_objects) {
            state.SkipWithError(("found " + std::to_string(n) + " objects").c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    report_counts(state);
}

// Timed: a search in a logged-in session, every object listed already.
void repeated_search(benchmark::State& state, token_under_test& t) {
    if (!t.failure.empty()) {
        state.SkipWithError(t.failure.c_str());
        return;
    }
    CK_FUNCTION_LIST& f = **t.lib;
    std::string pin = user_pin;
    CK_SESSION_HANDLE h = 0;
    f.C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    f.C_Login(h, CKU_USER, utf8(pin), pin.size());
    find_all(f, h);
    halvesta::bench::reset_counted();
    {
        const halvesta::bench::count_pcsc counting;
        for (auto _ : state) {
            if (find_all(f, h) != all_objects) {
                state.SkipWithError("not every object found");
                break;
            }
        }
    }
    report_counts(state);
    f.C_Logout(h);
    f.C_CloseSession(h);
}

void BM_FirstSearchAfterLogin_Halvesta(benchmark::State& s) { first_search(s, ours()); }
void BM_FirstSearchAfterLogin_SoftHSM2(benchmark::State& s) { first_search(s, softhsm()); }
void BM_RepeatedSearch_Halvesta(benchmark::State& s) { repeated_search(s, ours()); }
void BM_RepeatedSearch_SoftHSM2(benchmark::State& s) { repeated_search(s, softhsm()); }

BENCHMARK(BM_FirstSearchAfterLogin_Halvesta)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSearchAfterLogin_SoftHSM2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedSearch_Halvesta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepeatedSearch_SoftHSM2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
