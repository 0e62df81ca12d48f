/*
 * Keeps the current language's texts in an array laid out like text_keys, found by name through
 * one hash built on first use and shared by every table, plus the four switches in switch_keys
 * order. The constructor fills the built-in texts. load writes each slot from the file's "Caption"
 * section only after the file proved readable and has that section, so a failed load leaves the
 * earlier texts untouched.
 */
#include "manager/lang/text_table.h"

#include <QHash>

#include "manager/lang/ini_file.h"
#include "manager/lang/placeholders.h"

namespace halvesta::manager {
namespace {

QString qt(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A function-local static is initialised once, even when first calls run at the same time. Every
// text_table instance shares it.
const QHash<QString, std::size_t>& key_index() {
    static const QHash<QString, std::size_t> index = [] {
        QHash<QString, std::size_t> out;
        for (std::size_t i = 0; i < text_keys.size(); ++i) out.insert(qt(text_keys[i].name), i);
        return out;
    }();
    return index;
}

}  // namespace

text_table::text_table() {
    reset_to_builtin();
}

void text_table::reset_to_builtin() {
    for (std::size_t i = 0; i < text_keys.size(); ++i) texts_[i] = qt(text_keys[i].builtin);
    switches_.fill(0);
}

QString text_table::text(QStringView key) const {
    const auto& index = key_index();
    const auto it = index.constFind(key.toString());
    // An unknown name gives an empty QString, not a built-in text.
    return it == index.cend() ? QString() : texts_[*it];
}

int text_table::number(QStringView key) const {
    // Switch names are checked first, so they answer from switches_ rather than from any text.
    for (std::size_t i = 0; i < switch_keys.size(); ++i) {
        if (key == qt(switch_keys[i].name)) return switches_[i];
    }
    const auto& index = key_index();
    const auto it = index.constFind(key.toString());
    if (it == index.cend()) return 0;
    // A text with no leading integer, or an unknown name, gives 0.
    return leading_integer(texts_[*it]).value_or(0);
}

text_table::load_result text_table::load(const QString& path) {
    const ini_file file = ini_file::load(path);
    switch (file.state()) {
        case ini_file::file_state::missing: return load_result::missing;
        case ini_file::file_state::unreadable: return load_result::unreadable;
        case ini_file::file_state::read: break;
    }
    const QString section = qt(caption_section);
    if (!file.has_section(section)) return load_result::not_a_language_file;

    // A file text "%s files" against a built-in "%d files" has signatures "s" and "d", so the
    // built-in text stays.
    for (std::size_t i = 0; i < text_keys.size(); ++i) {
        const QString builtin = qt(text_keys[i].builtin);
        const std::optional<QString> v = file.value(section, qt(text_keys[i].name));
        if (!v)
            texts_[i] = QStringLiteral(" ");
        else if (placeholder_signature(*v) != placeholder_signature(builtin))
            texts_[i] = builtin;
        else
            texts_[i] = *v;
    }
    // A loaded file without "config_Cert_Output" gives it 1, whereas reset_to_builtin leaves it 0.
    for (std::size_t i = 0; i < switch_keys.size(); ++i)
        switches_[i] = file.integer(section, qt(switch_keys[i].name), switch_keys[i].file_default);
    return load_result::loaded;
}

QString text_table::font_name() const {
    return text(u"FontName").trimmed();
}

int text_table::font_size() const {
    const int size = number(u"FontSize");
    // 12 is kept; 0, 100 or a non-number all give 0.
    return size >= 1 && size <= 72 ? size : 0;
}

}  // namespace halvesta::manager
