// md-host scenarios of the tray notices: the calls that notify the tray, with md-host playing
// the tray (tray_player.h). An answering tray receives each notice whole: kind 1, the UTF-16LE
// text of the message and one NUL byte (2 x characters + 1 bytes). Without a tray, or with one
// that takes nothing, every call returns what it returns with a tray: the notices never hold a
// call up nor reach its result.
#include <array>
#include <string>
#include <string_view>

#include "tools/md-host/scenario.h"
#include "tools/md-host/tray_player.h"

namespace halvesta::mdhost {
namespace {

namespace sc = md::sc;

constexpr DWORD everyone_read_user_write = 1;

// Names the library may lowercase in place.
struct name {
    // The appended NUL makes text.data() a writable C string for a library call that takes char*
    // rather than const char*.
    explicit name(const char* s) : text(s) { text.push_back('\0'); }
    char* get() { return text.data(); }
    std::string text;
};

// The PIN goes as its raw bytes with no terminator; the null last argument asks for no count of
// remaining tries.
DWORD login(run_context& r, const std::string& pin) {
    std::vector<BYTE> bytes(pin.begin(), pin.end());
    std::u16string user = u"user";
    return r.host.card().pfnCardAuthenticatePin(&r.host.card(), user.data(), bytes.data(),
                                                static_cast<DWORD>(bytes.size()), nullptr);
}

DWORD write_cert(run_context& r) {
    name d("mscp"), f("kxc06");
    // Filler bytes of the same size the create step gives the file; the content is not checked by
    // the scenario.
    std::vector<BYTE> der(300, 0x30);
    return r.host.card().pfnCardWriteFile(&r.host.card(), d.get(), f.get(), 0, der.data(),
                                          static_cast<DWORD>(der.size()));
}

struct tray_step {
    const char* what;
    DWORD (*call)(run_context&);
    DWORD expected;
    // The first empty view ends the list, so a step may expect zero, one or two notices.
    std::array<std::u16string_view, 2> notices;  // the texts the tray receives, in order
};

// The steps depend on this order: the login comes before the writes, the first write fails because
// the file is created only afterwards, and the delete leaves no kxc06 file behind.
constexpr tray_step steps[] = {
    {"CardAuthenticatePin(user) with a wrong PIN",
     [](run_context& r) { return login(r, r.opts.user_pin + "0"); },
     sc::w_wrong_chv,
     {}},
    {"CardAuthenticatePin(user)",
     [](run_context& r) { return login(r, r.opts.user_pin); },
     sc::success,
     {u"IDS_STRING_UKEY_MESSAGE_USRLOGIN"}},
    {"CardWriteFile(mscp, kxc06) before the file is there",
     write_cert,
     sc::e_file_not_found,
     {u"IDS_STRING_UKEY_MESSAGE_CERTWRITE", u"IDS_STRING_UKEY_MESSAGE_CERTWRITEFAIL"}},
    {"CardCreateFile(mscp, kxc06)",
     [](run_context& r) {
         name d("mscp"), f("kxc06");
         return r.host.card().pfnCardCreateFile(&r.host.card(), d.get(), f.get(), 300,
                                                everyone_read_user_write);
     },
     sc::success,
     {}},
    {"CardWriteFile(mscp, kxc06)",
     write_cert,
     sc::success,
     {u"IDS_STRING_UKEY_MESSAGE_CERTWRITE", u"IDS_STRING_UKEY_MESSAGE_CERTWRITEOK"}},
    {"CardDeleteFile(mscp, kxc06)",
     [](run_context& r) {
         name d("mscp"), f("kxc06");
         return r.host.card().pfnCardDeleteFile(&r.host.card(), d.get(), f.get(), 0);
     },
     sc::success,
     {}},
    {"CardSignData without signing information",
     [](run_context& r) { return r.host.card().pfnCardSignData(&r.host.card(), nullptr); },
     sc::e_invalid_parameter,
     {u"IDS_STRING_UKEY_MESSAGE_SIGNFAIL"}},
};

// The notice as the tray must receive it.
std::vector<uint8_t> expected_data(std::u16string_view text) {
    // Each UTF-16 unit goes low byte first, then one NUL byte is added; u"AB" gives 41 00 42 00
    // 00, five bytes.
    std::vector<uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    return out;
}

std::string ascii(const std::vector<uint8_t>& data) {
    std::string out;
    // Keeps the low byte of each two-byte unit so that ASCII notices print readably; the i + 1
    // bound skips the odd trailing NUL byte.
    for (size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(static_cast<char>(data[i]));
    return out;
}

void check_notices(run_context& r, const tray_step& step, const std::vector<tray_notice>& got) {
    // Counts the leading non-empty texts of the step; that is how many notices are expected.
    size_t wanted = 0;
    while (wanted < step.notices.size() && !step.notices[wanted].empty()) ++wanted;
    r.check.expect(got.size() == wanted, "  %u notice(s) received, %u expected",
                   static_cast<unsigned>(got.size()), static_cast<unsigned>(wanted));
    // Compares only the notices present on both sides; a count mismatch has already been reported
    // above.
    for (size_t i = 0; i < got.size() && i < wanted; ++i) {
        const auto want = expected_data(step.notices[i]);
        r.check.expect(got[i].kind == 1 && got[i].data == want,
                       "  notice %u: kind %lu, %u bytes \"%s\" (kind 1, %u bytes expected)",
                       static_cast<unsigned>(i), static_cast<unsigned long>(got[i].kind),
                       static_cast<unsigned>(got[i].data.size()), ascii(got[i].data).c_str(),
                       static_cast<unsigned>(want.size()));
    }
}

// The steps in order, with the tray as `how` says (none: no tray at all).
void run_steps(run_context& r, const tray_player::behaviour* how) {
    std::unique_ptr<tray_player> tray;
    if (how) {
        tray = tray_player::start(*how);
        // Without a tray the scenario stops after this one failed check, before acquiring a
        // context.
        if (!r.check.expect(tray != nullptr, "the tray is up")) return;
    }
    if (!r.check.expect_rc(r.host.acquire(), sc::success, "CardAcquireContext on the token"))
        return;
    // Notices are compared only with an answering tray; with no tray or a hung one, only the call
    // results are checked, against the same expected values.
    const bool answering = how && *how == tray_player::behaviour::answering;
    for (const tray_step& step : steps) {
        r.check.expect_rc(step.call(r), step.expected, "%s", step.what);
        // Taking right after each call relies on a notice having arrived by the time the call that
        // sent it returns.
        if (answering) check_notices(r, step, tray->take());
    }
    std::u16string user = u"user";
    // The result is not checked; the call only ends the user login before the context is deleted.
    r.host.card().pfnCardDeauthenticate(&r.host.card(), user.data(), 0);
    r.check.expect_rc(r.host.delete_context(), sc::success, "CardDeleteContext");
    tray.reset();
    // A non-zero count after CardDeleteContext fails the run even when every call returned as
    // expected.
    r.check.expect(md_host::outstanding_allocations() == 0,
                   "every allocation of the library given back (%ld left)",
                   md_host::outstanding_allocations());
}

void run_tray(run_context& r) {
    constexpr auto how = tray_player::behaviour::answering;
    run_steps(r, &how);
}

void run_no_tray(run_context& r) {
    run_steps(r, nullptr);
}

void run_hung_tray(run_context& r) {
    constexpr auto how = tray_player::behaviour::hung;
    run_steps(r, &how);
}

constexpr scenario tray_scenarios[] = {
    {"tray", "the tray notices of logins, certificate writes and signatures, whole", run_tray},
    {"tray-absent", "the same calls without a tray: the same results", run_no_tray},
    {"tray-hung", "the same calls with a tray that takes nothing: they return, same results",
     run_hung_tray},
};
// Adds the three rows to the registry during static initialisation, in the order listed.
HALVESTA_MD_HOST_SCENARIOS(tray_scenarios);

}  // namespace
}  // namespace halvesta::mdhost
