// Containers and private-key operations of the minidriver through the real stack, checked with
// OpenSSL, and the container records they leave read back through cardfs/ (and the other way).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cardfs/certificates.h"
#include "cardfs/containers.h"
#include "cardfs/file_io.h"
#include "cardfs/keys.h"
#include "minidriver/card_types.h"
#include "protocol/key_blob.h"
#include "tests/minidriver/md_openssl.h"
#include "tests/minidriver/md_token.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver::test {
namespace {

// Tests the minidriver's key containers and private-key operations on the token through the keys
// helpers. Results are checked with OpenSSL and, in the two_libraries tests, against the container
// records and key files cardfs reads and writes on the same device. The helpers wrap container
// creation and deletion, build version 2 signing requests, and reverse the byte order between the
// library's signatures and ciphertexts and the big-endian form OpenSSL uses. Tests log in as the
// user and work on fixed container indexes, which are shared with every other test on the token.
constexpr ALG_ID calg_sha_256 = 0x800C;
constexpr ALG_ID calg_sha1 = 0x8004;

class keys : public md_token {
protected:
    // Flags choose generation or import; data is the key blob for an import and stays null for
    // generation.
    DWORD create(BYTE index, DWORD flags, DWORD spec, DWORD bits, BYTE* data = nullptr) {
        return fn<PFN_CARD_CREATE_CONTAINER>("CardCreateContainer")(card(), index, flags, spec,
                                                                    bits, data);
    }
    // Deletes with flags 0; the import test shows flags 1 refused.
    DWORD remove(BYTE index) {
        return fn<PFN_CARD_DELETE_CONTAINER>("CardDeleteContainer")(card(), index, 0);
    }
    // CardSignData; the signature big-endian, as OpenSSL takes it.
    DWORD sign(CARD_SIGNING_INFO& info, std::vector<uint8_t>& sig) {
        const DWORD rc = fn<PFN_CARD_SIGN_DATA>("CardSignData")(card(), &info);
        sig.clear();
        if (rc == 0 && info.pbSignedData) {
            sig.assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
            std::reverse(sig.begin(), sig.end());
        }
        mdhost::md_host::free(info.pbSignedData);
        info.pbSignedData = nullptr;
        return rc;
    }
    // pbData points into the caller's vector, which must outlive the returned info and every call
    // that uses it.
    CARD_SIGNING_INFO signing(BYTE index, DWORD spec, ALG_ID hash, std::vector<uint8_t>& data) {
        CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = index;
        info.dwKeySpec = spec;
        info.aiHashAlg = hash;
        info.pbData = data.data();
        info.cbData = static_cast<DWORD>(data.size());
        return info;
    }
    // CardRSADecrypt of a big-endian ciphertext; the output as the library leaves it.
    DWORD decrypt(BYTE index, DWORD spec, DWORD version, const std::vector<uint8_t>& cipher,
                  std::vector<uint8_t>& out) {
        // The big-endian ciphertext is reversed into out and decrypted in place; out is cut to the
        // length the library leaves in cbData, whatever the return code.
        out = reversed(cipher);
        CARD_RSA_DECRYPT_INFO info{};
        info.dwVersion = version;
        info.bContainerIndex = index;
        info.dwKeySpec = spec;
        info.pbData = out.data();
        info.cbData = static_cast<DWORD>(out.size());
        info.dwPaddingType = card_padding_pkcs1;
        const DWORD rc = fn<PFN_CARD_RSA_DECRYPT>("CardRSADecrypt")(card(), &info);
        out.resize(info.cbData);
        return rc;
    }
    // Rebuilds an OpenSSL key from the container's public blob; whether that is a signature or an
    // exchange key is ignored.
    pkey public_key(BYTE index) {
        std::vector<uint8_t> blob;
        bool signature = false;
        EXPECT_EQ(container_blob(index, blob, signature), 0u);
        return key_of_public_blob(blob);
    }
    // Selects the key directory first so the file id is looked up there; false when either step
    // fails.
    static bool key_file_exists(uint16_t fid) {
        vexaapi::vexaapi_file_info info;
        return cardfs::select_key_dir(device()) == 0 &&
               vexaapi::vexaapi_select_file_by_id(&device(), fid, &info) == 0;
    }
};

TEST_F(keys, generated_exchange_and_signature_keys_sign_and_decrypt_for_openssl) {
    // Generation needs a verified user.
    EXPECT_EQ(create(0, card_create_container_key_gen, at_signature, 2048),
              sc::w_security_violation);
    ASSERT_TRUE(login_user());
    // Argument checks: key spec 5 is unsupported, 9 invalid, index 8 lies past the last container,
    // and flags 3 are invalid.
    EXPECT_EQ(create(0, card_create_container_key_gen, 5, 2048), sc::e_unsupported_feature);
    EXPECT_EQ(create(0, card_create_container_key_gen, 9, 2048), sc::e_invalid_parameter);
    EXPECT_EQ(create(8, card_create_container_key_gen, at_signature, 2048), sc::e_no_key_container);
    EXPECT_EQ(create(0, 3, at_signature, 2048), sc::e_invalid_parameter);
    // Each generation leaves key files in the key directory. For container 1 the ids end in the
    // index (0x4101, 0x4201), as 0x4102 and 0x4202 do for container 2 in the import test.
    ASSERT_EQ(create(0, card_create_container_key_gen, at_signature, 2048), 0u);
    EXPECT_TRUE(key_file_exists(0x4400) && key_file_exists(0x4500));
    ASSERT_EQ(create(1, card_create_container_key_gen, at_keyexchange, 2048), 0u);
    EXPECT_TRUE(key_file_exists(0x4101) && key_file_exists(0x4201));

    // Container information: the signature key as "RSA1" for CALG_RSA_SIGN, the exchange key
    // for CALG_RSA_KEYX; both rebuild to keys OpenSSL verifies with below.
    std::vector<uint8_t> blob;
    bool signature = false;
    ASSERT_EQ(container_blob(0, blob, signature), 0u);
    EXPECT_TRUE(signature);
    // 256 bytes are the 2048-bit modulus; byte 5 tells the signature blob from the exchange blob.
    ASSERT_EQ(blob.size(), 256u + 20u);
    EXPECT_EQ(blob[5], 0x24);
    ASSERT_EQ(container_blob(1, blob, signature), 0u);
    EXPECT_FALSE(signature);
    EXPECT_EQ(blob[5], 0xA4);
    // Container 2 is still empty here and reports no key container.
    EXPECT_EQ(container_blob(2, blob, signature), sc::e_no_key_container);
    const pkey sig_key = public_key(0), exch_key = public_key(1);
    ASSERT_TRUE(sig_key && exch_key);

    std::vector<uint8_t> message(300, 0x42);
    auto hash = digest("SHA256", message);
    std::vector<uint8_t> sig;
    // Both keys sign a SHA-256 digest named only by aiHashAlg, with no padding information.
    auto info = signing(0, at_signature, calg_sha_256, hash);
    ASSERT_EQ(sign(info, sig), 0u);
    EXPECT_TRUE(verify(sig_key.get(), "SHA256", hash, sig));
    info = signing(1, at_keyexchange, calg_sha_256, hash);
    ASSERT_EQ(sign(info, sig), 0u);
    EXPECT_TRUE(verify(exch_key.get(), "SHA256", hash, sig));

    // PKCS #1 padding information naming the hash; PSS built by the library for both keys.
    for (const auto& [name, md] :
         {std::pair{u"SHA1", "SHA1"}, std::pair{u"SHA256", "SHA256"},
          std::pair{u"SHA384", "SHA384"}, std::pair{u"SHA512", "SHA512"}}) {
        // aiHashAlg is 0, so the hash comes only from the padding information's name; the
        // const_cast is there because pPaddingInfo takes a non-const pointer.
        const PKCS1_PADDING_INFO pkcs1{name};
        auto h = digest(md, message);
        info = signing(0, at_signature, 0, h);
        info.dwSigningFlags = card_padding_info_present;
        info.pPaddingInfo = const_cast<PKCS1_PADDING_INFO*>(&pkcs1);
        info.dwPaddingType = card_padding_pkcs1;
        ASSERT_EQ(sign(info, sig), 0u) << md;
        EXPECT_TRUE(verify(sig_key.get(), md, h, sig)) << md;
    }
    // PSS with SHA-256 and a 32-byte salt; verification expects the same salt length.
    const PSS_PADDING_INFO pss{u"SHA256", 32};
    for (const auto& [index, spec, key] : {std::tuple{BYTE{0}, at_signature, sig_key.get()},
                                           std::tuple{BYTE{1}, at_keyexchange, exch_key.get()}}) {
        info = signing(index, spec, 0, hash);
        info.dwSigningFlags = card_padding_info_present;
        info.pPaddingInfo = const_cast<PSS_PADDING_INFO*>(&pss);
        info.dwPaddingType = card_padding_pss;
        ASSERT_EQ(sign(info, sig), 0u);
        EXPECT_TRUE(verify(key, "SHA256", hash, sig, 32)) << spec;
    }

    // Length only, and the request checks, without a token command.
    info = signing(0, at_signature, calg_sha_256, hash);
    // With size only, cbSignedData becomes 256 for the 2048-bit key.
    info.dwSigningFlags = card_buffer_size_only;
    ASSERT_EQ(sign(info, sig), 0u);
    EXPECT_EQ(info.cbSignedData, 256u);
    // A lower-case hash name is refused as unsupported, while the upper-case names above succeed.
    const PKCS1_PADDING_INFO lower{u"sha384"};
    struct row {
        const char* what;
        DWORD version, spec, flags;
        ALG_ID hash;
        const void* padding;
        BYTE index;
        DWORD rc;
    };
    // Each row breaks one field of an otherwise valid request: version 3, key specs 4 and 9,
    // container 8, empty container 5, every flag bit, an all-ones hash id, an unknown hash id
    // without padding information, and a lower-case padding name.
    for (const row& r : {
             row{"version 3", 3, at_signature, 0, calg_sha_256, nullptr, 0,
                 sc::error_revision_mismatch},
             row{"key spec 4", 2, 4, 0, calg_sha_256, nullptr, 0, sc::e_invalid_parameter},
             row{"key spec 9", 2, 9, 0, calg_sha_256, nullptr, 0, sc::e_invalid_parameter},
             row{"container 8", 2, at_signature, 0, calg_sha_256, nullptr, 8,
                 sc::e_no_key_container},
             row{"empty container", 2, at_signature, 0, calg_sha_256, nullptr, 5,
                 sc::e_no_key_container},
             row{"all flags", 2, at_signature, 0xFFFFFFFF, calg_sha_256, nullptr, 0,
                 sc::e_invalid_parameter},
             row{"no hash", 2, at_signature, 0, 0xFFFFFFFF, nullptr, 0, sc::e_invalid_parameter},
             row{"unknown hash, no padding", 2, at_signature, 0, 0x8007, nullptr, 0,
                 sc::e_invalid_parameter},
             row{"lower-case name", 2, at_signature, card_padding_info_present, 0, &lower, 0,
                 sc::e_unsupported_feature},
         }) {
        SCOPED_TRACE(r.what);
        info = signing(r.index, r.spec, r.hash, hash);
        info.dwVersion = r.version;
        info.dwSigningFlags = r.flags;
        info.pPaddingInfo = const_cast<void*>(r.padding);
        info.dwPaddingType = card_padding_pkcs1;
        EXPECT_EQ(sign(info, sig), r.rc);
    }

    // Decryption of what OpenSSL encrypted, in both result forms.
    const std::vector<uint8_t> secret(32, 0x3C);
    // 32 bytes encrypted by OpenSSL with the exchange key's public half.
    const auto cipher = encrypt_pkcs1(exch_key.get(), secret);
    std::vector<uint8_t> out;
    // Version 2 returns the plaintext alone, reversed. Version 1 returns the whole 256-byte block
    // reversed: the 32 secret bytes first and the block's leading 0x02 and 0x00 at the end.
    ASSERT_EQ(decrypt(1, at_keyexchange, 2, cipher, out), 0u);
    EXPECT_EQ(reversed(out), secret);
    ASSERT_EQ(decrypt(1, at_keyexchange, 1, cipher, out), 0u);
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 32), reversed(secret));
    EXPECT_EQ(out[32], 0x00);
    EXPECT_TRUE(std::all_of(out.begin() + 33, out.begin() + 254, [](uint8_t b) { return b == 1; }));
    EXPECT_EQ(out[254], 0x02);
    EXPECT_EQ(out[255], 0x00);
    // A 128-byte ciphertext, half the modulus length, gets e_insufficient_buffer.
    EXPECT_EQ(decrypt(1, at_keyexchange, 2, std::vector<uint8_t>(128, 1), out),
              sc::e_insufficient_buffer);
    // Version 3 is a revision mismatch; container 0 holds only a signature key, so asking it for
    // an exchange key is a bad parameter.
    EXPECT_EQ(decrypt(1, at_keyexchange, 3, cipher, out), sc::error_revision_mismatch);
    EXPECT_EQ(decrypt(0, at_keyexchange, 2, cipher, out), sc::e_invalid_parameter)
        << "container 0 has no exchange key";
    const auto for_signature_key = encrypt_pkcs1(sig_key.get(), secret);
    // The signature key decrypts as well.
    ASSERT_EQ(decrypt(0, at_signature, 2, for_signature_key, out), 0u);
    EXPECT_EQ(reversed(out), secret);

    // Nobody verified: the token refuses the key.
    ASSERT_TRUE(logout());
    info = signing(0, at_signature, calg_sha_256, hash);
    // Signing and decryption are refused after logout although both containers are still there.
    EXPECT_EQ(sign(info, sig), sc::w_security_violation);
    EXPECT_EQ(decrypt(1, at_keyexchange, 2, cipher, out), sc::w_security_violation);
}

