#include "pkcs11/device_result.h"

#include <array>
#include <utility>

namespace halvesta::pkcs11 {

namespace {

// One row per class, in the order of result_class.
constexpr std::array<std::pair<result_class, CK_RV>, 12> class_table = {{
    {result_class::success, CKR_OK},
    {result_class::wrong_pin, CKR_PIN_INCORRECT},
    {result_class::blocked, CKR_PIN_LOCKED},
    {result_class::not_logged_in, CKR_USER_NOT_LOGGED_IN},
    {result_class::no_memory, CKR_DEVICE_MEMORY},
    {result_class::not_found, CKR_DEVICE_ERROR},
    {result_class::refused, CKR_FUNCTION_FAILED},
    {result_class::not_supported, CKR_DEVICE_ERROR},
    // The token refused the data it was given: the caller's data is at fault, never the
    // device. Data operations name the error for their data (data_rv); a length refused
    // elsewhere is the module's own command at fault.
    {result_class::wrong_data, CKR_DATA_INVALID},
    {result_class::wrong_length, CKR_DEVICE_ERROR},
    {result_class::card_removed, CKR_DEVICE_REMOVED},
    {result_class::other, CKR_DEVICE_ERROR},
}};

constexpr bool table_in_class_order() {
    for (std::size_t i = 0; i < class_table.size(); ++i) {
        if (static_cast<std::size_t>(class_table[i].first) != i) return false;
    }
    return true;
}
static_assert(table_in_class_order(), "one row per result class, in class order");

}  // namespace

CK_RV device_rv(uint32_t rc) {
    return class_table[static_cast<std::size_t>(classify(rc).kind)].second;
}

CK_RV device_auth_rv(uint32_t rc) {
    switch (classify(rc).kind) {
        case result_class::wrong_pin:
        case result_class::blocked: return CKR_DEVICE_ERROR;
        default: return device_rv(rc);
    }
}

CK_RV data_rv(uint32_t rc, token_data what) {
    struct row {
        token_data what;
        CK_RV wrong_data;
        CK_RV wrong_length;
    };
    // One row per kind of data, in the order of token_data.
    static constexpr std::array<row, 3> data_table = {{
        {token_data::plain, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE},
        {token_data::ciphertext, CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {token_data::number, CKR_DATA_LEN_RANGE, CKR_DATA_LEN_RANGE},
    }};
    const row& r = data_table[static_cast<std::size_t>(what)];
    switch (classify(rc).kind) {
        case result_class::wrong_data: return r.wrong_data;
        case result_class::wrong_length: return r.wrong_length;
        default: return device_rv(rc);
    }
}

}  // namespace halvesta::pkcs11
