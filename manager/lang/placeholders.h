#pragma once
// The placeholders of a language text: "%d" (a number) and "%s" (a text), filled in order; "%%"
// is a percent sign; any other '%' is plain text. Texts are filled here, never handed to printf,
// so a language file cannot steer a format string.

#include <QString>
#include <QStringList>
#include <QStringView>

namespace halvesta::manager {

// The placeholders of `text` in order, as their letters ("d", "ds", "").
QString placeholder_signature(QStringView text);

// `text` with its placeholders replaced by `values` in order (a placeholder without a value
// becomes empty; values left over are ignored) and "%%" by "%".
QString fill_placeholders(QStringView text, const QStringList& values);

}  // namespace halvesta::manager
