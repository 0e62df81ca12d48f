// One token, two libraries: a key pair and certificate enrolled through the minidriver are found
// and used by the PKCS #11 module, and key pairs the PKCS #11 module generates are described and
// used by the minidriver. Both libraries are loaded the way their hosts load them, through pcscd;
// every signature is checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "cardfs/containers.h"
#include "cardfs/file_io.h"
#include "tests/minidriver/md_openssl.h"
#include "tests/minidriver/md_token.h"
#include "tests/pkcs11/p11_client.h"

namespace halvesta::minidriver::test {
namespace {

namespace p11 = halvesta::pkcs11::client;

constexpr ALG_ID calg_sha_256 = 0x800C;

// A certificate for `subject_key`, issued by a throwaway software key.
std::vector<uint8_t> certificate_for(EVP_PKEY* subject_key) {
    // Each call makes a new 2048-bit issuer key that is dropped once the certificate is signed, so
    // only the subject key links the certificate to the token.
    const pkey issuer = rsa_key(2048);
    return halvesta::test::make_certificate(subject_key, "enrolled by md", issuer.get(),
                                            "test issuer", 0x2f01, 30);
}

// Reads one attribute in two calls: the first, with a null pValue, leaves the needed length in
// ulValueLen, and the second fills a buffer of exactly that size. Returns false if either call
// fails; after a failed second call `value` is already resized.
bool attribute(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
               std::vector<uint8_t>& value) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f.C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return false;
    // The second call works only because the buffer is sized to the ulValueLen left by the first,
    // which is also the length the module checks against.
    value.resize(a.ulValueLen);
    a.pValue = value.data();
    return f.C_GetAttributeValue(s, o, &a, 1) == CKR_OK;
}

// The module loaded as an application loads it, with a logged-in read-write session.
class pkcs11_side {
public:
    // The steps run in this order: initialize the module, take the first slot, open a serial
    // read-write session, then log in as the user. An empty slot list throws before any session is
    // opened.
    pkcs11_side() : m_(HALVESTA_PKCS11_PATH) {
        p11::module::check(m_->C_Initialize(nullptr), "C_Initialize");
        const auto slots = m_.slots();
        if (slots.empty()) throw std::runtime_error("no token for the PKCS #11 module");
        p11::module::check(m_->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &session_),
                           "C_OpenSession");
        // The PIN goes into a local string so p11::utf8 has a buffer to point at; the string's
        // size is passed as the PIN length.
        std::string pin = user_pin;
        p11::module::check(m_->C_Login(session_, CKU_USER, p11::utf8(pin), pin.size()), "C_Login");
    }
    // Finalizing ends the session and its login, so each pkcs11_side scope is one complete
    // application session. The tests close that scope before they use the minidriver again.
    ~pkcs11_side() { m_->C_Finalize(nullptr); }

    CK_FUNCTION_LIST& f() { return *m_; }
    CK_SESSION_HANDLE session() const { return session_; }

    // Runs one whole find operation and returns at most 16 handles, so any further matches are cut
    // off. Failures are non-fatal expectations: a failed search returns an empty or short list,
    // and the caller's size assertion then stops the test.
    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> tmpl) {
        std::vector<CK_OBJECT_HANDLE> out(16);
        CK_ULONG n = 0;
        EXPECT_EQ(m_->C_FindObjectsInit(session_, tmpl.data(), tmpl.size()), CKR_OK);
        EXPECT_EQ(m_->C_FindObjects(session_, out.data(), out.size(), &n), CKR_OK);
        EXPECT_EQ(m_->C_FindObjectsFinal(session_), CKR_OK);
        out.resize(n);
        return out;
    }
    // Single-part signing with a mechanism that takes no parameter. The 512-byte buffer holds RSA
    // signatures up to 4096 bits. If either call fails the result is empty, which the callers'
    // size assertions catch.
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
    // The loaded module; `->` reaches its function list.
    p11::module m_;
    // Set by C_OpenSession in the constructor and used by every later call.
    CK_SESSION_HANDLE session_ = 0;
};

