#pragma once
// An INI file of the manager read whole into memory, with Qt strings; the rules of the format are
// in ini_syntax.h. Reading never fails: a missing, unreadable or oversized file reads as empty,
// and `state()` says which it was. Writing changes one key and keeps the rest of the file.

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>
#include <utility>

#include "manager/lang/ini_syntax.h"

class QByteArray;

namespace halvesta::manager {

class ini_file {
public:
    enum class file_state { read, missing, unreadable };

    ini_file() = default;
    // The file at `path`; a file larger than ini::max_file_size is unreadable.
    static ini_file load(const QString& path);
    // Bytes as a file would hold them.
    static ini_file parse(const QByteArray& bytes);

    file_state state() const noexcept { return state_; }
    // The value of `key` in `section` (names without regard to ASCII case), or nothing.
    std::optional<QString> value(QStringView section, QStringView key) const;
    // The value, or `fallback` when the key is absent.
    QString value_or(QStringView section, QStringView key, const QString& fallback) const;
    // The value's leading integer, or `fallback` when the key is absent or has no digits.
    int integer(QStringView section, QStringView key, int fallback) const;
    // The section names in file order, without the nameless part before the first header.
    QStringList sections() const;
    bool has_section(QStringView section) const;

private:
    ini::document doc_;
    file_state state_ = file_state::missing;
};

// The leading integer of a text by the rule of ini::leading_integer.
std::optional<int> leading_integer(QStringView text);

// Sets `key` in `section` of the file at `path` to `value`, keeping the rest of the file and its
// encoding; creates the file and its folder when missing. Written atomically (a new file renamed
// over the old). False when the names or value cannot be written as one line (ini::writable),
// when the existing file is unreadable or oversized (it is left alone), or on any I/O failure.
bool write_ini_value(const QString& path, QStringView section, QStringView key, QStringView value);

// Several keys of one section in one atomic write (key, value pairs in order; a key named twice
// ends with its last value). False, with the file unchanged, when any pair is not writable.
using ini_values = QList<std::pair<QString, QString>>;
bool write_ini_values(const QString& path, QStringView section, const ini_values& values);

}  // namespace halvesta::manager