TEST_F(keys, imported_key_is_the_callers_and_deleting_clears_the_container) {
    ASSERT_TRUE(login_user());
    const auto key = rsa_key(2048);
    // The caller's 2048-bit key becomes a private-key blob for import.
    auto blob = private_key_blob(key.get());
    // Import checks: a null blob is a bad parameter, key spec 3 is unsupported, and 1024 bits for
    // a 2048-bit blob is a bad parameter.
    EXPECT_EQ(create(2, card_create_container_key_import, at_keyexchange, 2048, nullptr),
              sc::e_invalid_parameter);
    EXPECT_EQ(create(2, card_create_container_key_import, 3, 2048, blob.data()),
              sc::e_unsupported_feature);
    EXPECT_EQ(create(2, card_create_container_key_import, at_keyexchange, 1024, blob.data()),
              sc::e_invalid_parameter);
    ASSERT_EQ(create(2, card_create_container_key_import, at_keyexchange, 2048, blob.data()), 0u);
    const pkey imported = public_key(2);
    ASSERT_TRUE(imported);
    // The public key read back is the caller's own key, not one the token made.
    EXPECT_EQ(EVP_PKEY_eq(imported.get(), key.get()), 1);

    // A SHA-1 digest serves both as the signed hash and, once encrypted, as the plaintext to
    // recover.
    std::vector<uint8_t> sha1 = digest("SHA1", std::vector<uint8_t>(5, 1));
    auto info = signing(2, at_keyexchange, calg_sha1, sha1);
    std::vector<uint8_t> sig;
    ASSERT_EQ(sign(info, sig), 0u);
    EXPECT_TRUE(verify(key.get(), "SHA1", sha1, sig));
    std::vector<uint8_t> out;
    ASSERT_EQ(decrypt(2, at_keyexchange, 2, encrypt_pkcs1(key.get(), sha1), out), 0u);
    EXPECT_EQ(reversed(out), sha1);

    ASSERT_TRUE(logout());
    // Deletion needs a verified user, and flags 1 are refused.
    EXPECT_EQ(remove(2), sc::w_security_violation);
    ASSERT_TRUE(login_user());
    EXPECT_EQ(fn<PFN_CARD_DELETE_CONTAINER>("CardDeleteContainer")(card(), 2, 1),
              sc::e_invalid_parameter);
    ASSERT_EQ(remove(2), 0u);
    // Deletion removes the container's key files and its public blob.
    EXPECT_FALSE(key_file_exists(0x4102) || key_file_exists(0x4202));
    std::vector<uint8_t> pub;
    bool signature = false;
    EXPECT_EQ(container_blob(2, pub, signature), sc::e_no_key_container);
    EXPECT_EQ(remove(2), 0u) << "an empty container: nothing to delete";
    // Index 9 lies past the containers.
    EXPECT_EQ(remove(9), sc::e_no_key_container);
}

