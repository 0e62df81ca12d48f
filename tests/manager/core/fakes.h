/*
 * Stands in for the token library, the prompter and the text source, so the action tests run
 * against tokens held in memory. fake_token_api keeps a vector of fake_token records, and an index
 * into that vector is the idx every call takes. Each call routed through run is logged and then
 * either returns a scripted code or runs its body against that record. Logins and PIN changes
 * alter the fake_pin records, so tries, locks and PIN values carry over from one call to the next
 * within a test. recording_prompter logs every request and answers from queues the test primes.
 * map_text_source returns each key as its own text, apart from four placeholder texts.
 */
#pragma once
// Test doubles for the manager's model: a management library with tokens in memory (scripted
// results where a test needs them, and a log of the calls made, PINs left out), a prompter that
// records what it was asked and answers as primed, and a text source that shows each key (or
// the text a test gave it).

#include "manager/core/prompter.h"
#include "manager/core/token_api.h"
#include "manager/lang/text_source.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvesta::manager::testing {

// One PIN's counters. A wrong login lowers tries_left and locks at zero. A right one restores
// tries_left to max_tries. is_default turns a right login into HMGR_DEFAULT_PIN, and change clears
// it.
struct fake_pin {
    std::string value;
    int tries_left = 10;
    int max_tries = 10;
    bool locked = false;
    bool is_default = false;
};

// The record a test edits to shape the token. Its defaults are the token the rig enumerates.
// present=false hides it from token_find and from every call that looks the token up by index.
struct fake_token {
    std::string serial = "0123456789ABCDEF";
    std::string label = "Alice";
    std::string manufacturer = "Quorvex";
    std::string model = "PylcorTessivar";
    // Copied whole by token_get_info. token_get_pin_state reads only the HMGR_INFO_INITIALISED
    // entry, and answers HMGR_E_NOT_FORMATTED while that entry is 0.
    std::array<int, HMGR_TOKEN_INFO_INTS> info{32, 8, 32, 8, 65536, 40960, 0, 0x0105, 7, 1};
    // Written by container_load_all as consecutive NUL-terminated names.
    std::vector<std::string> containers;
    // Eight characters, the shortest length the fake login accepts (8..32).
    fake_pin user{"12345678"};
    fake_pin so{"so-pin-2024"};
    bool present = true;
};

class fake_token_api : public token_api {
public:
    // Starts with one default token at index 0, which is the token the rig's token() returns.
    std::vector<fake_token> tokens{fake_token{}};
    // Calls in order, as "name(idx)" (no PIN, no other argument).
    QStringList calls;
    // The next calls of a function return these codes instead of doing their work.
    std::map<std::string, std::deque<int>> script;
    // What the last token_format, token_set_label and token_remote_unlock_upin received.
    std::optional<halvesta_format_settings> formatted;
    std::string label_set;
    std::vector<unsigned char> response;
    std::string remote_pin;
    // The provider string passed to the last remove_all_certs_from_store.
    std::string removed_provider;
    // container_load_all: these bytes (up to the buffer's size) and this length instead.
    std::optional<std::string> raw_names;
    // Replaces the *length reported after the real list is written, so a test can claim a length
    // that disagrees with the bytes.
    std::optional<int> claimed_length;

    // QStringList::filter matches anywhere in an entry and is case-sensitive. "token_login"
    // therefore also matches "token_login_so(0)".
    QStringList calls_named(const QString& prefix) const { return calls.filter(prefix); }

    // The idx of -1 makes run log the bare name, with no "(n)".
    int init_pkcs11(const char*) override {
        return run("init_pkcs11", -1, [] { return 0; });
    }
    int uninit_pkcs11() override {
        return run("uninit_pkcs11", -1, [] { return 0; });
    }

