#pragma once
// The token information list of the first page: its rows in order, each a caption (language
// key and its text) and a value, as data the window only shows. Also the PIN state query the
// rows and the actions share.

#include "manager/core/token_api.h"
#include "manager/core/token_table.h"
#include "manager/lang/text_source.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace halvesta::manager {

struct pin_state {
    int tries_left = 0;
    int max_tries = 0;
    bool locked = false;
    bool default_pin = false;
};

// token_get_pin_state of the user PIN (user true) or the SO PIN; the library's code.
int read_pin_state(token_api& api, int idx, bool user, pin_state& out);

struct info_row {
    QString caption_key;
    QString caption;
    QString value;
};

// "%d KB" (rounded kilobytes) below one megabyte (1024 * 1024 bytes), "%.2f MB" from there on.
QString memory_text(std::int64_t bytes);
// "%d.%.2d" of the firmware's major and minor (major * 256 + minor).
QString firmware_text(int version);

// The rows for `token`; `user_pin` null when the PIN state could not be read (its three rows
// are then empty).
QList<info_row> token_info_rows(const token_record& token, const pin_state* user_pin,
                                const text_source& texts);
// The same, reading the user PIN state from the library.
QList<info_row> token_info_rows(token_api& api, const token_record& token,
                                const text_source& texts);

}  // namespace halvesta::manager
