// A signature costs one "AsymSign" with the keys a context keeps: whatever directory another
// call left current, the key directory is selected first; a refusal of the token is asked
// once; the tray hears of the signature once. Counted under the minidriver at the PC/SC layer
// (tests/minidriver/pcsc_tap.h) and at the tray's socket, through pcscd and the virtual token.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "cardfs/containers.h"
#include "cardfs/file_io.h"
#include "cardfs/keys.h"
#include "minidriver/card_types.h"
#include "tests/minidriver/md_openssl.h"
#include "tests/minidriver/md_token.h"
#include "tests/minidriver/pcsc_tap.h"
#include "tests/minidriver/tray_listener.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver::test {
namespace {

// Drives the minidriver's exported calls through the md_token fixture, records the APDUs it sends
// and the messages the tray receives, and compares them with fixed counts and orders. The sign
// helper wraps CardSignData for the signature key of container 5 with SHA-256, and key_now reads
// the container's current public key back so the result can be verified. Each signing row logs in,
// creates the container, signs once so that the keys are kept, disturbs the token, watches the
// second signature, then deletes the container so the next row starts afresh. The decryption test
// checks the same select-then-operate sequence for CardRSADecrypt.
constexpr ALG_ID calg_sha_256 = 0x800C;
constexpr uint8_t ins_select = 0xA4;
constexpr uint8_t ins_asym_sign = 0x89;
constexpr BYTE container = 5;

class sign_once : public md_token {
protected:
    DWORD sign(std::vector<uint8_t>& hash, std::vector<uint8_t>& sig) {
        CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = container;
        info.dwKeySpec = at_signature;
        info.aiHashAlg = calg_sha_256;
        info.pbData = hash.data();
        info.cbData = static_cast<DWORD>(hash.size());
        const DWORD rc = fn<PFN_CARD_SIGN_DATA>("CardSignData")(card(), &info);
        // sig is cleared first so that a failed call leaves an empty signature. The output buffer
        // goes back to the host's free whatever rc is.
        sig.clear();
        if (rc == 0) sig.assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
        mdhost::md_host::free(info.pbSignedData);
        return rc;
    }
    // The container's key now, as CardGetContainerInfo describes it.
    pkey key_now(bool& ec) {
        std::vector<uint8_t> blob;
        bool signature = false;
        EXPECT_EQ(container_blob(container, blob, signature), 0u);
        // A blob whose first three bytes are ECK is read as an elliptic-curve key; any other blob
        // is read as an RSA public key blob.
        ec = blob.size() >= 4 && std::equal(blob.begin(), blob.begin() + 3, "ECK");
        return ec ? ec_key_of_blob(blob) : key_of_public_blob(blob);
    }
};

TEST_F(sign_once, signature_with_kept_keys_selects_then_signs_once_and_notifies_once) {
    tray_listener tray;
    ASSERT_TRUE(tray.ok()) << "the tray socket is taken";
    struct row {
        const char* name;
        std::function<void()> between;  // after the signature that keeps the keys
        DWORD rc;
        size_t asym_signs;
        std::vector<uint8_t> ins;  // the whole exchange, when it is known exactly
    };
    // In the first two rows a file read or a raw select by path changes the current directory, and
    // the second signature must be exactly select then sign, with no failing command. After the
    // logout the token refuses, and the command list is not fixed. The last row puts a P-256 pair
    // in the container directly; two AsymSign commands are expected there, and the signature must
    // verify against the new EC key.
    const std::vector<row> rows = {
        {"root directory current (file read there)",
         [this] {
             std::vector<uint8_t> id;
             ASSERT_EQ(read_file(nullptr, "cardid", id), 0u);
         },
         sc::success,
         1,
         {ins_select, ins_asym_sign}},
        {"another program left the master file current",
         [] {
             vexaapi::vexaapi_file_info info;
             const uint8_t mf[] = {0x3F, 0x00};
             ASSERT_EQ(vexaapi::vexaapi_select_file_by_path(&device(), mf, 2, &info), 0u);
         },
         sc::success,
         1,
         {ins_select, ins_asym_sign}},
        {"refused: nobody verified",
         [] { ASSERT_TRUE(logout()); },
         sc::w_security_violation,
         1,
         {}},
        {"container replaced by another program with a P-256 pair",
         [] {
             ASSERT_EQ(cardfs::select_key_dir(device()), 0u);
             ASSERT_EQ(cardfs::generate_key_pair(device(), container, 2, 256), 0u);
             cardfs::container_record r;
             ASSERT_EQ(cardfs::read_container_record(device(), container, r), 0u);
             // The record's signature public key is marked EC so that the record's type matches
             // the new 256-bit pair.
             r.signature.public_key.key_type = cardfs::key_type_ec;
             ASSERT_EQ(cardfs::write_container_record(device(), container, r), 0u);
         },
         sc::success,
         2,
         {}},
    };
    auto hash = digest("SHA256", std::vector<uint8_t>(77, 0x44));
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(login_user());
        ASSERT_EQ(
            fn<PFN_CARD_CREATE_CONTAINER>("CardCreateContainer")(
                card(), container, card_create_container_key_gen, at_signature, 1024, nullptr),
            0u);
        std::vector<uint8_t> sig;
        ASSERT_EQ(sign(hash, sig), 0u) << "the first signature reads and keeps the keys";
        r.between();

        // Watching starts and the tray backlog is drained only now, so the counts cover the second
        // signature alone.
        tap::watch(host_->pcsc_card());
        tray.take();
        ASSERT_EQ(sign(hash, sig), r.rc);
        const auto exchanges = tap::exchanges();
        const auto messages = tray.take();

        EXPECT_EQ(tap::count(ins_asym_sign), r.asym_signs);
        if (!r.ins.empty()) {
            std::vector<uint8_t> ins;
            for (const auto& e : exchanges) {
                ins.push_back(e.ins());
                EXPECT_EQ(e.sw, 0x9000) << "no failing command, INS " << int{e.ins()};
            }
            EXPECT_EQ(ins, r.ins);
        }
        // Every signature, refused or not, gives exactly two tray messages: the sign-data notice
        // and one success or failure notice.
        EXPECT_EQ(tray_listener::count(messages, "IDS_STRING_UKEY_MESSAGE_SIGNDATA"), 1u);
        EXPECT_EQ(tray_listener::count(messages, r.rc == 0 ? "IDS_STRING_UKEY_MESSAGE_SIGNOK"
                                                           : "IDS_STRING_UKEY_MESSAGE_SIGNFAIL"),
                  1u);
        EXPECT_EQ(messages.size(), 2u);
        if (r.rc == 0) {
            bool ec = false;
            const pkey key = key_now(ec);
            ASSERT_TRUE(key);
            // The RSA signature is reversed into big-endian order for OpenSSL, since CardSignData
            // returns it little-endian; the ECDSA signature is used as returned.
            if (!ec) std::reverse(sig.begin(), sig.end());
            EXPECT_TRUE(ec ? verify_ecdsa(key.get(), hash, sig)
                           : verify(key.get(), "SHA256", hash, sig));
        }
        // Logging in again ensures the user is verified for the deletion, even after the logout
        // row.
        ASSERT_TRUE(login_user());
        ASSERT_EQ(fn<PFN_CARD_DELETE_CONTAINER>("CardDeleteContainer")(card(), container, 0), 0u);
    }
}

