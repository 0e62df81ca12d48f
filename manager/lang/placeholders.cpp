/*
 * Handles the "%d" and "%s" placeholders of language texts. walk splits a text into literal runs
 * and placeholders, and "%%" yields a literal '%'. placeholder_signature reduces a text to its
 * sequence of placeholder letters, which can be compared between texts. fill_placeholders
 * substitutes values in order.
 */
#include "manager/lang/placeholders.h"

namespace halvesta::manager {
namespace {

// Walks `text`, calling on_text for plain runs and on_placeholder for each %d / %s.
template <typename Text, typename Placeholder>
void walk(QStringView text, Text&& on_text, Placeholder&& on_placeholder) {
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar next = i + 1 < text.size() ? text[i + 1] : QChar();
        if (text[i] == u'%' && (next == u'd' || next == u's')) {
            on_placeholder(next);
            i += 2;
        } else if (text[i] == u'%' && next == u'%') {
            on_text(QStringView(u"%"));
            i += 2;
        } else {
            on_text(text.mid(i, 1));
            ++i;
        }
    }
}

}  // namespace

QString placeholder_signature(QStringView text) {
    QString out;
    walk(
        text, [](QStringView) {}, [&](QChar c) { out += c; });
    return out;
}

QString fill_placeholders(QStringView text, const QStringList& values) {
    QString out;
    out.reserve(text.size());
    qsizetype next = 0;
    walk(
        text, [&](QStringView s) { out += s; },
        [&](QChar) {
            // Placeholders beyond the values given write nothing, and extra values are ignored.
            if (next < values.size()) out += values[next];
            ++next;
        });
    return out;
}

}  // namespace halvesta::manager