// Adds helpers that turn the minidriver's signature and key-blob layouts into the forms OpenSSL
// and PKCS #11 use.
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
        // A nonzero result returns an empty signature. On success the minidriver allocates the
        // signature buffer, so it is copied out and then freed through md_host::free.
        if (fn<PFN_CARD_SIGN_DATA>("CardSignData")(card(), &info) != 0) return sig;
        sig.assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
        mdhost::md_host::free(info.pbSignedData);
        // CardSignData returns RSA signatures least-significant byte first, so they are reversed
        // into OpenSSL's big-endian order. EC r || s is used as it comes.
        if (!ec) std::reverse(sig.begin(), sig.end());
        return sig;
    }
    // The container of the minidriver whose public-key blob holds `modulus` (RSA) or `point`
    // (EC, x || y); -1 when none.
    int container_holding(const std::vector<uint8_t>& big_endian, bool ec) {
        // Tries container indexes 0 to 7 and skips any whose blob cannot be read.
        for (BYTE i = 0; i < 8; ++i) {
            std::vector<uint8_t> blob;
            bool signature = false;
            if (container_blob(i, blob, signature) != 0) continue;
            // An EC blob is accepted only if it is 72 bytes long and starts with "ECK1". The
            // coordinates begin at offset 8: 8 + 32-byte x + 32-byte y = 72.
            if (ec && blob.size() == 72 && std::memcmp(blob.data(), "ECK1", 4) == 0 &&
                std::equal(big_endian.begin(), big_endian.end(), blob.begin() + 8))
                return i;
            // An RSA blob is a 20-byte header followed by the modulus least-significant byte
            // first, so the big-endian modulus is compared in reverse. A 2048-bit key gives 20 +
            // 256 = 276 bytes.
            if (!ec && blob.size() == 20 + big_endian.size() &&
                std::equal(big_endian.rbegin(), big_endian.rend(), blob.begin() + 20))
                return i;
        }
        return -1;
    }
};

TEST_F(two_libraries, key_and_certificate_enrolled_by_the_minidriver_sign_through_pkcs11) {
    ASSERT_TRUE(login_user());
    // Container 2 gets a 2048-bit signature key generated on the card.
    ASSERT_EQ(fn<PFN_CARD_CREATE_CONTAINER>("CardCreateContainer")(
                  card(), 2, card_create_container_key_gen, at_signature, 2048, nullptr),
              0u);
    std::vector<uint8_t> blob;
    bool signature = false;
    ASSERT_EQ(container_blob(2, blob, signature), 0u);
    // The public key is rebuilt from the minidriver blob so OpenSSL can issue a certificate for it
    // and later verify the PKCS #11 signature with it.
    const pkey md_key = key_of_public_blob(blob);
    ASSERT_TRUE(md_key);
    const std::vector<uint8_t> der = certificate_for(md_key.get());
    ASSERT_FALSE(der.empty());
    // The certificate is written as a plain card file. The module therefore has to find it in the
    // card's files on its own.
    ASSERT_EQ(create_file("mscp", "ksc02", static_cast<DWORD>(der.size()), 1), 0u);
    ASSERT_EQ(write_file("mscp", "ksc02", der), 0u);

    pkcs11_side p;
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    const auto certs = p.find({{CKA_CLASS, &cert_class, sizeof cert_class}});
    // Exactly one certificate object must be present, so the token must hold no other certificate.
    ASSERT_EQ(certs.size(), 1u);
    std::vector<uint8_t> value, id, label;
    ASSERT_TRUE(attribute(p.f(), p.session(), certs[0], CKA_VALUE, value));
    EXPECT_EQ(value, der) << "the certificate file's bytes";
    ASSERT_TRUE(attribute(p.f(), p.session(), certs[0], CKA_ID, id));
    ASSERT_FALSE(id.empty());
    // The minidriver named the container (a random GUID); without a stored label the module
    // labels the certificate with that name and its terminating zero.
    ASSERT_TRUE(attribute(p.f(), p.session(), certs[0], CKA_LABEL, label));
    // Map record 2 is read straight through cardfs to get the container name the minidriver
    // stored.
    cardfs::container_map_record map;
    ASSERT_EQ(cardfs::select_key_dir(device()), 0u);
    ASSERT_EQ(cardfs::read_map_record(device(), 2, map), 0u);
    std::string name;
    // Each UTF-16 unit is narrowed to a char. This is enough for a GUID's ASCII characters.
    for (const char16_t unit : map.name_units()) name.push_back(static_cast<char>(unit));
    // 38 characters is a braced GUID: 32 hex digits, 4 hyphens and 2 braces.
    EXPECT_EQ(name.size(), 38u);
    EXPECT_EQ(std::string(label.begin(), label.end()), name + '\0');

    // The private and public key share the certificate's CKA_ID.
    CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY, pub_class = CKO_PUBLIC_KEY;
    // Both keys are looked up by the certificate's CKA_ID. Exactly one of each proves the module
    // links all three objects.
    const auto priv =
        p.find({{CKA_CLASS, &priv_class, sizeof priv_class}, {CKA_ID, id.data(), id.size()}});
    const auto pub =
        p.find({{CKA_CLASS, &pub_class, sizeof pub_class}, {CKA_ID, id.data(), id.size()}});
    ASSERT_EQ(priv.size(), 1u);
    ASSERT_EQ(pub.size(), 1u);
    std::vector<uint8_t> modulus;
    ASSERT_TRUE(attribute(p.f(), p.session(), pub[0], CKA_MODULUS, modulus));
    // CKA_MODULUS is big-endian, so it is compared in reverse against the little-endian modulus at
    // offset 20 of the blob.
    EXPECT_TRUE(std::equal(modulus.rbegin(), modulus.rend(), blob.begin() + 20));

    // CKM_SHA256_RSA_PKCS hashes the data inside the module, so the message can be any length;
    // here it is 333 bytes.
    const std::vector<uint8_t> message(333, 0x5a);
    const auto sig = p.sign(CKM_SHA256_RSA_PKCS, priv[0], message);
    // A 2048-bit key gives a 256-byte signature.
    ASSERT_EQ(sig.size(), 256u);
    // The signature is checked with the key read through the minidriver, which shows the module
    // signed with container 2's private key.
    EXPECT_TRUE(verify(md_key.get(), "SHA256", digest("SHA256", message), sig));
}

