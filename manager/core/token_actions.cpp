/*
 * Carries out the token manager's actions against token_api, asks the user through prompter, and
 * reports results in language texts. Each PIN action first takes the PINs out of their edit fields
 * into pin_text, so the fields end up wiped whatever the outcome. It then runs checks (token
 * present, initialised, not locked, no replug pending), each of which shows its own message and
 * stops the action on failure. Results go back as an action_outcome naming the fields to clear,
 * the page to show and whether the tree changed. The current token's session_state is kept in step
 * with every login and logout sent to the token.
 */
#include "manager/core/token_actions.h"

#include "crypto/secure.h"
#include "manager/core/fields.h"
#include "manager/core/init_config_file.h"
#include "manager/core/messages.h"
#include "manager/core/pin_text.h"
#include "manager/core/token_info.h"

#include <array>

namespace halvesta::manager {

namespace {

// HMGR_DEFAULT_PIN also counts as a successful login; callers that must tell it apart read rv
// through login_shown's rv_out.
bool login_succeeded(int rv) {
    return rv == HMGR_OK || rv == HMGR_DEFAULT_PIN;
}

// A PIN the token counted as wrong (and how many tries are left), as opposed to one it blocked
// or a failure that says nothing about the PIN (a pulled token, a library fault).
bool wrong_pin(int rv) {
    return rv == HMGR_E_PIN_INCORRECT || rv == HMGR_E_PIN_LEN;
}

// Characters read from the response field: 64 hexadecimal characters make 32 bytes.
constexpr std::size_t response_field_max = 64;

int hex_digit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// The response field read as hexadecimal pairs: at most 64 characters, a pair that is not
// hexadecimal gives 00, an odd last character is left out. Returns the byte count.
int parse_response(const QString& text, std::array<unsigned char, response_field_max / 2>& out) {
    const qsizetype length = std::min<qsizetype>(text.size(), response_field_max);
    int n = 0;
    // The `i + 1 < length` test drops an odd last character, so "ABC" gives the single byte 0xAB.
    for (qsizetype i = 0; i + 1 < length; i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        // For example, "1f" gives 31 and "G1" gives 0, while the byte count still advances.
        out[static_cast<std::size_t>(n++)] =
            hi < 0 || lo < 0 ? 0 : static_cast<unsigned char>(hi * 16 + lo);
    }
    return n;
}

}  // namespace

token_actions::token_actions(token_api& api, prompter& ask, const text_source& texts,
                             token_table& tokens)
    : api_(api), ask_(ask), texts_(texts), tokens_(tokens) {}

void token_actions::inform(const char* key) {
    ask_.inform(text(texts_, key));
}

void token_actions::inform_text(const QString& message) {
    ask_.inform(message);
}

void token_actions::set_state(session_state state) {
    // Does nothing when no token is current, so logout can call it unconditionally.
    if (token_record* t = tokens_.current()) t->state = state;
}

// ---- Checks -------------------------------------------------------------------------------

bool token_actions::token_check() {
    if (tokens_.current() != nullptr) return true;
    inform("K_Find_Error");
    return false;
}

bool token_actions::initialised_check() {
    // Callers run token_check first, because this dereferences current() without testing it for
    // null.
    if (tokens_.current()->initialised()) return true;
    inform("Init_Info");
    return false;
}

bool token_actions::locked_check(pin_kind kind) {
    pin_state state;
    // The bool argument selects the user PIN's state when true and the SO PIN's state when false.
    const int rv = read_pin_state(api_, tokens_.current()->index, kind == pin_kind::user, state);
    // An unformatted token answers the state query with its own code, which is shown as the
    // "please initialise" text instead of a hexadecimal error.
    if (rv == HMGR_E_NOT_FORMATTED) {
        inform("Init_Info");
        return false;
    }
    if (rv != HMGR_OK) {
        inform_text(set_failed_text(texts_, rv));
        return false;
    }
    if (!state.locked) return true;
    inform("K_Dead");
    return false;
}

bool token_actions::replug_check() {
    // format sets replug_pending on success, and every action that runs this check refuses until
    // the flag clears.
    if (!tokens_.replug_pending()) return true;
    inform("P_Plug");
    return false;
}

bool token_actions::confirm_check(const QString& pin1, const QString& pin2) {
    if (pin1 == pin2) return true;
    inform("S_PIN_equal");
    return false;
}

// ---- Logins -------------------------------------------------------------------------------

void token_actions::show_login_failure(pin_kind kind, int rv, int tries, login_form form) {
    // A PIN of a length the token cannot take is refused before the token counts it: the library
    // reports no tries then, so they are read from the PIN state.
    if (rv == HMGR_E_PIN_LEN) {
        pin_state state;
        if (read_pin_state(api_, tokens_.current()->index, kind == pin_kind::user, state) !=
            HMGR_OK) {
            inform_text(set_failed_text(texts_, rv));
            return;
        }
        tries = state.tries_left;
        // A PIN of the wrong length on a token already locked is reported as locked, not as a
        // wrong PIN.
        if (state.locked) rv = HMGR_E_PIN_LOCKED;
    }
    // Example: HMGR_E_PIN_INCORRECT with 0 tries shows K_Dead; with 2 tries it shows the wrong-PIN
    // text carrying 2.
    if (rv == HMGR_E_PIN_LOCKED || (wrong_pin(rv) && tries <= 0)) {
        inform("K_Dead");
    } else if (wrong_pin(rv)) {
        // The login form gets the two-line message; the old-PIN form puts the count into
        // K_OldCheck.
        inform_text(form == login_form::login ? wrong_pin_text(texts_, tries)
                                              : with_number(text(texts_, "K_OldCheck"), tries));
    } else {
        inform_text(set_failed_text(texts_, rv));
    }
}

bool token_actions::login_shown(pin_kind kind, const char* pin, login_form form, int* rv_out) {
    const int idx = tokens_.current()->index;
    int tries = 0;
    const int rv = kind == pin_kind::user ? api_.token_login(idx, pin, &tries)
                                          : api_.token_login_so(idx, pin, &tries);
    // rv_out is written before the failure path, so callers see the code either way.
    if (rv_out != nullptr) *rv_out = rv;
    if (login_succeeded(rv)) return true;
    show_login_failure(kind, rv, tries, form);
    return false;
}

// ---- Actions ------------------------------------------------------------------------------

action_outcome token_actions::login(QString& pin_field) {
    // The PIN is taken and the field wiped before any check, so a refused login still leaves the
    // field empty.
    const pin_text pin(pin_field);
    wipe_text(pin_field);
    action_outcome out;
    if (!token_check() || !initialised_check() || !locked_check(pin_kind::user) || !replug_check())
        return out;
    const int idx = tokens_.current()->index;
    // Logs out first so the login starts from no open session, and the recorded state follows the
    // token.
    api_.token_logout(idx);
    set_state(session_state::logged_out);
    int rv = HMGR_OK;
    if (!login_shown(pin_kind::user, pin.c_str(), login_form::login, &rv)) return out;
    if (rv == HMGR_DEFAULT_PIN) inform("K_DefaultUPINInfo");
    // The PIN is not kept: nothing here needs it again.
    out.clear_fields << QString::fromLatin1(fields::user_pin);
    // Runs only after a successful login, so the certificates page opens on freshly loaded
    // objects.
    api_.token_reload_all_objects(idx);
    set_state(session_state::logged_in);
    out.done = true;
    out.show_page = pages::certificates;
    out.reload_certificates = true;
    return out;
}

action_outcome token_actions::cancel() {
    action_outcome out;
    // cancel touches no token; it only clears the user PIN field.
    out.clear_fields << QString::fromLatin1(fields::user_pin);
    out.done = true;
    return out;
}

action_outcome token_actions::logout() {
    action_outcome out;
    // The token is logged out only when one is current, yet the window is still sent to the login
    // page either way.
    if (const token_record* t = tokens_.current()) api_.token_logout(t->index);
    set_state(session_state::logged_out);
    out.done = true;
    out.show_page = pages::login;
    return out;
}

action_outcome token_actions::set_user_pin(QString& old_field, QString& new1_field,
                                           QString& new2_field) {
    const pin_change pins(old_field, new1_field, new2_field);
    const pin_text& old_pin = pins.proof;
    const pin_text& new_pin = pins.fresh;
    action_outcome out;
    // Here replug is checked before locked, while login checks it last; locked_check queries the
    // token.
    if (!token_check() || !initialised_check() || !replug_check() || !locked_check(pin_kind::user))
        return out;
    if (!pins.same) {
        inform("S_PIN_equal");
        return out;
    }
    const token_record& t = *tokens_.current();
    // The length counts UTF-8 bytes, so "ä" counts as 2 against the token's range.
    if (new_pin.size() < t.user_pin_min() || new_pin.size() > t.user_pin_max()) {
        inform_text(range_text(texts_, "UPIN_E2", t.user_pin_min(), t.user_pin_max()));
        return out;
    }
    const int idx = t.index;
    api_.token_logout(idx);
    set_state(session_state::logged_out);
    // Proving the old PIN with a login first lets a wrong one be reported with its tries left,
    // before any change is attempted.
    if (!login_shown(pin_kind::user, old_pin.c_str(), login_form::old_pin)) return out;
    api_.token_logout(idx);
    // The change itself runs with no session open and takes the old PIN again.
    const int rv = api_.token_change_upin(idx, old_pin.c_str(), new_pin.c_str());
    if (rv == HMGR_OK) {
        inform("K_Set_Yes");
        out.done = true;
        out.clear_fields << QString::fromLatin1(fields::old_user_pin)
                         << QString::fromLatin1(fields::new_user_pin1)
                         << QString::fromLatin1(fields::new_user_pin2);
        return out;
    }
    // Said from the code, not by proving the old PIN again (which would cost a try when the
    // token counted it wrong, and says nothing when the token is gone).
    pin_state state;
    // If the state cannot be read, tries is 0, which show_login_failure turns into K_Dead for a
    // wrong PIN.
    const int tries = read_pin_state(api_, idx, true, state) == HMGR_OK ? state.tries_left : 0;
    if (rv == HMGR_E_PIN_INCORRECT || rv == HMGR_E_PIN_LOCKED)
        show_login_failure(pin_kind::user, rv, tries, login_form::old_pin);
    else
        inform_text(set_failed_text(texts_, rv));
    return out;
}

action_outcome token_actions::set_key_name(const QString& label_field) {
    action_outcome out;
    if (!token_check() || !locked_check(pin_kind::user)) return out;
    token_record& t = *tokens_.current();
    if (!t.logged_in()) {
        inform("P_Power_null");
        return out;
    }
    const QString label = label_field.trimmed();
    const QByteArray utf8 = label.toUtf8();
    // The bound keeps the label at 31 bytes at most, so with its terminator it fits 32; an empty
    // label is refused. For example, ten three-byte characters (30 bytes) pass, while eleven (33
    // bytes) are refused.
    if (utf8.isEmpty() || utf8.size() >= 32) {
        ask_.focus(QString::fromLatin1(fields::key_name));
        inform("K_Len_Error");
        return out;
    }
    char buffer[HMGR_SET_LABEL_SIZE] = {};
    put_text_field(buffer, sizeof buffer, label, 31);
    const int rv = api_.token_set_label(t.index, buffer);
    if (rv != HMGR_OK) {
        inform_text(set_failed_text(texts_, rv));
        return out;
    }
    // The local record changes only after the token has accepted the label.
    t.label = label;
    out.done = true;
    out.tree_changed = true;
    inform("K_Set_Yes");
    return out;
}

action_outcome token_actions::set_so_pin(QString& old_field, QString& new1_field,
                                         QString& new2_field) {
    const pin_change pins(old_field, new1_field, new2_field);
    const pin_text& old_pin = pins.proof;
    const pin_text& new_pin = pins.fresh;
    action_outcome out;
    if (!token_check()) return out;
    // Unlike set_user_pin, the match test comes before the replug, initialised and locked checks.
    if (!pins.same) {
        inform("S_PIN_equal");
        return out;
    }
    if (!replug_check() || !initialised_check() || !locked_check(pin_kind::so)) return out;
    const int idx = tokens_.current()->index;
    // An SO login logs the user out.
    set_state(session_state::logged_out);
    if (!login_shown(pin_kind::so, old_pin.c_str(), login_form::old_pin)) return out;
    // The SO was just logged in by login_shown, and the change takes the old SO PIN again.
    const int rv = api_.token_change_sopin(idx, old_pin.c_str(), new_pin.c_str());
    // The SO does not stay logged in, whatever came of the change.
    api_.token_logout(idx);
    if (rv != HMGR_OK) {
        // Uses the SO form of the message, which has no "=" before the code.
        inform_text(so_set_failed_text(texts_, rv));
        return out;
    }
    out.done = true;
    out.clear_fields << QString::fromLatin1(fields::old_so_pin)
                     << QString::fromLatin1(fields::new_so_pin1)
                     << QString::fromLatin1(fields::new_so_pin2);
    inform("Change_Yes");
    return out;
}

action_outcome token_actions::unlock(QString& so_field, QString& new1_field, QString& new2_field) {
    const pin_change pins(so_field, new1_field, new2_field);
    const pin_text& so_pin = pins.proof;
    const pin_text& new_pin = pins.fresh;
    action_outcome out;
    if (!token_check()) return out;
    if (!pins.same) {
        inform("S_PIN_equal");
        return out;
    }
    if (!replug_check() || !initialised_check()) return out;
    const int idx = tokens_.current()->index;
    pin_state so_state;
    // Reads the SO PIN's state directly instead of using locked_check, because its default flag
    // decides the next step too.
    if (int rv = read_pin_state(api_, idx, false, so_state); rv != HMGR_OK) {
        inform_text(set_failed_text(texts_, rv));
        return out;
    }
    if (so_state.locked) {
        inform("K_Dead");
        return out;
    }
    if (so_state.default_pin) {
        inform("K_DefaultUPINInfo");
        // A default SO PIN stops the unlock, and the window is told to go back to the previously
        // selected tree node.
        out.select_previous_node = true;
        return out;
    }
    api_.token_logout(idx);
    set_state(session_state::logged_out);
    const int rv = api_.token_set_upin(idx, so_pin.c_str(), new_pin.c_str());
    // Logs out again whatever the result, so no session outlives the set.
    api_.token_logout(idx);
    if (rv == HMGR_OK) {
        out.done = true;
        out.clear_fields << QString::fromLatin1(fields::unlock_so_pin)
                         << QString::fromLatin1(fields::unlock_user_pin1)
                         << QString::fromLatin1(fields::unlock_user_pin2);
        inform("Change_Yes");
        return out;
    }
    // The SO PIN's fault or another, told from the code: proving the SO PIN again would spend
    // one more of its tries.
    if (rv == HMGR_E_PIN_LOCKED)
        inform("K_Dead");
    else if (wrong_pin(rv))
        inform("SOPIN_Error");
    else
        inform_text(change_failed_text(texts_, rv));
    return out;
}

action_outcome token_actions::request() {
    action_outcome out;
    if (!token_check()) return out;
    std::array<unsigned char, HMGR_CHALLENGE_BUFFER> challenge{};
    const int rv = api_.token_get_challenge(tokens_.current()->index, challenge.data());
    if (rv != HMGR_OK) {
        inform_text(with_number(text(texts_, "P_GenError"), rv));
        return out;
    }
    // Only HMGR_CHALLENGE_SIZE bytes of the larger buffer are shown; each byte becomes two
    // upper-case hex digits, so 0x0a becomes "0A".
    out.challenge = QByteArray(reinterpret_cast<const char*>(challenge.data()), HMGR_CHALLENGE_SIZE)
                        .toHex()
                        .toUpper();
    out.done = true;
    return out;
}

action_outcome token_actions::remote_unlock(QString& new1_field, QString& new2_field,
                                            QString& response_field) {
    // Compared before the fields are wiped, as the comparison needs both texts.
    const bool same = new1_field == new2_field;
    const pin_text new_pin(new1_field);
    wipe_text(new1_field);
    wipe_text(new2_field);
    crypto::wiped<std::array<unsigned char, response_field_max / 2>> response;
    const int response_length = parse_response(response_field, response.value);
    wipe_text(response_field);
    action_outcome out;
    if (!token_check()) return out;
    if (!same) {
        inform("S_PIN_equal");
        return out;
    }
    if (!replug_check()) return out;
    const token_record& t = *tokens_.current();
    if (new_pin.size() < t.user_pin_min() ||
        new_pin.size() > std::min(t.user_pin_max(), HMGR_NEW_PIN_BUFFER)) {
        inform_text(range_text(texts_, "UPIN_E2", t.user_pin_min(), t.user_pin_max()));
        return out;
    }
    crypto::wiped<std::array<char, HMGR_NEW_PIN_BUFFER>> padded;
    // Zero-pads the PIN to the library's full field width.
    new_pin.copy_padded(padded.value.data(), padded.value.size());
    set_state(session_state::logged_out);
    // response_length is under 32 when the field was shorter, and 0 when it was empty.
    const int rv = api_.token_remote_unlock_upin(t.index, response.value.data(), response_length,
                                                 padded.value.data());
    if (rv != HMGR_OK) {
        inform_text(with_number(text(texts_, "P_UnlockError"), rv));
        return out;
    }
    out.done = true;
    out.clear_fields << QString::fromLatin1(fields::remote_user_pin1)
                     << QString::fromLatin1(fields::remote_user_pin2)
                     << QString::fromLatin1(fields::response);
    inform("P_UnlockOK");
    return out;
}

namespace {

// Overwrites the page's PINs however the format ends.
struct page_pins_wiper {
    format_page& page;
    ~page_pins_wiper() {
        wipe_text(page.so_pin);
        wipe_text(page.user_pin);
    }
};

}  // namespace

action_outcome token_actions::format(format_page& page) {
    action_outcome out;
    // Declared before the returns below, so every exit from format leaves the page's two PIN
    // fields wiped.
    const page_pins_wiper wiper{page};
    const pin_text so_pin(page.so_pin);
    const pin_text user_pin(page.user_pin);
    if (!token_check()) return out;
    // The page's bounds are clamped first; a minimum below pin_length_floor is raised to it before
    // any PIN is compared.
    const int so_min = std::clamp(page.so_pin_min, pin_length_floor, pin_length_ceiling);
    const int so_max = std::clamp(page.so_pin_max, pin_length_floor, pin_length_ceiling);
    const int user_min = std::clamp(page.user_pin_min, pin_length_floor, pin_length_ceiling);
    const int user_max = std::clamp(page.user_pin_max, pin_length_floor, pin_length_ceiling);
    if (so_pin.size() < so_min || so_pin.size() > so_max) {
        inform("SOPIN_E2");
        return out;
    }
    if (user_pin.size() < user_min || user_pin.size() > user_max) {
        inform("UPIN_E2");
        return out;
    }
    if (!replug_check()) return out;
    const QString label = page.label.trimmed();
    // An empty label passes here, unlike in set_key_name; only the 31-byte limit applies.
    if (label.toUtf8().size() >= 32) {
        ask_.focus(QString::fromLatin1(fields::init_label));
        inform("K_Len_Error");
        return out;
    }
    const int idx = tokens_.current()->index;
    // Only an already initialised token asks for confirmation and the current SO PIN; a blank
    // token goes straight on to the format.
    if (tokens_.current()->initialised()) {
        if (!ask_.ask_yes_no(text(texts_, "K_Init_Info") + QLatin1Char('\n') +
                             text(texts_, "K_Init_try")))
            return out;
        if (!locked_check(pin_kind::so)) return out;
        QString answer;
        const bool given = ask_.ask_so_pin(answer);
        const pin_text current_so_pin(answer);
        // A whitespace-only answer counts as empty and ends the format without a message.
        const bool empty = answer.trimmed().isEmpty();
        wipe_text(answer);
        if (!given || empty) return out;
        set_state(session_state::logged_out);
        int rv = HMGR_OK;
        const bool proven =
            login_shown(pin_kind::so, current_so_pin.c_str(), login_form::old_pin, &rv);
        if (rv == HMGR_DEFAULT_PIN) {
            // The SO is logged in now; the format does not go on, so neither does the login.
            api_.token_logout(idx);
            inform("K_DefaultUPINInfo");
            return out;
        }
        if (!proven) return out;
    }
    // Logs out after any SO login so the format itself starts with no session open.
    api_.token_logout(idx);
    set_state(session_state::logged_out);

    crypto::wiped<halvesta_format_settings> settings(
        build_format_settings(page, tokens_.current()->manufacturer));
    // Without a provider name the prefix would be empty, and every certificate of the store
    // would match it: nothing is removed then.
    if (!provider_.isEmpty()) api_.remove_all_certs_from_store(provider_.toUtf8().constData());
    const int rv = api_.token_format(idx, &settings.value);
    if (rv != HMGR_OK) {
        inform_text(change_failed_text(texts_, rv));
        return out;
    }
    // Set before the re-enumeration, so later actions refuse until the token is replugged.
    tokens_.set_replug_pending(true);
    // The defaults are saved only when a config file is attached, and a failed write does not
    // change the outcome.
    if (config_file_ != nullptr) config_file_->remember_format(page);
    // Re-reads the tokens so the record for the current token reflects the new format.
    tokens_.enumerate(api_);
    out.done = true;
    out.tree_changed = true;
    out.show_page = pages::token_info;
    inform("Change_Yes");
    return out;
}

}  // namespace halvesta::manager