    // *count is the capacity on entry and the number found on return. Absent tokens are skipped,
    // so the indices can have gaps. Example: tokens {present, absent, present} with *count 4 fill
    // indices {0, 2} and set *count to 2.
    int token_find(int* indices, int* count) override {
        return run("token_find", -1, [&] {
            int n = 0;
            for (std::size_t i = 0; i < tokens.size() && n < *count; ++i) {
                if (tokens[i].present) indices[n++] = static_cast<int>(i);
            }
            *count = n;
            return 0;
        });
    }
    // Succeeds only when token() finds a present record at idx.
    int token_connect(int idx) override {
        return run("token_connect", idx, [&] { return token(idx) ? 0 : HMGR_E_NO_TOKEN; });
    }
    // Each string is cut and zero-padded to its buffer by put. The info ints are copied as one
    // block.
    int token_get_info(int idx, char* serial, char* label, char* manufacturer, char* model,
                       int* info) override {
        return run("token_get_info", idx, [&] {
            const fake_token* t = token(idx);
            if (t == nullptr) return HMGR_E_NO_TOKEN;
            put(serial, HMGR_SERIAL_SIZE, t->serial);
            put(label, HMGR_LABEL_SIZE, t->label);
            put(manufacturer, HMGR_MANUFACTURER_SIZE, t->manufacturer);
            put(model, HMGR_MODEL_SIZE, t->model);
            std::memcpy(info, t->info.data(), sizeof(int) * HMGR_TOKEN_INFO_INTS);
            return 0;
        });
    }
    // A nonzero user selects the user PIN, and zero selects the SO PIN. An uninitialised token is
    // refused before any PIN is read.
    int token_get_pin_state(int idx, int user, int* tries_left, int* max_tries, int* locked,
                            int* default_pin) override {
        return run("token_get_pin_state", idx, [&] {
            fake_token* t = token(idx);
            if (t == nullptr) return HMGR_E_NO_TOKEN;
            if (t->info[HMGR_INFO_INITIALISED] == 0) return HMGR_E_NOT_FORMATTED;
            const fake_pin& p = user != 0 ? t->user : t->so;
            *tries_left = p.tries_left;
            *max_tries = p.max_tries;
            *locked = p.locked ? 1 : 0;
            *default_pin = p.is_default ? 1 : 0;
            return 0;
        });
    }
    // Both login calls share login(), which picks the PIN with a pointer to member.
    int token_login(int idx, const char* pin, int* tries) override {
        return run("token_login", idx, [&] { return login(idx, &fake_token::user, pin, tries); });
    }
    int token_login_so(int idx, const char* so_pin, int* tries) override {
        return run("token_login_so", idx,
                   [&] { return login(idx, &fake_token::so, so_pin, tries); });
    }
    // Changes nothing here. Session state is kept in the table, not in the fake.
    int token_logout(int idx) override {
        return run("token_logout", idx, [] { return 0; });
    }
    int token_reload_all_objects(int idx) override {
        return run("token_reload_all_objects", idx, [] { return 0; });
    }
    int token_change_upin(int idx, const char* old_pin, const char* new_pin) override {
        return run("token_change_upin", idx,
                   [&] { return change(idx, &fake_token::user, old_pin, new_pin); });
    }
    int token_change_sopin(int idx, const char* old_so_pin, const char* new_so_pin) override {
        return run("token_change_sopin", idx,
                   [&] { return change(idx, &fake_token::so, old_so_pin, new_so_pin); });
    }
    // Checks the SO PIN by plain comparison: no length check, and no try spent when it is wrong.
    // The user PIN is replaced by a fresh fake_pin, which has 10 tries, is unlocked and is not the
    // default.
    int token_set_upin(int idx, const char* so_pin, const char* new_pin) override {
        return run("token_set_upin", idx, [&] {
            fake_token* t = token(idx);
            if (t == nullptr) return HMGR_E_NO_TOKEN;
            if (t->so.value != so_pin) return HMGR_E_PIN_INCORRECT;
            t->user = fake_pin{new_pin};
            return 0;
        });
    }
    // Copies at most HMGR_SET_LABEL_SIZE bytes, stopping earlier at a NUL. The label is recorded
    // and 0 returned even when no token is present.
    int token_set_label(int idx, const char* label) override {
        return run("token_set_label", idx, [&] {
            label_set.assign(label, strnlen(label, HMGR_SET_LABEL_SIZE));
            if (fake_token* t = token(idx)) t->label = label_set;
            return 0;
        });
    }
    // Only records the settings. The token's PINs and its initialised flag stay as they were, so a
    // test that needs the new PINs sets them itself.
    int token_format(int idx, const halvesta_format_settings* settings) override {
        return run("token_format", idx, [&] {
            formatted = *settings;
            return 0;
        });
    }
    // Fills byte i with 0xA0 + i. The challenge test expects "A0" through "AF" from this.
    int token_get_challenge(int idx, unsigned char* challenge) override {
        return run("token_get_challenge", idx, [&] {
            for (int i = 0; i < HMGR_CHALLENGE_SIZE; ++i)
                challenge[i] = static_cast<unsigned char>(0xA0 + i);
            return 0;
        });
    }
    // Copies length response bytes, and a fixed HMGR_NEW_PIN_BUFFER bytes of the new PIN, padding
    // after its terminator included. The challenge test expects "abcdefgh" followed by 24 NULs.
    int token_remote_unlock_upin(int idx, const unsigned char* bytes, int length,
                                 const char* new_pin) override {
        return run("token_remote_unlock_upin", idx, [&] {
            response.assign(bytes, bytes + length);
            remote_pin.assign(new_pin, HMGR_NEW_PIN_BUFFER);
            return 0;
        });
    }
    // Writes the token's real list first. raw_names then overwrites the start of the buffer,
    // capped at HMGR_CONTAINER_LIST_SIZE bytes. The bytes after the overlay are not cleared, so
    // names from the real list can remain behind shorter raw bytes. *length stays the real list's
    // length unless claimed_length is set.
    int container_load_all(int idx, char* names, int* length) override {
        return run("container_load_all", idx, [&] {
            const fake_token* t = token(idx);
            if (t == nullptr) return HMGR_E_NO_TOKEN;
            int used = 0;
            for (const std::string& n : t->containers) {
                std::memcpy(names + used, n.c_str(), n.size() + 1);
                used += static_cast<int>(n.size()) + 1;
            }
            *length = used;
            if (raw_names)
                std::memcpy(names, raw_names->data(),
                            std::min<std::size_t>(raw_names->size(), HMGR_CONTAINER_LIST_SIZE));
            if (claimed_length) *length = *claimed_length;
            return 0;
        });
    }
    // This call and the certificate, container and file calls after it bypass run. They are never
    // logged, cannot be scripted, and always give the same fixed answer: no certificate, no key,
    // success, or a file or parse error.
    int container_get_cert(int, const char*, int, unsigned char*, int*) override {
        return HMGR_E_NO_CERTIFICATE;
    }
    int container_get_pubkey(int, const char*, int, int*, int*) override { return HMGR_E_NO_KEY; }
    int container_get_prikey(int, const char*, int, int*, int*) override { return HMGR_E_NO_KEY; }
    int container_create_new(int, const char*) override { return 0; }
    int container_delete(int, const char*) override { return 0; }
    int container_delete_cert(int, const char*, int) override { return 0; }
    // Always reports zero standalone certificates.
    int token_find_standalone_certs(int, int* count) override {
        *count = 0;
        return 0;
    }
    int token_get_cert(int, int, unsigned char*, int*) override { return HMGR_E_NO_CERTIFICATE; }
    int token_delete_cert(int, int) override { return 0; }
    int container_addcert_to_store(const char*, const char*, int, int,
                                   const unsigned char*) override {
        return 0;
    }
    // Logged as the bare name, because it takes no token index.
    int remove_all_certs_from_store(const char* provider) override {
        return run("remove_all_certs_from_store", -1, [&] {
            removed_provider = provider;
            return 0;
        });
    }
    int helper_add_root_cert_to_store(int, const unsigned char*, int) override { return 0; }
    int pkcs12_file_parse(const char*, const char*, int*) override { return HMGR_E_FILE; }
    int p7b_file_parse(const char*, int*) override { return HMGR_E_FILE; }
    int pkcs12_file_get_certinfo(int, int*) override { return HMGR_E_NOT_PARSED; }
    int p7b_file_get_certinfo(int, int*) override { return HMGR_E_NOT_PARSED; }
    int pkcs12_import_certificate(int, const char*, int, int) override { return HMGR_E_NOT_PARSED; }
    int x509_import_certificate(int, const char*) override { return HMGR_E_FILE; }
    int x509_import_container_certificate(int, const char*, int, const char*) override {
        return HMGR_E_FILE;
    }
    int p7b_import_certificate(int, const char*, int, int) override { return HMGR_E_NOT_PARSED; }
    int x509_get_certificate_container(int, const unsigned char*, int, int*, char*) override {
        return HMGR_E_NO_KEY;
    }
    int helper_get_cert_info2(const unsigned char*, int, halvesta_cert_info*) override {
        return HMGR_E_FILE_FORMAT;
    }

private:
    // Logs the call first, so a scripted call is still recorded. A queued code is then returned
    // instead of running the body. The token is left untouched and the body's out-parameters, such
    // as *tries, are not written. script[name] adds an empty queue for every name called.
    template <class F>
    int run(const char* name, int idx, F body) {
        // Gives "token_login(0)" for an index, or "token_find" when idx is negative.
        calls << (idx < 0 ? QString::fromLatin1(name)
                          : QStringLiteral("%1(%2)").arg(QLatin1String(name)).arg(idx));
        auto& queue = script[name];
        if (!queue.empty()) {
            const int rv = queue.front();
            queue.pop_front();
            return rv;
        }
        return body();
    }
    // Returns null for an index out of range or for an absent token, which the calls turn into
    // HMGR_E_NO_TOKEN.
    fake_token* token(int idx) {
        if (idx < 0 || idx >= static_cast<int>(tokens.size()) ||
            !tokens[static_cast<std::size_t>(idx)].present)
            return nullptr;
        return &tokens[static_cast<std::size_t>(idx)];
    }
    // Clears the whole buffer, then copies at most size - 1 bytes, so the result always ends in a
    // NUL. Example: size 4 and "ABCDEF" give "ABC\0". size must be at least 1.
    static void put(char* out, std::size_t size, const std::string& s) {
        std::memset(out, 0, size);
        std::memcpy(out, s.data(), std::min(s.size(), size - 1));
    }
    // Checks in this order: token, length, lock, value. A PIN of the wrong length on a locked
    // token therefore gets HMGR_E_PIN_LEN, not HMGR_E_PIN_LOCKED.
    int login(int idx, fake_pin fake_token::*which, const char* pin, int* tries) {
        fake_token* t = token(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        fake_pin& p = t->*which;
        // As the library: lengths are checked before the token is asked, and no tries reported.
        if (const std::size_t n = std::strlen(pin); n < 8 || n > 32) {
            *tries = 0;
            return HMGR_E_PIN_LEN;
        }
        if (p.locked) {
            *tries = 0;
            return HMGR_E_PIN_LOCKED;
        }
        if (p.value != pin) {
            // Floors at 0. Example: tries_left 1 and a wrong PIN give 0, locked, and *tries 0,
            // which the action shows as K_Dead.
            p.tries_left = std::max(0, p.tries_left - 1);
            p.locked = p.tries_left == 0;
            *tries = p.tries_left;
            return HMGR_E_PIN_INCORRECT;
        }
        // A right PIN restores the full count, even after earlier failures.
        p.tries_left = p.max_tries;
        *tries = p.tries_left;
        return p.is_default ? HMGR_DEFAULT_PIN : 0;
    }
    // No length check and no try spent when the old PIN is wrong. Success clears is_default.
    int change(int idx, fake_pin fake_token::*which, const char* old_pin, const char* new_pin) {
        fake_token* t = token(idx);
        if (t == nullptr) return HMGR_E_NO_TOKEN;
        fake_pin& p = t->*which;
        if (p.value != old_pin) return HMGR_E_PIN_INCORRECT;
        p.value = new_pin;
        p.is_default = false;
        return 0;
    }
};

// Records every request in order. Without primed answers it says Yes to questions and cancels the
// SO PIN dialog.
class recording_prompter final : public prompter {
public:
    // Everything asked, in order: "inform:TEXT", "ask:TEXT", "so_pin", "focus:FIELD".
    QStringList log;
    std::deque<bool> yes_no_answers;             // default: Yes
    std::deque<std::optional<QString>> so_pins;  // nullopt: cancelled; default: cancelled