TEST_F(keys, container_properties) {
    ASSERT_TRUE(login_user());
    ASSERT_EQ(create(3, card_create_container_key_gen, at_signature, 1024), 0u);
    auto get = fn<PFN_CARD_GET_CONTAINER_PROPERTY>("CardGetContainerProperty");
    auto set = fn<PFN_CARD_SET_CONTAINER_PROPERTY>("CardSetContainerProperty");
    std::array<BYTE, 40> buffer{};
    DWORD length = 0;
    // PIN Identifier needs 4 bytes and names the user's role in the first; 3 bytes is too short,
    // and container 4 holds no key.
    ASSERT_EQ(get(card(), 3, u"PIN Identifier", buffer.data(), 4, &length, 0), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(buffer[0], role_user);
    EXPECT_EQ(get(card(), 3, u"PIN Identifier", buffer.data(), 3, &length, 0),
              sc::error_insufficient_buffer);
    EXPECT_EQ(get(card(), 4, u"PIN Identifier", buffer.data(), 4, &length, 0),
              sc::e_no_key_container);
    // Container Info needs 40 bytes, and one fewer is too short. The library allocates the public
    // blob it points to, freed here; its 128 bytes are the 1024-bit modulus.
    EXPECT_EQ(get(card(), 3, u"Container Info", buffer.data(), 39, &length, 0),
              sc::error_insufficient_buffer);
    ASSERT_EQ(get(card(), 3, u"Container Info", buffer.data(), 40, &length, 0), 0u);
    CONTAINER_INFO info;
    std::memcpy(&info, buffer.data(), sizeof info);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(info.dwVersion, 1u);
    EXPECT_EQ(info.cbSigPublicKey, 128u + 20u);
    mdhost::md_host::free(info.pbSigPublicKey);
    // The lower-case property name and flags 1 are both bad parameters.
    EXPECT_EQ(get(card(), 3, u"container info", buffer.data(), 40, &length, 0),
              sc::e_invalid_parameter);
    EXPECT_EQ(get(card(), 3, u"Container Info", buffer.data(), 40, &length, 1),
              sc::e_invalid_parameter);
    EXPECT_EQ(get(card(), 8, u"Container Info", buffer.data(), 40, &length, 0),
              sc::e_no_key_container);
    // Nothing here can be set: PIN Identifier and the ECDH key are unsupported. Container Info
    // with 4 bytes and a null buffer are bad parameters, and container 8 reports no key container.
    EXPECT_EQ(set(card(), 3, u"PIN Identifier", buffer.data(), 4, 0), sc::e_unsupported_feature);
    EXPECT_EQ(set(card(), 3, u"Associated ECDH Key", buffer.data(), 4, 0),
              sc::e_unsupported_feature);
    EXPECT_EQ(set(card(), 3, u"Container Info", buffer.data(), 4, 0), sc::e_invalid_parameter);
    EXPECT_EQ(set(card(), 8, u"PIN Identifier", buffer.data(), 4, 0), sc::e_no_key_container);
    EXPECT_EQ(set(card(), 3, u"PIN Identifier", nullptr, 4, 0), sc::e_invalid_parameter);
    ASSERT_EQ(remove(3), 0u);
}

TEST_F(keys, dh_agreement_is_not_supported) {
    // All three calls are refused as unsupported even with null arguments.
    EXPECT_EQ(fn<PFN_CARD_CONSTRUCT_DH_AGREEMENT>("CardConstructDHAgreement")(card(), nullptr),
              sc::e_unsupported_feature);
    EXPECT_EQ(fn<PFN_CARD_DERIVE_KEY>("CardDeriveKey")(card(), nullptr), sc::e_unsupported_feature);
    EXPECT_EQ(fn<PFN_CARD_DESTROY_DH_AGREEMENT>("CardDestroyDHAgreement")(card(), 0, 0),
              sc::e_unsupported_feature);
}

// ---- One token, two libraries

using two_libraries = keys;

TEST_F(two_libraries, key_pair_and_certificate_made_by_the_minidriver_read_back_through_cardfs) {
    ASSERT_TRUE(login_user());
    // The minidriver makes a 2048-bit exchange key and writes a certificate as kxc04; cardfs must
    // then see a valid map entry, the bit length, the certificate flag and the same bytes.
    ASSERT_EQ(create(4, card_create_container_key_gen, at_keyexchange, 2048), 0u);
    const pkey md_key = public_key(4);
    ASSERT_TRUE(md_key);
    const std::vector<uint8_t> der = pattern_certificate();
    ASSERT_EQ(create_file("mscp", "kxc04", static_cast<DWORD>(der.size()), 1), 0u);
    ASSERT_EQ(write_file("mscp", "kxc04", der), 0u);

    cardfs::loaded_containers loaded;
    ASSERT_EQ(cardfs::load_containers(device(), loaded), 0u);
    EXPECT_TRUE(loaded.map[4].is_valid());
    EXPECT_EQ(loaded.map[4].exchange_bits, 2048);
    EXPECT_EQ(loaded.records[4].exchange_cert_present, 1);
    std::vector<uint8_t> back;
    ASSERT_EQ(cardfs::read_container_certificate(device(), 4, 1, back), 0u);
    EXPECT_EQ(back, der);
    uint32_t algorithm = 0;
    std::vector<uint8_t> pub;
    ASSERT_EQ(cardfs::read_public_key(device(), 4, 1, algorithm, pub), 0u);
    // cardfs gives the public key in host order; its modulus, reversed, must match the
    // minidriver's blob after that blob's first 20 bytes.
    const auto rsa = protocol::decode_rsa_public_blob(pub, protocol::key_size_order::host);
    ASSERT_TRUE(rsa);
    std::vector<uint8_t> md_blob;
    bool signature = false;
    ASSERT_EQ(container_blob(4, md_blob, signature), 0u);
    EXPECT_TRUE(std::equal(rsa->modulus.rbegin(), rsa->modulus.rend(), md_blob.begin() + 20));

    // Deleting the certificate through the minidriver clears the flag cardfs reads; a second
    // delete of the file that is gone still succeeds.
    ASSERT_EQ(delete_file("mscp", "kxc04"), 0u);
    ASSERT_EQ(cardfs::load_containers(device(), loaded), 0u);
    EXPECT_EQ(loaded.records[4].exchange_cert_present, 0);
    EXPECT_EQ(delete_file("mscp", "kxc04"), 0u);
    ASSERT_EQ(remove(4), 0u);
}

TEST_F(two_libraries, container_made_through_cardfs_is_described_and_used_by_the_minidriver) {
    ASSERT_TRUE(login_user());
    ASSERT_EQ(cardfs::select_key_dir(device()), 0u);
    // The container, its key pair and its certificate come from cardfs alone; the minidriver must
    // find the certificate as ksc05 and sign with the pair.
    ASSERT_EQ(cardfs::create_container(device(), 5, "pkcs11-made"), 0u);
    ASSERT_EQ(cardfs::generate_key_pair(device(), 5, 2, 2048), 0u);
    const std::vector<uint8_t> der = pattern_certificate();
    ASSERT_EQ(cardfs::write_container_certificate(device(), 5, 2, der), 0u);

    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("mscp", "ksc05", back), 0u);
    EXPECT_EQ(back, der);
    const pkey key = public_key(5);
    ASSERT_TRUE(key);
    auto hash = digest("SHA256", der);
    auto info = signing(5, at_signature, calg_sha_256, hash);
    std::vector<uint8_t> sig;
    ASSERT_EQ(sign(info, sig), 0u);
    EXPECT_TRUE(verify(key.get(), "SHA256", hash, sig));
    ASSERT_EQ(remove(5), 0u);
    ASSERT_EQ(delete_file("mscp", "ksc05"), 0u);
}

