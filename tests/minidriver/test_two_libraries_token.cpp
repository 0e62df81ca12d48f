// One token, two libraries: a key pair and certificate enrolled through the minidriver are found
// and used by the PKCS #11 module, and key pairs the PKCS #11 module generates are described and
// used by the minidriver. Both libraries are loaded the way their hosts load them, through pcscd;
// every signature is checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "tests/minidriver/md_openssl.h"
#include "tests/minidriver/md_token.h"
#include "tests/pkcs11/p11_client.h"

namespace halvesta::minidriver::test {
namespace {

namespace p11 = halvesta::pkcs11::client;

constexpr ALG_ID calg_sha_256 = 0x800C;

// A certificate for `subject_key`, issued by a throwaway software key.
std::vector<uint8_t> certificate_for(EVP_PKEY* subject_key) {
    const pkey issuer = rsa_key(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x2f01);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("enrolled by md"), -1, -1, 0);
    X509_NAME* issuer_name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer_name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test issuer"), -1, -1, 0);
    X509_set_issuer_name(x, issuer_name);
    X509_NAME_free(issuer_name);
    X509_set_pubkey(x, subject_key);
    std::vector<uint8_t> der;
    if (X509_sign(x, issuer.get(), EVP_sha256()) > 0) {
        unsigned char* out = nullptr;
        const int n = i2d_X509(x, &out);
        if (n > 0) der.assign(out, out + n);
        OPENSSL_free(out);
    }
    X509_free(x);
    return der;
}

bool attribute(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
               std::vector<uint8_t>& value) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f.C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return false;
    value.resize(a.ulValueLen);
    a.pValue = value.data();
    return f.C_GetAttributeValue(s, o, &a, 1) == CKR_OK;
}

// The module loaded as an application loads it, with a logged-in read-write session.
class pkcs11_side {
public:
    pkcs11_side() : m_(HALVESTA_PKCS11_PATH) {
        p11::module::check(m_->C_Initialize(nullptr), "C_Initialize");
        const auto slots = m_.slots();
        if (slots.empty()) throw std::runtime_error("no token for the PKCS #11 module");
        p11::module::check(m_->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &session_),
                           "C_OpenSession");
        std::string pin = user_pin;
        p11::module::check(m_->C_Login(session_, CKU_USER, p11::utf8(pin), pin.size()), "C_Login");
    }
    ~pkcs11_side() { m_->C_Finalize(nullptr); }

    CK_FUNCTION_LIST& f() { return *m_; }
    CK_SESSION_HANDLE session() const { return session_; }

    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> tmpl) {
        std::vector<CK_OBJECT_HANDLE> out(16);
        CK_ULONG n = 0;
        EXPECT_EQ(m_->C_FindObjectsInit(session_, tmpl.data(), tmpl.size()), CKR_OK);
        EXPECT_EQ(m_->C_FindObjects(session_, out.data(), out.size(), &n), CKR_OK);
        EXPECT_EQ(m_->C_FindObjectsFinal(session_), CKR_OK);
        out.resize(n);
        return out;
    }
    std::vector<uint8_t> sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
                              std::vector<uint8_t> data) {
        CK_MECHANISM mech{type, nullptr, 0};
        std::vector<uint8_t> sig(512);
        CK_ULONG n = sig.size();
        if (m_->C_SignInit(session_, &mech, key) != CKR_OK ||
            m_->C_Sign(session_, data.data(), data.size(), sig.data(), &n) != CKR_OK)
            return {};
        sig.resize(n);
        return sig;
    }

private:
    p11::module m_;
    CK_SESSION_HANDLE session_ = 0;
};

class two_libraries : public md_token {
protected:
    // CardSignData over a SHA-256 hash; the signature as OpenSSL takes it (RSA big-endian, EC
    // r || s as the token gives it).
    std::vector<uint8_t> md_sign(BYTE index, std::vector<uint8_t> hash, bool ec) {
        CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = index;
        info.dwKeySpec = at_signature;
        info.aiHashAlg = calg_sha_256;
        info.pbData = hash.data();
        info.cbData = static_cast<DWORD>(hash.size());
        std::vector<uint8_t> sig;
        if (fn<PFN_CARD_SIGN_DATA>("CardSignData")(card(), &info) != 0) return sig;
        sig.assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
        mdhost::md_host::free(info.pbSignedData);
        if (!ec) std::reverse(sig.begin(), sig.end());
        return sig;
    }
    // The container of the minidriver whose public-key blob holds `modulus` (RSA) or `point`
    // (EC, x || y); -1 when none.
    int container_holding(const std::vector<uint8_t>& big_endian, bool ec) {
        for (BYTE i = 0; i < 8; ++i) {
            std::vector<uint8_t> blob;
            bool signature = false;
            if (container_blob(i, blob, signature) != 0) continue;
            if (ec && blob.size() == 72 && std::memcmp(blob.data(), "ECK1", 4) == 0 &&
                std::equal(big_endian.begin(), big_endian.end(), blob.begin() + 8))
                return i;
            if (!ec && blob.size() == 20 + big_endian.size() &&
                std::equal(big_endian.rbegin(), big_endian.rend(), blob.begin() + 20))
                return i;
        }
        return -1;
    }
};

