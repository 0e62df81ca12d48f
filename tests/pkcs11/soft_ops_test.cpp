// The software contexts' rows in the factory over an in-process card: restricted algorithm
// mode (the token's settings item, read afresh) refuses MD5, SHA-1, DES and triple-DES and
// leaves SHA-2 and AES; RC2 and RC4 never take a token key.
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/ops/factory.h"
#include "tests/pkcs11/card_bench.h"

#include <gtest/gtest.h>

namespace halvesta::pkcs11::test {
namespace {

class SoftFactory : public card_bench {
protected:
    void SetUp() override {
        plug(reader0);
        ASSERT_EQ(hot_plug(), 0u);
    }

    // The settings item as the card has it, its option byte set to `option`.
    void restrict_to(uint8_t option) {
        intercept = [this,
                     option](std::span<const uint8_t> apdu) -> std::optional<std::vector<uint8_t>> {
            if (apdu.size() < 4 || apdu[1] != 0xCA || apdu[2] != 0x01 || apdu[3] != 0x04)
                return std::nullopt;
            std::vector<uint8_t> answer = cards.at(reader0)->process(apdu);
            if (answer.size() > 2) answer[0] = option;
            return answer;
        };
    }

    CK_RV make(CK_MECHANISM_TYPE type, pkcs11_object* key = nullptr) {
        const CK_MECHANISM m{type, nullptr, 0};
        std::unique_ptr<pkcs11_key_ctx> ctx;
        return make_context(m, key, token(0), ctx);
    }
};

TEST_F(SoftFactory, RestrictedModeRefusesTheOldAlgorithmsOnly) {
    const CK_MECHANISM_TYPE refused_when_restricted[] = {
        CKM_MD5,         CKM_MD5_HMAC,           CKM_SHA_1,
        CKM_SHA_1_HMAC,  CKM_MD5_KEY_DERIVATION, CKM_SHA1_KEY_DERIVATION,
        CKM_DES_ECB,     CKM_DES_CBC_PAD,        CKM_DES3_CBC,
        CKM_DES3_KEY_GEN};
    const CK_MECHANISM_TYPE always[] = {CKM_SHA256,
                                        CKM_SHA384_HMAC,
                                        CKM_SHA512_256,
                                        CKM_SHA224,
                                        CKM_AES_CBC_PAD,
                                        CKM_SHA256_KEY_DERIVATION,
                                        CKM_GENERIC_SECRET_KEY_GEN};
    for (uint8_t option : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(static_cast<int>(option));
        restrict_to(option);
        for (CK_MECHANISM_TYPE t : refused_when_restricted)
            EXPECT_EQ(make(t), option == 1 ? CKR_MECHANISM_INVALID : CKR_OK) << std::hex << t;
        for (CK_MECHANISM_TYPE t : always) EXPECT_EQ(make(t), CKR_OK) << std::hex << t;
    }
}

TEST_F(SoftFactory, Rc2AndRc4RefuseTokenKeysAndLeaveThemAsTheyWere) {
    for (CK_MECHANISM_TYPE t : {CKM_RC2_ECB, CKM_RC2_CBC, CKM_RC4, CKM_RC4_KEY_GEN}) {
        auto key = pkcs11_object::make_empty(CKO_SECRET_KEY, 0);
        key->attributes().set_bool(CKA_TOKEN, true);
        EXPECT_EQ(make(t, key.get()), CKR_MECHANISM_INVALID) << std::hex << t;
        EXPECT_FALSE(key->attributes().has(CKA_KEY_TYPE));
        key->attributes().set_bool(CKA_TOKEN, false);
        EXPECT_EQ(make(t, key.get()), CKR_OK) << std::hex << t;
    }
}

}  // namespace
}  // namespace halvesta::pkcs11::test