TEST_F(two_libraries, elliptic_curve_container_from_cardfs_signs_through_the_minidriver) {
    ASSERT_TRUE(login_user());
    ASSERT_EQ(cardfs::select_key_dir(device()), 0u);
    ASSERT_EQ(cardfs::create_container(device(), 6, "ec-made"), 0u);
    ASSERT_EQ(cardfs::generate_key_pair(device(), 6, 2, 256), 0u);
    // The PKCS #11 side marks an EC pair in the record's signature public-key block.
    cardfs::container_record r;
    // The record is read, changed and written whole, so only the key type changes.
    ASSERT_EQ(cardfs::read_container_record(device(), 6, r), 0u);
    r.signature.public_key.key_type = cardfs::key_type_ec;
    ASSERT_EQ(cardfs::write_container_record(device(), 6, r), 0u);

    std::vector<uint8_t> blob;
    bool signature = false;
    ASSERT_EQ(container_blob(6, blob, signature), 0u);
    // The EC blob is 72 bytes and starts with ECK1.
    ASSERT_EQ(blob.size(), 72u);
    EXPECT_EQ(std::memcmp(blob.data(), "ECK1", 4), 0);
    const pkey key = ec_key_of_blob(blob);
    ASSERT_TRUE(key);
    std::vector<uint8_t> hash = digest("SHA256", blob);
    auto info = signing(6, at_signature, calg_sha_256, hash);
    // Called directly because sign() would reverse the bytes; the EC signature is r and s, 32
    // bytes each, in the token's order.
    const DWORD rc = fn<PFN_CARD_SIGN_DATA>("CardSignData")(card(), &info);
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(info.cbSignedData, 64u) << "r || s as the token gives it";
    const std::vector<uint8_t> rs(info.pbSignedData, info.pbSignedData + 64);
    mdhost::md_host::free(info.pbSignedData);
    EXPECT_TRUE(verify_ecdsa(key.get(), hash, rs));
    ASSERT_EQ(remove(6), 0u);
}