TEST_F(two_libraries, key_pairs_generated_through_pkcs11_sign_through_the_minidriver) {
    // Declared outside the block so the values survive the PKCS #11 session, which is finalized at
    // the closing brace before the minidriver logs in.
    std::vector<uint8_t> modulus, point;
    {
        pkcs11_side p;
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 2048;
        // Distinct two-byte IDs keep the RSA pair and the EC pair apart.
        uint8_t rsa_id[] = {0x52, 0x53}, ec_id[] = {0x45, 0x43};
        CK_MECHANISM rsa_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE rsa_pub[] = {{CKA_TOKEN, &yes, 1},
                                  {CKA_MODULUS_BITS, &bits, sizeof bits},
                                  {CKA_ID, rsa_id, sizeof rsa_id}};
        CK_ATTRIBUTE rsa_priv[] = {
            {CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, rsa_id, sizeof rsa_id}};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        // The counts of 3 match the lengths of the template arrays.
        ASSERT_EQ(
            p.f().C_GenerateKeyPair(p.session(), &rsa_gen, rsa_pub, 3, rsa_priv, 3, &pub, &priv),
            CKR_OK);
        ASSERT_TRUE(attribute(p.f(), p.session(), pub, CKA_MODULUS, modulus));

        // CKA_EC_PARAMS takes the curve in DER form. The same bytes are expected back in the last
        // test.
        uint8_t p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
        CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE ec_pub[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_EC_PARAMS, p256, sizeof p256},
                                 {CKA_ID, ec_id, sizeof ec_id}};
        CK_ATTRIBUTE ec_priv[] = {
            {CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, ec_id, sizeof ec_id}};
        // `pub` and `priv` are reused, so from here on they refer to the EC pair.
        ASSERT_EQ(p.f().C_GenerateKeyPair(p.session(), &ec_gen, ec_pub, 3, ec_priv, 3, &pub, &priv),
                  CKR_OK);
        std::vector<uint8_t> der_point;
        ASSERT_TRUE(attribute(p.f(), p.session(), pub, CKA_EC_POINT, der_point));
        // 67 = 2-byte OCTET STRING header + 1 uncompressed-point prefix byte + 32-byte x + 32-byte
        // y. Skipping 3 bytes leaves the 64-byte x || y.
        ASSERT_EQ(der_point.size(), 67u) << "OCTET STRING of an uncompressed P-256 point";
        point.assign(der_point.begin() + 3, der_point.end());  // x || y
    }

    // The minidriver finds both containers and signs with their keys.
    ASSERT_TRUE(login_user());
    // The container is found by its key material, because the test cannot know which index the
    // module chose.
    const int rsa_index = container_holding(modulus, false);
    ASSERT_GE(rsa_index, 0) << "no minidriver container holds the RSA key";
    std::vector<uint8_t> blob;
    bool signature = false;
    ASSERT_EQ(container_blob(static_cast<BYTE>(rsa_index), blob, signature), 0u);
    const pkey rsa = key_of_public_blob(blob);
    // The modulus hash serves as a 32-byte SHA-256 hash to sign, and it is reused for the EC key.
    const auto hash = digest("SHA256", modulus);
    const auto rsa_sig = md_sign(static_cast<BYTE>(rsa_index), hash, false);
    ASSERT_EQ(rsa_sig.size(), 256u);
    EXPECT_TRUE(verify(rsa.get(), "SHA256", hash, rsa_sig));

    // `blob` is reused for the EC container.
    const int ec_index = container_holding(point, true);
    ASSERT_GE(ec_index, 0) << "no minidriver container holds the EC key";
    ASSERT_EQ(container_blob(static_cast<BYTE>(ec_index), blob, signature), 0u);
    const pkey ec = ec_key_of_blob(blob);
    const auto ec_sig = md_sign(static_cast<BYTE>(ec_index), hash, true);
    // 64 bytes is r || s, with 32 bytes each for P-256.
    ASSERT_EQ(ec_sig.size(), 64u);
    EXPECT_TRUE(verify_ecdsa(ec.get(), hash, ec_sig));
}

