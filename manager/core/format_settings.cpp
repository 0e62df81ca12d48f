/*
 * Fills the format page from the optional settings and packs the page into the fixed-width record
 * that token_format takes. format_page_defaults() copies the configured label and PINs and clamps
 * both tries counts, and build_format_settings() writes each text into its field through
 * put_text_field(). In both paths the tries are clamped to the range 1-15, so out-of-range
 * settings still give a valid record.
 */
#include "manager/core/format_settings.h"

#include "manager/core/pin_text.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

namespace halvesta::manager {

void init_config::wipe_pins() {
    wipe_text(default_so_pin);
    wipe_text(default_user_pin);
}

format_page format_page_defaults(const init_config* config) {
    format_page page;
    if (config == nullptr) return page;
    page.label = config->label;
    page.so_pin = config->default_so_pin;
    page.user_pin = config->default_user_pin;
    // A configured 0 becomes 1 and a 20 becomes 15; a null config keeps the struct's own defaults.
    page.user_pin_tries = std::clamp(config->user_pin_tries, tries_floor, tries_ceiling);
    page.so_pin_tries = std::clamp(config->so_pin_tries, tries_floor, tries_ceiling);
    return page;
}

// The whole width is zeroed first, so every byte after the copied text is 0; n is the smallest of
// the text's length, the limit and the width.
void put_text_field(char* out, std::size_t width, const QString& text, std::size_t limit) {
    std::memset(out, 0, width);
    QByteArray utf8 = text.toUtf8();
    std::size_t n = std::min({static_cast<std::size_t>(utf8.size()), limit, width});
    // Back up over continuation bytes so that no character is cut in half.
    if (n < static_cast<std::size_t>(utf8.size())) {
        // When the cut falls inside a character, n steps back to that character's first byte: "é"
        // is C3 A9, so with a limit of 1 the byte at index 1 is a continuation and n drops to 0.
        while (n > 0 &&
               (static_cast<unsigned char>(utf8[static_cast<qsizetype>(n)]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(out, utf8.constData(), n);
    // The temporary UTF-8 copy is wiped because it can hold secret text.
    wipe_bytes(utf8);
}

halvesta_format_settings build_format_settings(const format_page& page,
                                               const QString& manufacturer) {
    halvesta_format_settings s{};
    // The label's limit is one byte short of its field, so the label always ends in a zero; the
    // manufacturer and issuer may fill all 32 bytes with no terminator.
    put_text_field(s.label, sizeof s.label, page.label.trimmed(), sizeof s.label - 1);
    put_text_field(s.manufacturer, sizeof s.manufacturer, manufacturer, sizeof s.manufacturer);
    put_text_field(s.issuer, sizeof s.issuer, page.issuer, sizeof s.issuer);
    const pin_text so_pin(page.so_pin);
    const pin_text user_pin(page.user_pin);
    so_pin.copy_padded(s.so_pin, sizeof s.so_pin);
    user_pin.copy_padded(s.user_pin, sizeof s.user_pin);
    s.user_pin_tries =
        static_cast<unsigned char>(std::clamp(page.user_pin_tries, tries_floor, tries_ceiling));
    s.so_pin_tries =
        static_cast<unsigned char>(std::clamp(page.so_pin_tries, tries_floor, tries_ceiling));
    s.restricted = 0xFF;
    s.cd_option = 0;
    return s;
}

}  // namespace halvesta::manager
