/*
 * Builds the rows of the token information list from a token_record and, when it can be read, the
 * user PIN state. It also formats memory sizes and the firmware version for display. The overload
 * that takes the library reads the PIN state first, and a failed read becomes a null state. The
 * rows then show empty values for the tries, locked and default-PIN entries.
 */
#include "manager/core/token_info.h"

namespace halvesta::manager {

namespace {

constexpr std::int64_t one_megabyte = 1024 * 1024;

// The hardware version row shows a fixed model name.
constexpr const char* hardware_version = "RMV-2A";

}  // namespace

int read_pin_state(token_api& api, int idx, bool user, pin_state& out) {
    int tries = 0, max = 0, locked = 0, is_default = 0;
    const int rv = api.token_get_pin_state(idx, user ? 1 : 0, &tries, &max, &locked, &is_default);
    if (rv != HMGR_OK) return rv;
    // `out` changes only on success; `locked` counts only the value 1, while `is_default` counts
    // any nonzero value.
    out = pin_state{tries, max, locked == 1, is_default != 0};
    return HMGR_OK;
}

QString memory_text(std::int64_t bytes) {
    // A negative size shows as "0 KB".
    if (bytes < 0) bytes = 0;
    // Kilobytes round to nearest: 1536 bytes gives (1536 + 512) / 1024 = 2, so "2 KB"; 1048576
    // bytes gives "1.00 MB".
    if (bytes < one_megabyte)
        return QString::asprintf("%d KB", static_cast<int>((bytes + 512) / 1024));
    return QString::asprintf("%.2f MB", static_cast<double>(bytes) / one_megabyte);
}

QString firmware_text(int version) {
    // The high byte is the major and the low byte the minor, padded to two digits: 0x010A (266)
    // gives "1.10" and 0x0105 gives "1.05".
    return QString::asprintf("%d.%.2d", (version >> 8) & 0xFF, version & 0xFF);
}

QList<info_row> token_info_rows(const token_record& token, const pin_state* user_pin,
                                const text_source& texts) {
    auto by_key = [&](const char* key) { return texts.text(QString::fromLatin1(key)); };
    // Returns an empty value whenever the PIN state is unknown, not the "no" text.
    auto yes_no = [&](bool yes, const char* yes_key, const char* no_key) {
        return user_pin == nullptr ? QString() : by_key(yes ? yes_key : no_key);
    };
    const struct {
        const char* key;
        QString value;
    } rows[] = {
        {"K_Info_labelName", token.label},
        {"K_Info_manufacture", token.manufacturer},
        {"K_Info_Sn", token.serial},
        {"K_Info_maxPinLen", QString::number(token.user_pin_max())},
        {"K_Info_minPinLen", QString::number(token.user_pin_min())},
        {"S_KeyTryTime", user_pin == nullptr ? QString() : QString::number(user_pin->tries_left)},
        {"S_Key_Dead_State",
         yes_no(user_pin != nullptr && user_pin->locked, "S_Key_Dead_Yes", "S_Key_Dead_No")},
        {"K_IFDefaultPIN",
         yes_no(user_pin != nullptr && user_pin->default_pin, "K_DefaultPINY", "K_DefaultPINN")},
        {"K_Info_totalMemory", memory_text(token.total_memory())},
        {"K_Info_freeMemory", memory_text(token.free_memory())},
        {"K_Info_hardwareVer", QString::fromLatin1(hardware_version)},
        {"K_Info_firmVer", firmware_text(token.firmware())},
    };
    QList<info_row> out;
    // Each row's caption is the language text of its own key, so the caption key and the text
    // shown always match.
    for (const auto& row : rows)
        out << info_row{QString::fromLatin1(row.key), by_key(row.key), row.value};
    return out;
}

QList<info_row> token_info_rows(token_api& api, const token_record& token,
                                const text_source& texts) {
    pin_state state;
    const bool known = read_pin_state(api, token.index, true, state) == HMGR_OK;
    return token_info_rows(token, known ? &state : nullptr, texts);
}

}  // namespace halvesta::manager
