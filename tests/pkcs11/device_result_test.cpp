// The classification of device and token results and its one mapping to CK_RV: one row per
// result, with the class, the tries it reports, and what a command and a PIN step give.
#include "pkcs11/device_result.h"
#include "platform/pcsc_api.h"
#include "vexaapi/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvesta::pkcs11::test {
namespace {

struct result_case {
    uint32_t rc;
    result_class kind;
    uint8_t tries;
    CK_RV command;   // device_rv
    CK_RV pin_step;  // pin_step_rv: a PIN fault only for a wrong or blocked PIN
};

std::string hex(uint32_t rc) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", rc);
    return text;
}

TEST(DeviceResult, EveryResultHasOneClassAndOneMapping) {
    using rc = result_class;
    const auto removed = platform::pcsc_code(SCARD_W_REMOVED_CARD);
    const std::vector<result_case> cases = {
        {0, rc::success, 0, CKR_OK, CKR_OK},
        {0x63C5, rc::wrong_pin, 5, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        {0x63C1, rc::wrong_pin, 1, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        {0x63C0, rc::blocked, 0, CKR_PIN_LOCKED, CKR_PIN_LOCKED},
        {0x6983, rc::blocked, 0, CKR_PIN_LOCKED, CKR_PIN_LOCKED},
        {0x6982, rc::not_logged_in, 0, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {0x6A84, rc::no_memory, 0, CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY},
        {0x6A82, rc::not_found, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {0x6A89, rc::refused, 0, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
        {0x6985, rc::refused, 0, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
        {0x6D00, rc::not_supported, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        // Data the token refuses is the caller's fault, never the device's.
        {0x6A80, rc::wrong_data, 0, CKR_DATA_INVALID, CKR_DATA_INVALID},
        {0x6700, rc::wrong_length, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {removed, rc::card_removed, 0, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
        {platform::pcsc_code(SCARD_E_NO_SMARTCARD), rc::card_removed, 0, CKR_DEVICE_REMOVED,
         CKR_DEVICE_REMOVED},
        {platform::pcsc_code(SCARD_W_RESET_CARD), rc::card_removed, 0, CKR_DEVICE_REMOVED,
         CKR_DEVICE_REMOVED},
        {platform::pcsc_code(SCARD_E_READER_UNAVAILABLE), rc::card_removed, 0, CKR_DEVICE_REMOVED,
         CKR_DEVICE_REMOVED},
        // Statuses that read like success elsewhere, local codes and transport failures: none
        // of them is success, so none of them logs anyone in, and none is a PIN fault.
        {vexaapi::status_ok, rc::other, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {0x6300, rc::other, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {0x64C3, rc::other, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {0x6988, rc::other, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {vexaapi::result_failed, rc::other, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {vexaapi::result_unusable, rc::other, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {vexaapi::result_bad_length, rc::other, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {vexaapi::result_bad_answer, rc::other, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {platform::pcsc_code(SCARD_E_TIMEOUT), rc::other, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {0x163C3, rc::other, 0, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    };
    for (const result_case& c : cases) {
        SCOPED_TRACE(hex(c.rc));
        const vexaapi::classified got = classify(c.rc);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.tries, c.tries);
        EXPECT_EQ(got.ok(), c.rc == 0);
        EXPECT_EQ(device_rv(c.rc), c.command);
        EXPECT_EQ(pin_step_rv(c.rc), c.pin_step);
    }
}

// A data command's refusal is named for its data: what the caller gave, never the device.
TEST(DeviceResult, RefusedDataIsNamedForItsOperation) {
    struct data_case {
        uint32_t rc;
        token_data what;
        CK_RV rv;
    };
    const std::vector<data_case> cases = {
        {0x6A80, token_data::plain, CKR_DATA_INVALID},
        {0x6700, token_data::plain, CKR_DATA_LEN_RANGE},
        {0x6A80, token_data::ciphertext, CKR_ENCRYPTED_DATA_INVALID},
        {0x6700, token_data::ciphertext, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {0x6A80, token_data::number, CKR_DATA_LEN_RANGE},
        {0x6700, token_data::number, CKR_DATA_LEN_RANGE},
        {0, token_data::ciphertext, CKR_OK},
        {0x6982, token_data::plain, CKR_USER_NOT_LOGGED_IN},
        {0x6985, token_data::number, CKR_FUNCTION_FAILED},
        {platform::pcsc_code(SCARD_W_REMOVED_CARD), token_data::ciphertext, CKR_DEVICE_REMOVED},
        {vexaapi::result_failed, token_data::plain, CKR_DEVICE_ERROR},
    };
    for (const data_case& c : cases) {
        SCOPED_TRACE(hex(c.rc));
        EXPECT_EQ(data_rv(c.rc, c.what), c.rv);
    }
}

// A device authentication that fails names the token's own key, never the caller's PIN; a
// pulled token and the other failures keep their command mapping.
TEST(DeviceResult, RefusedDeviceKeyIsNoPinFault) {
    const std::vector<std::pair<uint32_t, CK_RV>> cases = {
        {0, CKR_OK},
        {0x63C9, CKR_DEVICE_ERROR},
        {0x63C0, CKR_DEVICE_ERROR},
        {0x6983, CKR_DEVICE_ERROR},
        {0x6A82, CKR_DEVICE_ERROR},
        {0x6985, CKR_FUNCTION_FAILED},
        {platform::pcsc_code(SCARD_W_REMOVED_CARD), CKR_DEVICE_REMOVED},
        {vexaapi::result_failed, CKR_DEVICE_ERROR},
    };
    for (const auto& [rc, rv] : cases) {
        SCOPED_TRACE(hex(rc));
        EXPECT_EQ(device_auth_rv(rc), rv);
    }
}

}  // namespace
}  // namespace halvesta::pkcs11::test
