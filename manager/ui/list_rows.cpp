/*
 * Turns core's token data into two-column list rows for the window. token_info_list copies core's
 * information rows and resets each status to good. token_system_rows reads the user PIN state
 * once, builds the system list's fixed rows with names looked up by text key, and marks the
 * tries-left and locked rows bad only when that read succeeded and reported the PIN as locked.
 */
#include "manager/ui/list_rows.h"

#include "manager/core/token_info.h"
#include "manager/lang/text_source.h"

namespace halvesta::manager {

namespace {
// The system list names the hardware by the device's short name.
const QString system_hardware = QStringLiteral("RMV-2");
}  // namespace

QList<list_row> token_info_list(token_api& api, const token_record& token,
                                const text_source& texts) {
    QList<list_row> rows;
    // Each core row keeps its caption and value, but its status is forced to 0, so the information
    // list never shows a bad icon.
    for (const info_row& row : token_info_rows(api, token, texts))
        rows.push_back({row.caption, row.value, 0});
    return rows;
}

QList<list_row> token_system_rows(token_api& api, const token_record& t, const text_source& texts) {
    pin_state pin;
    // The PIN state is read once for all three PIN rows; any result other than HMGR_OK makes
    // `known` false, and those rows are then left blank.
    const bool known = read_pin_state(api, t.index, true, pin) == HMGR_OK;
    auto key = [&](const char* k) { return texts.text(QString::fromLatin1(k)); };
    // A PIN row is empty when the token has no PIN to describe (never formatted), as on page 0.
    auto pin_value = [&](const QString& value) { return known ? value : QString(); };
    // A failed read gives 0 whatever `pin` holds; a successful read of a locked PIN gives 2 on
    // both the tries-left row and the locked-state row.
    const int bad_if_locked = known && pin.locked ? 2 : 0;
    // Rows given without a third value keep status 0 from the member default; this order is the
    // order the list shows.
    return {
        {key("K_Info_labelName"), t.label},
        {key("K_Info_manufacture"), t.manufacturer},
        {key("K_Info_model"), t.model},
        {key("K_Info_Sn"), t.serial},
        {key("K_Info_maxPinLen"), QString::number(t.user_pin_max())},
        {key("K_Info_minPinLen"), QString::number(t.user_pin_min())},
        {key("Admin_label_TryCount"), pin_value(QString::number(pin.max_tries))},
        {key("S_KeyTryTime"), pin_value(QString::number(pin.tries_left)), bad_if_locked},
        {key("S_Key_Dead_State"), pin_value(key(pin.locked ? "S_Key_Dead_Yes" : "S_Key_Dead_No")),
         bad_if_locked},
        {key("K_Info_totalMemory"), memory_text(t.total_memory())},
        {key("K_Info_freeMemory"), memory_text(t.free_memory())},
        {key("K_Info_hardwareVer"), system_hardware},
        {key("K_Info_firmVer"), firmware_text(t.firmware())},
    };
}

}  // namespace halvesta::manager
