#pragma once
// A row of the window's two-column lists (name, value) with the system list's status icon, and
// the rows the window composes itself: the token information list as core gives it, and the
// first token's rows of the system information list.

#include <QList>
#include <QString>

namespace halvesta::manager {

class text_source;
class token_api;
struct token_record;

struct list_row {
    QString name;
    QString value;
    int status = 0;  // 0 good, 2 bad (the system list's icon)
};

// The token information list of page 0 (rows and formats from core).
QList<list_row> token_info_list(token_api& api, const token_record& token,
                                const text_source& texts);
// The token rows of the system information list: label, manufacturer, model, serial, PIN
// lengths, maximum and remaining tries, locked state, memory, hardware ("RMV-2") and firmware.
QList<list_row> token_system_rows(token_api& api, const token_record& token,
                                  const text_source& texts);

}  // namespace halvesta::manager