TEST_F(two_libraries, key_and_certificate_enrolled_by_the_minidriver_sign_through_pkcs11) {
    ASSERT_TRUE(login_user());
    ASSERT_EQ(fn<PFN_CARD_CREATE_CONTAINER>("CardCreateContainer")(
                  card(), 2, card_create_container_key_gen, at_signature, 2048, nullptr),
              0u);
    std::vector<uint8_t> blob;
    bool signature = false;
    ASSERT_EQ(container_blob(2, blob, signature), 0u);
    const pkey md_key = key_of_public_blob(blob);
    ASSERT_TRUE(md_key);
    const std::vector<uint8_t> der = certificate_for(md_key.get());
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(create_file("mscp", "ksc02", static_cast<DWORD>(der.size()), 1), 0u);
    ASSERT_EQ(write_file("mscp", "ksc02", der), 0u);

    pkcs11_side p;
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    const auto certs = p.find({{CKA_CLASS, &cert_class, sizeof cert_class}});
    ASSERT_EQ(certs.size(), 1u);
    std::vector<uint8_t> value, id, label;
    ASSERT_TRUE(attribute(p.f(), p.session(), certs[0], CKA_VALUE, value));
    EXPECT_EQ(value, der) << "the certificate file's bytes";
    ASSERT_TRUE(attribute(p.f(), p.session(), certs[0], CKA_ID, id));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(attribute(p.f(), p.session(), certs[0], CKA_LABEL, label));
    EXPECT_EQ(std::string(label.begin(), label.end()), "enrolled by md");

    // The private and public key share the certificate's CKA_ID.
    CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY, pub_class = CKO_PUBLIC_KEY;
    const auto priv =
        p.find({{CKA_CLASS, &priv_class, sizeof priv_class}, {CKA_ID, id.data(), id.size()}});
    const auto pub =
        p.find({{CKA_CLASS, &pub_class, sizeof pub_class}, {CKA_ID, id.data(), id.size()}});
    ASSERT_EQ(priv.size(), 1u);
    ASSERT_EQ(pub.size(), 1u);
    std::vector<uint8_t> modulus;
    ASSERT_TRUE(attribute(p.f(), p.session(), pub[0], CKA_MODULUS, modulus));
    EXPECT_TRUE(std::equal(modulus.rbegin(), modulus.rend(), blob.begin() + 20));

    const std::vector<uint8_t> message(333, 0x5a);
    const auto sig = p.sign(CKM_SHA256_RSA_PKCS, priv[0], message);
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(verify(md_key.get(), "SHA256", digest("SHA256", message), sig));
}

TEST_F(two_libraries, key_pairs_generated_through_pkcs11_sign_through_the_minidriver) {
    std::vector<uint8_t> modulus, point;
    {
        pkcs11_side p;
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 2048;
        uint8_t rsa_id[] = {0x52, 0x53}, ec_id[] = {0x45, 0x43};
        CK_MECHANISM rsa_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE rsa_pub[] = {{CKA_TOKEN, &yes, 1},
                                  {CKA_MODULUS_BITS, &bits, sizeof bits},
                                  {CKA_ID, rsa_id, sizeof rsa_id}};
        CK_ATTRIBUTE rsa_priv[] = {
            {CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, rsa_id, sizeof rsa_id}};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(
            p.f().C_GenerateKeyPair(p.session(), &rsa_gen, rsa_pub, 3, rsa_priv, 3, &pub, &priv),
            CKR_OK);
        ASSERT_TRUE(attribute(p.f(), p.session(), pub, CKA_MODULUS, modulus));

        uint8_t p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
        CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE ec_pub[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_EC_PARAMS, p256, sizeof p256},
                                 {CKA_ID, ec_id, sizeof ec_id}};
        CK_ATTRIBUTE ec_priv[] = {
            {CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, ec_id, sizeof ec_id}};
        ASSERT_EQ(p.f().C_GenerateKeyPair(p.session(), &ec_gen, ec_pub, 3, ec_priv, 3, &pub, &priv),
                  CKR_OK);
        std::vector<uint8_t> der_point;
        ASSERT_TRUE(attribute(p.f(), p.session(), pub, CKA_EC_POINT, der_point));
        ASSERT_EQ(der_point.size(), 67u) << "OCTET STRING of an uncompressed P-256 point";
        point.assign(der_point.begin() + 3, der_point.end());  // x || y
    }

    // The minidriver finds both containers and signs with their keys.
    ASSERT_TRUE(login_user());
    const int rsa_index = container_holding(modulus, false);
    ASSERT_GE(rsa_index, 0) << "no minidriver container holds the RSA key";
    std::vector<uint8_t> blob;
    bool signature = false;
    ASSERT_EQ(container_blob(static_cast<BYTE>(rsa_index), blob, signature), 0u);
    const pkey rsa = key_of_public_blob(blob);
    const auto hash = digest("SHA256", modulus);
    const auto rsa_sig = md_sign(static_cast<BYTE>(rsa_index), hash, false);
    ASSERT_EQ(rsa_sig.size(), 256u);
    EXPECT_TRUE(verify(rsa.get(), "SHA256", hash, rsa_sig));

    const int ec_index = container_holding(point, true);
    ASSERT_GE(ec_index, 0) << "no minidriver container holds the EC key";
    ASSERT_EQ(container_blob(static_cast<BYTE>(ec_index), blob, signature), 0u);
    const pkey ec = ec_key_of_blob(blob);
    const auto ec_sig = md_sign(static_cast<BYTE>(ec_index), hash, true);
    ASSERT_EQ(ec_sig.size(), 64u);
    EXPECT_TRUE(verify_ecdsa(ec.get(), hash, ec_sig));
}

}  // namespace
}  // namespace halvesta::minidriver::test