// One context signs many times with the keys it keeps; what another program does to the
// container meanwhile (here: cardfs on this process's own connection) never gives a wrong
// signature: the library reads the container again and signs with what is there.
TEST_F(two_libraries, signing_follows_a_container_another_program_replaced) {
    ASSERT_TRUE(login_user());
    ASSERT_EQ(create(3, card_create_container_key_gen, at_signature, 2048), 0u);
    const pkey rsa = public_key(3);
    ASSERT_TRUE(rsa);
    auto hash = digest("SHA256", std::vector<uint8_t>(100, 0x33));
    std::vector<uint8_t> sig, back;
    // Two rounds with the kept RSA key; the second proves the library selects the key directory
    // again after another directory was selected.
    for (int round = 0; round < 2; ++round) {
        auto info = signing(3, at_signature, calg_sha_256, hash);
        ASSERT_EQ(sign(info, sig), 0u) << round;
        EXPECT_TRUE(verify(rsa.get(), "SHA256", hash, sig)) << round;
        // Another directory selected between two signatures.
        ASSERT_EQ(read_file(nullptr, "cardid", back), 0u);
    }

    // The other program puts a P-256 pair into the same container.
    ASSERT_EQ(cardfs::select_key_dir(device()), 0u);
    // A P-256 pair replaces the RSA one in container 3, and the record is marked EC as in the test
    // above, without the library being told.
    ASSERT_EQ(cardfs::generate_key_pair(device(), 3, 2, 256), 0u);
    cardfs::container_record r;
    ASSERT_EQ(cardfs::read_container_record(device(), 3, r), 0u);
    r.signature.public_key.key_type = cardfs::key_type_ec;
    ASSERT_EQ(cardfs::write_container_record(device(), 3, r), 0u);

    auto info = signing(3, at_signature, calg_sha_256, hash);
    ASSERT_EQ(fn<PFN_CARD_SIGN_DATA>("CardSignData")(card(), &info), 0u);
    // The EC signature length shows the library read the container again instead of signing with
    // its kept RSA key.
    ASSERT_EQ(info.cbSignedData, 64u) << "an ECDSA signature, r || s";
    const std::vector<uint8_t> rs(info.pbSignedData, info.pbSignedData + 64);
    mdhost::md_host::free(info.pbSignedData);
    std::vector<uint8_t> blob;
    bool signature = false;
    // The EC public key read back from the container must verify that signature.
    ASSERT_EQ(container_blob(3, blob, signature), 0u);
    const pkey ec = ec_key_of_blob(blob);
    ASSERT_TRUE(ec);
    EXPECT_TRUE(verify_ecdsa(ec.get(), hash, rs));
    ASSERT_EQ(remove(3), 0u);
}

