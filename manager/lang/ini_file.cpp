/*
 * Wraps the ini:: reader and writer for Qt code. load() and parse() turn a file's bytes into a
 * document through ini::decode and ini::document::parse, and state_ records whether the file was
 * read, missing or unreadable. The getters convert names to UTF-8 for lookups and convert results
 * back to QString. write_ini_values() reads and decodes the existing file, applies each value to
 * its text, encodes it back with the encoding it came from and saves it through QSaveFile.
 */
#include "manager/lang/ini_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace halvesta::manager {
namespace {

std::span<const std::uint8_t> bytes_of(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()),
            static_cast<std::size_t>(b.size())};
}

std::string utf8(QStringView s) {
    return s.toUtf8().toStdString();
}

QString qt(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The file's bytes, or nothing when it cannot be read whole or exceeds the size limit.
std::optional<QByteArray> read_bounded(QFile& file) {
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Reading one byte past the limit tells a file of exactly the limit from a larger one: with a
    // limit of 100, reading 101 bytes means the file is too large.
    const QByteArray bytes = file.read(static_cast<qint64>(ini::max_file_size) + 1);
    if (file.error() != QFileDevice::NoError ||
        bytes.size() > static_cast<qsizetype>(ini::max_file_size))
        return std::nullopt;
    return bytes;
}

}  // namespace

ini_file ini_file::load(const QString& path) {
    QFile file(path);
    ini_file out;
    // A path that exists but is not a regular file, such as a folder, counts as unreadable rather
    // than missing.
    if (!QFileInfo(path).isFile()) {
        out.state_ = QFileInfo::exists(path) ? file_state::unreadable : file_state::missing;
        return out;
    }
    const std::optional<QByteArray> bytes = read_bounded(file);
    if (!bytes) {
        out.state_ = file_state::unreadable;
        return out;
    }
    // A decoding failure gives unreadable, which callers can tell apart from a file that parsed
    // but lacks a key.
    return parse(*bytes);
}

ini_file ini_file::parse(const QByteArray& bytes) {
    ini_file out;
    const std::optional<ini::decoded> text = ini::decode(bytes_of(bytes));
    if (!text) {
        out.state_ = file_state::unreadable;
        return out;
    }
    out.doc_ = ini::document::parse(text->utf8);
    out.state_ = file_state::read;
    return out;
}

std::optional<QString> ini_file::value(QStringView section, QStringView key) const {
    const std::string* v = doc_.find(utf8(section), utf8(key));
    // An absent key gives nothing, while a key present with an empty value gives an empty string.
    if (!v) return std::nullopt;
    return qt(*v);
}

QString ini_file::value_or(QStringView section, QStringView key, const QString& fallback) const {
    return value(section, key).value_or(fallback);
}

int ini_file::integer(QStringView section, QStringView key, int fallback) const {
    const std::string* v = doc_.find(utf8(section), utf8(key));
    if (!v) return fallback;
    // A value that is present but has no leading integer also gives the fallback.
    return ini::leading_integer(*v).value_or(fallback);
}

QStringList ini_file::sections() const {
    QStringList out;
    const auto& all = doc_.sections();
    // The loop starts at index 1, so the first entry of the document's sections is never listed.
    for (std::size_t i = 1; i < all.size(); ++i) out.push_back(qt(all[i].name));
    return out;
}

bool ini_file::has_section(QStringView section) const {
    // An empty name is always false, without asking the document.
    return !section.isEmpty() && doc_.has_section(utf8(section));
}

std::optional<int> leading_integer(QStringView text) {
    return ini::leading_integer(utf8(text));
}

bool write_ini_value(const QString& path, QStringView section, QStringView key, QStringView value) {
    return write_ini_values(path, section, {{key.toString(), value.toString()}});
}

bool write_ini_values(const QString& path, QStringView section, const ini_values& values) {
    const std::string s = utf8(section);
    std::vector<std::pair<std::string, std::string>> entries;
    // Every key and value is checked before the file is touched, so one entry that cannot be
    // written makes the call fail with the file unchanged.
    for (const auto& [key, value] : values) {
        entries.emplace_back(utf8(key), utf8(value));
        if (!ini::writable(s, entries.back().first, entries.back().second)) return false;
    }

    ini::decoded old;
    // A missing file starts from a default-constructed decoded. An existing file that cannot be
    // read or decoded makes the call fail rather than be overwritten.
    if (QFile current(path); current.exists()) {
        const std::optional<QByteArray> bytes = read_bounded(current);
        if (!bytes) return false;
        std::optional<ini::decoded> text = ini::decode(bytes_of(*bytes));
        if (!text) return false;
        old = std::move(*text);
    }
    std::string text = std::move(old.utf8);
    // The values are applied one after another to the same text, in the order given.
    for (const auto& [key, value] : entries) text = ini::with_value(text, s, key, value);
    // Encoding with old.from writes the file back in the encoding it was read from.
    const std::string out = ini::encode(text, old.from);

    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so a failed
    // write leaves the old file as it was.
    if (!file.open(QIODevice::WriteOnly)) return false;
    const auto size = static_cast<qint64>(out.size());
    if (file.write(out.data(), size) != size) {
        // After cancelWriting() the target is not replaced, and the partial temporary file is
        // discarded.
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace halvesta::manager
