/*
 * Composes the actions' message strings from language texts looked up by Latin-1 key, adding tries
 * counts, ranges and error codes so that every caller words a case the same way.
 */
#include "manager/core/messages.h"

namespace halvesta::manager {

QString text(const text_source& texts, const char* key) {
    return texts.text(QString::fromLatin1(key));
}

QString with_number(const QString& text, int n) {
    const qsizetype at = text.indexOf(QLatin1String("%d"));
    // Example: "Tries left" and 3 gives "Tries left 3".
    if (at < 0) return text + QLatin1Char(' ') + QString::number(n);
    QString out = text;
    // Only the first "%d" is replaced: "%d of %d" with 2 gives "2 of %d".
    return out.replace(at, 2, QString::number(n));
}

QString hex_code(int code) {
    // The cast to uint shows a negative code as its 32-bit pattern: -1 gives "FFFFFFFF" and 255
    // gives "000000FF".
    return QStringLiteral("%1").arg(static_cast<uint>(code), 8, 16, QLatin1Char('0')).toUpper();
}

QString wrong_pin_text(const text_source& texts, int tries) {
    return text(texts, "K_PIN_Error") + QLatin1Char('\n') +
           with_number(text(texts, "K_Try_Time"), tries);
}

QString set_failed_text(const text_source& texts, int code) {
    return text(texts, "K_Set_No") + text(texts, "K_ErrorCODE_Str") + QLatin1String(" = 0x") +
           hex_code(code);
}

QString change_failed_text(const text_source& texts, int code) {
    return text(texts, "Change_No") + text(texts, "K_ErrorCODE_Str") + QLatin1String(" = 0x") +
           hex_code(code);
}

QString so_set_failed_text(const text_source& texts, int code) {
    return text(texts, "K_Set_No") + text(texts, "K_ErrorCODE_Str") + QLatin1String(" 0x") +
           hex_code(code);
}

QString range_text(const text_source& texts, const char* key, int min, int max) {
    // Example: a text T with min 6 and max 16 gives "T(6--16)".
    return QStringLiteral("%1(%2--%3)")
        .arg(text(texts, key), QString::number(min), QString::number(max));
}

}  // namespace halvesta::manager