TEST_F(two_libraries, free_space_counts_eight_containers_made_through_the_minidriver) {
    ASSERT_TRUE(login_user());
    for (BYTE n = 0; n < 8; ++n)
        ASSERT_EQ(create(n, card_create_container_key_gen, at_signature, 1024), 0u) << int{n};
    CARD_FREE_SPACE_INFO info{};
    info.dwVersion = 1;
    ASSERT_EQ(fn<PFN_CARD_QUERY_FREE_SPACE>("CardQueryFreeSpace")(card(), 0, &info), 0u);
    // With all eight in use none is available, while free bytes must still remain.
    EXPECT_EQ(info.dwKeyContainersAvailable, 0u);
    EXPECT_EQ(info.dwMaxKeyContainers, 8u);
    EXPECT_GT(info.dwBytesAvailable, 0u);
    cardfs::loaded_containers loaded;
    ASSERT_EQ(cardfs::load_containers(device(), loaded), 0u);
    EXPECT_EQ(loaded.in_use, 8u) << "the PKCS #11 side sees the same eight";
    // A deleted container keeps its map entry (flags and name stay): still counted.
    ASSERT_EQ(remove(7), 0u);
    ASSERT_EQ(fn<PFN_CARD_QUERY_FREE_SPACE>("CardQueryFreeSpace")(card(), 0, &info), 0u);
    EXPECT_EQ(info.dwKeyContainersAvailable, 0u);
}

}  // namespace
}  // namespace halvesta::minidriver::test
