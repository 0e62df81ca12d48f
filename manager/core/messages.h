#pragma once
// The composed message texts of the actions, built from language texts in one place so that
// every action words the same case the same way.

#include "manager/lang/text_source.h"

#include <QString>

namespace halvesta::manager {

// `text` with its first "%d" replaced by `n`; a text without "%d" gets the number appended
// after a space, so the number is never lost to a translation that forgot its placeholder.
QString with_number(const QString& text, int n);
// The code as 8 upper-case hexadecimal digits (its 32-bit pattern).
QString hex_code(int code);

// "K_PIN_Error", a line break, "K_Try_Time" with the tries left.
QString wrong_pin_text(const text_source& texts, int tries);
// "K_Set_No" + "K_ErrorCODE_Str" + " = 0x" + the code in hexadecimal.
QString set_failed_text(const text_source& texts, int code);
// "Change_No" + "K_ErrorCODE_Str" + " = 0x" + hex: an unblock or a format that failed.
QString change_failed_text(const text_source& texts, int code);
// The same for the SO PIN change, whose form has no "=": "K_Set_No" + "K_ErrorCODE_Str" + " 0x" +
// hex.
QString so_set_failed_text(const text_source& texts, int code);
// `key`'s text followed by "(min--max)", e.g. "UPIN_E2" and the token's user PIN range.
QString range_text(const text_source& texts, const char* key, int min, int max);
// A language text by key.
QString text(const text_source& texts, const char* key);

}  // namespace halvesta::manager
