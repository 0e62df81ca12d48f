// Searching a full token: 8 containers (an EC key pair and a certificate each), 64 data objects
// and 16 secret keys. The module on the first virtual token and SoftHSM2 holding the same
// objects are measured side by side: the first search after login (everything read from the
// token) and a repeated search. Run under tools/vtoken (bench/run).
#include "bench/pkcs11/bench_tokens.h"
#include "bench/pkcs11/pcsc_counter.h"
#include "tests/pkcs11/p11_client.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;

using halvesta::bench::user_pin;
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

// A token filled once with the objects above.
void fill(halvesta::bench::token& t) {
    if (!t.failure.empty()) return;
    if (CK_RV rv = populate(t.f(), t.slot); rv != CKR_OK)
        t.failure = "filling " + t.name + ": rv 0x" + module::hex(rv);
}

// Our module on the first virtual token.
halvesta::bench::token& ours() {
    static halvesta::bench::token made = [] {
        halvesta::bench::token t;
        halvesta::bench::open_ours(t);
        fill(t);
        return t;
    }();
    return made;
}

// SoftHSM2 with a token of its own in a temporary directory.
halvesta::bench::token& softhsm() {
    static halvesta::bench::token made = [] {
        halvesta::bench::token t;
        halvesta::bench::open_softhsm(t, "");
        fill(t);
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

// Timed: the first search of a new login, which reads every stored object from the token
// (log out drops the private objects and makes every kind be read again).
void first_search(benchmark::State& state, halvesta::bench::token& t) {
    if (halvesta::bench::skipped(state, t)) return;
    CK_FUNCTION_LIST& f = t.f();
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
    halvesta::bench::report_apdus(state);
}

// Timed: a search in a logged-in session, every object listed already.
void repeated_search(benchmark::State& state, halvesta::bench::token& t) {
    if (halvesta::bench::skipped(state, t)) return;
    CK_FUNCTION_LIST& f = t.f();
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
    halvesta::bench::report_apdus(state);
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
