// The string table of the tray messages, the same on every OS.
#include <array>

#include "minidriver/tray.h"

namespace halvesta::minidriver {
namespace {

// One row of the table: an id of tray_message and its text as a UTF-16 view of a string literal,
// so the table can be constexpr and every view stays valid for the whole run.
struct tray_entry {
    tray_message id;
    std::u16string_view text;
};

// Ids and texts as the tray program knows them.
constexpr std::array<tray_entry, 13> texts{{
    {tray_message::genkey, u"IDS_STRING_UKEY_MESSAGE_GENKEY"},
    {tray_message::genkey_fail, u"IDS_STRING_UKEY_MESSAGE_GENKEYFAIL"},
    {tray_message::genkey_ok, u"IDS_STRING_UKEY_MESSAGE_GENKEYOK"},
    {tray_message::sign_data, u"IDS_STRING_UKEY_MESSAGE_SIGNDATA"},
    {tray_message::sign_fail, u"IDS_STRING_UKEY_MESSAGE_SIGNFAIL"},
    {tray_message::sign_ok, u"IDS_STRING_UKEY_MESSAGE_SIGNOK"},
    {tray_message::cert_write, u"IDS_STRING_UKEY_MESSAGE_CERTWRITE"},
    {tray_message::cert_write_ok, u"IDS_STRING_UKEY_MESSAGE_CERTWRITEOK"},
    {tray_message::cert_write_fail, u"IDS_STRING_UKEY_MESSAGE_CERTWRITEFAIL"},
    {tray_message::admin_login, u"IDS_STRING_UKEY_MESSAGE_ADMLOGIN"},
    {tray_message::admin_logout, u"IDS_STRING_UKEY_MESSAGE_ADMLOGOUT"},
    {tray_message::user_login, u"IDS_STRING_UKEY_MESSAGE_USRLOGIN"},
    {tray_message::user_logout, u"IDS_STRING_UKEY_MESSAGE_USRLOGOUT"},
}};

}  // namespace

// A linear scan over the 13 rows returns the first row whose id matches; each id appears once, so
// row order does not change the result. For example tray_message::sign_ok (1006) gives the sixth
// row's text.
std::u16string_view tray_text(tray_message id) noexcept {
    for (const auto& t : texts) {
        if (t.id == id) return t.text;
    }
    // No row matched, as with an id cast from a number outside 1001..1013: the empty view, which
    // notify_tray takes as nothing to send.
    return {};
}

}  // namespace halvesta::minidriver
