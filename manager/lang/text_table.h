#pragma once
// The program's text table: one text per language key and the four action switches, built-in
// at start and replaced as a whole when a language file is loaded.
//
// Loading a file (section "Caption"):
//   - a key the file lacks becomes a single space " ";
//   - a text whose placeholders (%d, %s) differ from the built-in text's is not taken: the
//     built-in text stands, so a number is never put where a text was meant or dropped;
//   - a switch the file lacks takes its file default (0, 0, 1, 0); with no file all are 0;
//   - a missing or unreadable file, or one without a "Caption" section, leaves the table as it
//     was (at start-up: the built-in texts).

#include <QString>
#include <QStringView>
#include <array>

#include "manager/lang/text_keys.h"
#include "manager/lang/text_source.h"

namespace halvesta::manager {

class text_table final : public text_source {
public:
    enum class load_result { loaded, missing, unreadable, not_a_language_file };

    text_table();  // the built-in texts, every switch 0

    // The text of a vocabulary key; an empty text for a name outside the vocabulary.
    QString text(QStringView key) const override;
    // A switch's value; for a vocabulary key the leading integer of its text (0 without one);
    // 0 for any other name.
    int number(QStringView key) const override;

    load_result load(const QString& path);
    void reset_to_builtin();

    // "FontName", or empty when the text is blank.
    QString font_name() const;
    // "FontSize" when it is a point size from 1 to 72, else 0 (keep the default font size).
    int font_size() const;

private:
    std::array<QString, text_key_count> texts_;
    std::array<int, switch_keys.size()> switches_{};
};

}  // namespace halvesta::manager