// A P-256 container made by CardCreateContainer beside other containers: the minidriver
// describes it (CardGetContainerInfo: the EC public key) and signs with it, and the PKCS #11
// module shows its key objects whole and signs with its private key, checked by OpenSSL. Also
// for a record whose key type was never written (as an older minidriver left it).
TEST_F(two_libraries, elliptic_curve_container_made_by_the_minidriver_works_in_both_libraries) {
    // Fixed indexes. Each pass deletes both containers at its end, so the second pass starts from
    // the same state.
    constexpr BYTE ec_index = 4, rsa_index = 5;
    struct row {
        const char* name;
        bool clear_type;  // the record's key type set back to 0 through cardfs
    };
    // The second pass overwrites the key type, so both libraries must still treat the container as
    // EC without that field.
    for (const row r :
         {row{"as the minidriver writes it", false}, row{"key type never written", true}}) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(login_user());
        const auto create = fn<PFN_CARD_CREATE_CONTAINER>("CardCreateContainer");
        // A 1024-bit RSA container is created next to the EC one, so the libraries have to tell
        // the two apart.
        ASSERT_EQ(
            create(card(), rsa_index, card_create_container_key_gen, at_signature, 1024, nullptr),
            0u);
        ASSERT_EQ(
            create(card(), ec_index, card_create_container_key_gen, at_signature, 256, nullptr),
            0u);
        cardfs::container_record record;
        ASSERT_EQ(cardfs::select_key_dir(device()), 0u);
        ASSERT_EQ(cardfs::read_container_record(device(), ec_index, record), 0u);
        // The minidriver records the EC key type for both halves of the key.
        EXPECT_EQ(record.signature.public_key.key_type, cardfs::key_type_ec);
        EXPECT_EQ(record.signature.private_key.key_type, cardfs::key_type_ec);
        // Both key types become key_type_rsa and the record is written back through cardfs,
        // bypassing the minidriver.
        if (r.clear_type) {
            record.signature.public_key.key_type = cardfs::key_type_rsa;
            record.signature.private_key.key_type = cardfs::key_type_rsa;
            ASSERT_EQ(cardfs::write_container_record(device(), ec_index, record), 0u);
        }

        std::vector<uint8_t> blob;
        bool signature = false;
        ASSERT_EQ(container_blob(ec_index, blob, signature), 0u);
        // The blob must come from the signature key slot.
        EXPECT_TRUE(signature);
        ASSERT_EQ(blob.size(), 72u);
        EXPECT_EQ(std::memcmp(blob.data(), "ECK1", 4), 0);
        const pkey md_key = ec_key_of_blob(blob);
        ASSERT_TRUE(md_key);
        // The point starts after the 8-byte blob header.
        const std::vector<uint8_t> point(blob.begin() + 8, blob.end());  // x || y
        const auto hash = digest("SHA256", point);
        const auto md_sig = md_sign(ec_index, hash, true);
        ASSERT_EQ(md_sig.size(), 64u);
        EXPECT_TRUE(verify_ecdsa(md_key.get(), hash, md_sig));
        // The minidriver logs out before the PKCS #11 module opens its own logged-in session.
        ASSERT_TRUE(logout());

        {
            pkcs11_side p;
            CK_OBJECT_CLASS pub_class = CKO_PUBLIC_KEY, priv_class = CKO_PRIVATE_KEY;
            CK_KEY_TYPE ec_type = CKK_EC;
            CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
            // Other EC public keys may be on the token, so the one whose point matches is picked;
            // the point uses the same 67-byte layout with a 3-byte prefix as before.
            for (const CK_OBJECT_HANDLE h : p.find({{CKA_CLASS, &pub_class, sizeof pub_class},
                                                    {CKA_KEY_TYPE, &ec_type, sizeof ec_type}})) {
                std::vector<uint8_t> der_point;
                ASSERT_TRUE(attribute(p.f(), p.session(), h, CKA_EC_POINT, der_point));
                if (der_point.size() == 67 &&
                    std::equal(point.begin(), point.end(), der_point.begin() + 3))
                    pub = h;
            }
            ASSERT_NE(pub, CK_INVALID_HANDLE) << "no EC public key object with the point";
            std::vector<uint8_t> id, value;
            ASSERT_TRUE(attribute(p.f(), p.session(), pub, CKA_ID, id));
            // The private key is found through the public key's CKA_ID.
            const auto priv = p.find(
                {{CKA_CLASS, &priv_class, sizeof priv_class}, {CKA_ID, id.data(), id.size()}});
            ASSERT_EQ(priv.size(), 1u);
            const std::vector<uint8_t> p256{0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x03, 0x01, 0x07};
            // Both objects must return each listed attribute. A failure prints the attribute type
            // in hex.
            for (const CK_OBJECT_HANDLE h : {pub, priv[0]}) {
                for (const CK_ATTRIBUTE_TYPE t :
                     {CKA_CLASS, CKA_KEY_TYPE, CKA_ID, CKA_LABEL, CKA_TOKEN, CKA_EC_PARAMS})
                    EXPECT_TRUE(attribute(p.f(), p.session(), h, t, value)) << std::hex << t;
                // The curve parameters must be present even in the pass where the record's key
                // type was overwritten.
                ASSERT_TRUE(attribute(p.f(), p.session(), h, CKA_EC_PARAMS, value));
                EXPECT_EQ(value, p256);
                ASSERT_TRUE(attribute(p.f(), p.session(), h, CKA_KEY_TYPE, value));
                CK_KEY_TYPE type = 0;
                ASSERT_EQ(value.size(), sizeof type);
                // The bytes are copied out with memcpy because the vector's data is not guaranteed
                // to be aligned for CK_KEY_TYPE.
                std::memcpy(&type, value.data(), sizeof type);
                EXPECT_EQ(type, CKK_EC);
            }
            // CKM_ECDSA signs the given hash as it is, so both libraries sign the same 32 bytes
            // and each returns a 64-byte r || s.
            const auto sig = p.sign(CKM_ECDSA, priv[0], hash);
            ASSERT_EQ(sig.size(), 64u);
            // The PKCS #11 signature is checked with the key taken from the minidriver blob.
            EXPECT_TRUE(verify_ecdsa(md_key.get(), hash, sig));
        }

        // Deleting needs a user login, and removing both containers lets the next pass reuse
        // indexes 4 and 5.
        ASSERT_TRUE(login_user());
        const auto remove = fn<PFN_CARD_DELETE_CONTAINER>("CardDeleteContainer");
        ASSERT_EQ(remove(card(), ec_index, 0), 0u);
        ASSERT_EQ(remove(card(), rsa_index, 0), 0u);
        ASSERT_TRUE(logout());
    }
}

}  // namespace
}  // namespace halvesta::minidriver::test