// Decryption keeps the same keys the same way: after another directory was made current, one
// selection and one "AsymEnDecrypt".
TEST_F(sign_once, decryption_with_kept_keys_selects_then_decrypts_once) {
    constexpr uint8_t ins_asym_decrypt = 0x87;
    ASSERT_TRUE(login_user());
    ASSERT_EQ(fn<PFN_CARD_CREATE_CONTAINER>("CardCreateContainer")(
                  card(), container, card_create_container_key_gen, at_keyexchange, 1024, nullptr),
              0u);
    std::vector<uint8_t> blob;
    bool signature = true;
    ASSERT_EQ(container_blob(container, blob, signature), 0u);
    const pkey key = key_of_public_blob(blob);
    ASSERT_TRUE(key);
    const std::vector<uint8_t> secret(32, 0x5c);
    // The ciphertext is made with OpenSSL's PKCS#1 padding and reversed into the little-endian
    // order the card call takes. The plaintext comes back in the same buffer with cbData as its
    // new length and is reversed again before the comparison.
    const auto decrypt = [&](std::vector<uint8_t>& out) {
        out = reversed(encrypt_pkcs1(key.get(), secret));
        CARD_RSA_DECRYPT_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = container;
        info.dwKeySpec = at_keyexchange;
        info.pbData = out.data();
        info.cbData = static_cast<DWORD>(out.size());
        info.dwPaddingType = card_padding_pkcs1;
        const DWORD rc = fn<PFN_CARD_RSA_DECRYPT>("CardRSADecrypt")(card(), &info);
        out.resize(info.cbData);
        return rc;
    };
    std::vector<uint8_t> plain;
    ASSERT_EQ(decrypt(plain), 0u) << "the first decryption reads and keeps the keys";
    // Reading cardid from the root makes another directory current before the watched decryption.
    ASSERT_EQ(read_file(nullptr, "cardid", plain), 0u);

    tap::watch(host_->pcsc_card());
    ASSERT_EQ(decrypt(plain), 0u);
    EXPECT_EQ(reversed(plain), secret);
    std::vector<uint8_t> ins;
    for (const auto& e : tap::exchanges()) {
        ins.push_back(e.ins());
        EXPECT_EQ(e.sw, 0x9000);
    }
    EXPECT_EQ(ins, (std::vector<uint8_t>{ins_select, ins_asym_decrypt}));
    ASSERT_EQ(fn<PFN_CARD_DELETE_CONTAINER>("CardDeleteContainer")(card(), container, 0), 0u);
}

}  // namespace
}  // namespace halvesta::minidriver::test
