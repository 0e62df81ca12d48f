#pragma once
// The format page's values, their defaults ("Initconfig.ini" or the built-in ones), and the
// 164-byte settings record token_format takes.

#include "mgrlib/halvesta_mgrlib.h"

#include <QString>

namespace halvesta::manager {

// "Initconfig.ini", section "InitData".
struct init_config {
    QString label;             // LabelName
    QString default_so_pin;    // default_sopin
    QString default_user_pin;  // default_upin
    int user_pin_tries = 10;   // uPinRetryTimes
    int so_pin_tries = 10;     // soPinRetryTimes
    int disable_cd = 0;        // disableCD (kept, not applied to the page)

    // Wipes the two PINs.
    void wipe_pins();
};

// What the format page holds when the action runs.
struct format_page {
    QString label = QStringLiteral("Halvesta");
    QString issuer = QStringLiteral("Quorvex");
    // No PIN is built in: the administrator types them, or "Initconfig.ini" brings them.
    QString so_pin;
    QString user_pin;
    int so_pin_min = 8;
    int so_pin_max = 32;
    int user_pin_min = 8;
    int user_pin_max = 32;
    int user_pin_tries = 10;
    int so_pin_tries = 10;
    bool disable_cd = false;
};

// The page's ranges: lengths 8-32, tries 1-15.
inline constexpr int pin_length_floor = 8;
inline constexpr int pin_length_ceiling = 32;
inline constexpr int tries_floor = 1;
inline constexpr int tries_ceiling = 15;

// The page as opened: the built-in values, replaced by those of `config` when there is one.
format_page format_page_defaults(const init_config* config);

// The record for token_format: the trimmed label, the token's manufacturer and the page's issuer
// (each cut at a character boundary to fit its 32 bytes), both PINs zero-padded, the tries
// clamped to 1-15, 0xFF (keep the token's algorithm mode) and 0. The caller wipes it.
halvesta_format_settings build_format_settings(const format_page& page,
                                               const QString& manufacturer);

// The UTF-8 bytes of `text` cut at a character boundary to at most `limit` bytes, zero-padded to
// `width`.
void put_text_field(char* out, std::size_t width, const QString& text, std::size_t limit);

}  // namespace halvesta::manager
