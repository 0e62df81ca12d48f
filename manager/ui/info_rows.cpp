/*
 * Builds the label/value rows of two token information panes and formats their memory and firmware
 * values. Each row list reads the user PIN state from the library once per call. Labels are
 * untrimmed language texts. PIN-dependent values show "-" when the state call fails. The system
 * list also gives the tries and lock rows a third value of 2 when the state is known and locked is
 * 1.
 */
#include "manager/ui/info_rows.h"

#include "manager/core/token_api.h"
#include "manager/lang/text_source.h"
#include "manager/ui/tokens.h"

namespace halvesta::manager {

namespace {

constexpr long long one_mb = 1024 * 1024;
// The hardware version rows show the device's fixed names.
const QString info_hardware = QStringLiteral("RMV-2A");
const QString system_hardware = QStringLiteral("RMV-2");

struct pin_state {
    bool known = false;
    int tries_left = 0, max_tries = 0, locked = 0, default_pin = 0;
};

// known is true only on HMGR_OK. Otherwise the counters stay 0 and are never shown, since
// known_or_dash replaces them.
pin_state user_pin_state(token_api& api, int index) {
    pin_state s;
    s.known = api.token_get_pin_state(index, 1, &s.tries_left, &s.max_tries, &s.locked,
                                      &s.default_pin) == HMGR_OK;
    return s;
}

// A PIN state row's value; "-" when the token has no PIN to describe (never formatted).
QString known_or_dash(const pin_state& s, const QString& value) {
    return s.known ? value : QStringLiteral("-");
}

}  // namespace

QString memory_text(long long bytes) {
    // Rounds to the nearest KB: 1536 bytes gives (1536+512)/1024 = 2 KB; 511 bytes gives 0 KB.
    if (bytes < one_mb) return QStringLiteral("%1 KB").arg((bytes + 512) / 1024);
    // 1572864 bytes gives 1.5, shown as "1.50 MB".
    return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / one_mb, 0, 'f', 2);
}

QString firmware_text(int version) {
    // The high byte is the major part and the low byte a two-digit minor part: 0x0203 gives
    // "2.03". Bits above the low sixteen are ignored.
    return QString::asprintf("%d.%.2d", (version >> 8) & 0xff, version & 0xff);
}

QVector<info_row> token_info_rows(token_api& api, const token_record& t,
                                  const text_source& texts) {
    const pin_state pin = user_pin_state(api, t.index);
    // Unknown keys give empty labels, as text_source returns them.
    auto key = [&](const char* k) { return texts.text(QString::fromLatin1(k)); };
    return {
        {key("K_Info_labelName"), t.label},
        {key("K_Info_manufacture"), t.manufacturer},
        {key("K_Info_Sn"), t.serial},
        {key("K_Info_maxPinLen"), QString::number(t.info_at(HMGR_INFO_USER_PIN_MAX))},
        {key("K_Info_minPinLen"), QString::number(t.info_at(HMGR_INFO_USER_PIN_MIN))},
        {key("S_KeyTryTime"), known_or_dash(pin, QString::number(pin.tries_left))},
        {key("S_Key_Dead_State"),
         known_or_dash(pin, key(pin.locked == 1 ? "S_Key_Dead_Yes" : "S_Key_Dead_No"))},
        {key("K_IFDefaultPIN"),
         known_or_dash(pin, key(pin.default_pin != 0 ? "K_DefaultPINY" : "K_DefaultPINN"))},
        {key("K_Info_totalMemory"), memory_text(t.info_at(HMGR_INFO_TOTAL_MEMORY))},
        {key("K_Info_freeMemory"), memory_text(t.info_at(HMGR_INFO_FREE_MEMORY))},
        {key("K_Info_hardwareVer"), info_hardware},
        {key("K_Info_firmVer"), firmware_text(t.info_at(HMGR_INFO_FIRMWARE))},
    };
}

QVector<info_row> token_system_rows(token_api& api, const token_record& t,
                                    const text_source& texts) {
    const pin_state pin = user_pin_state(api, t.index);
    auto key = [&](const char* k) { return texts.text(QString::fromLatin1(k)); };
    // Computed once for both flagged rows. It is 0 when the state is unknown or not locked.
    const int bad_if_locked = pin.known && pin.locked == 1 ? 2 : 0;
    return {
        {key("K_Info_labelName"), t.label},
        {key("K_Info_manufacture"), t.manufacturer},
        {key("K_Info_model"), t.model},
        {key("K_Info_Sn"), t.serial},
        {key("K_Info_maxPinLen"), QString::number(t.info_at(HMGR_INFO_USER_PIN_MAX))},
        {key("K_Info_minPinLen"), QString::number(t.info_at(HMGR_INFO_USER_PIN_MIN))},
        {key("Admin_label_TryCount"), known_or_dash(pin, QString::number(pin.max_tries))},
        {key("S_KeyTryTime"), known_or_dash(pin, QString::number(pin.tries_left)),
         bad_if_locked},
        {key("S_Key_Dead_State"),
         known_or_dash(pin, key(pin.locked == 1 ? "S_Key_Dead_Yes" : "S_Key_Dead_No")),
         bad_if_locked},
        {key("K_Info_totalMemory"), memory_text(t.info_at(HMGR_INFO_TOTAL_MEMORY))},
        {key("K_Info_freeMemory"), memory_text(t.info_at(HMGR_INFO_FREE_MEMORY))},
        {key("K_Info_hardwareVer"), system_hardware},
        {key("K_Info_firmVer"), firmware_text(t.info_at(HMGR_INFO_FIRMWARE))},
    };
}

}  // namespace halvesta::manager
