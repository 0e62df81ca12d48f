#pragma once
// The rows of the token information list and the token half of the system information list,
// with their value formats: memory as "%d KB" (rounded) below one megabyte and "%.2f MB" from
// there on, the firmware as "%d.%.2d" of major and minor.

#include <QString>
#include <QVector>

namespace halvesta::manager {

class text_source;
class token_api;
struct token_record;

struct info_row {
    QString name;
    QString value;
    int status = 0;  // 0 good, 2 bad (the system list's icon)
};

QString memory_text(long long bytes);
QString firmware_text(int version);  // major * 256 + minor

// The token information list of `token` (the user PIN state read from the token).
QVector<info_row> token_info_rows(token_api& api, const token_record& token,
                                  const text_source& texts);
// The token rows of the system information list.
QVector<info_row> token_system_rows(token_api& api, const token_record& token,
                                    const text_source& texts);

}  // namespace halvesta::manager