    // Drops the seven-character "inform:" prefix and skips every other kind of entry.
    QStringList informs() const {
        QStringList out;
        for (const QString& l : log) {
            if (l.startsWith(QLatin1String("inform:"))) out << l.mid(7);
        }
        return out;
    }

    void inform(const QString& text) override { log << QStringLiteral("inform:") + text; }
    // Says Yes once the queue is empty.
    bool ask_yes_no(const QString& text) override {
        log << QStringLiteral("ask:") + text;
        if (yes_no_answers.empty()) return true;
        const bool a = yes_no_answers.front();
        yes_no_answers.pop_front();
        return a;
    }
    // A nullopt at the front is popped and cancels the dialog. An empty queue cancels without
    // popping. pin is written only when an answer is given.
    bool ask_so_pin(QString& pin) override {
        log << QStringLiteral("so_pin");
        if (so_pins.empty() || !so_pins.front()) {
            if (!so_pins.empty()) so_pins.pop_front();
            return false;
        }
        pin = *so_pins.front();
        so_pins.pop_front();
        return true;
    }
    void focus(const QString& field) override { log << QStringLiteral("focus:") + field; }
};

// Each key's text is the key itself unless a test gave another; the placeholder texts carry
// their %d so that the composed messages show the numbers.
class map_text_source final : public text_source {
public:
    // Only these four keys carry %d. Every other key comes back as itself, so a composed message
    // reads like "K_PIN_Error\nK_Try_Time(9)".
    QMap<QString, QString> texts{
        {QStringLiteral("K_Try_Time"), QStringLiteral("K_Try_Time(%d)")},
        {QStringLiteral("K_OldCheck"), QStringLiteral("K_OldCheck(%d)")},
        {QStringLiteral("P_GenError"), QStringLiteral("P_GenError(%d)")},
        {QStringLiteral("P_UnlockError"), QStringLiteral("P_UnlockError(%d)")},
    };
    // A key that is not in texts returns the key itself.
    QString text(QStringView key) const override {
        return texts.value(key.toString(), key.toString());
    }
    // Always 0, whatever the key.
    int number(QStringView) const override { return 0; }
};

}  // namespace halvesta::manager::testing
