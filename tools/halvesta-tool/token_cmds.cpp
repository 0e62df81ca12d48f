// `token ...`: listing, information, PINs, label, format, challenge and remote unblocking.
#include "mgrlib/halvesta_mgrlib.h"
#include "tools/halvesta-tool/handlers.h"
#include "tools/halvesta-tool/session.h"

#include <strings.h>

#include <cstring>

namespace halvesta::tool {
namespace {

// The token's fields; *initialised (when given) tells whether it has PINs yet.
value describe(int idx, bool full, bool* initialised = nullptr) {
    // The zero-filled buffers keep each field terminated even when the library fills it
    // completely.
    char serial[HMGR_SERIAL_SIZE] = {};
    char label[HMGR_LABEL_SIZE] = {};
    char maker[HMGR_MANUFACTURER_SIZE] = {};
    char model[HMGR_MODEL_SIZE] = {};
    int info[HMGR_TOKEN_INFO_INTS] = {};
    check(token_get_info(idx, serial, label, maker, model, info), "reading the token information");
    value t = value::make_object();
    t.set("serial", serial);
    t.set("label", label);
    t.set("manufacturer", maker);
    t.set("model", model);
    // Set before the early return, so token_list's short form still reports whether the token has
    // PINs yet.
    if (initialised != nullptr) *initialised = info[HMGR_INFO_INITIALISED] == 1;
    if (!full) return t;
    const int fw = info[HMGR_INFO_FIRMWARE];
    // The firmware number holds the major version in its high byte and the minor version in its
    // low byte: 515 gives 515 / 256 = 2 and 515 % 256 = 3, so "2.3".
    t.set("firmware", std::to_string(fw / 256) + "." + std::to_string(fw % 256));
    t.set("build", info[HMGR_INFO_BUILD]);
    t.set("initialised", info[HMGR_INFO_INITIALISED] == 1);
    t.set("total_memory", info[HMGR_INFO_TOTAL_MEMORY]);
    t.set("free_memory", info[HMGR_INFO_FREE_MEMORY]);
    t.set("user_pin_min", info[HMGR_INFO_USER_PIN_MIN]);
    t.set("user_pin_max", info[HMGR_INFO_USER_PIN_MAX]);
    t.set("so_pin_min", info[HMGR_INFO_SO_PIN_MIN]);
    t.set("so_pin_max", info[HMGR_INFO_SO_PIN_MAX]);
    return t;
}

// user is passed through unchanged: 1 selects the user PIN and 0 the SO PIN, and the same flag
// picks the text of the failure.
value pin_state(int idx, int user) {
    int tries = 0, max = 0, locked = 0, def = 0;
    check(token_get_pin_state(idx, user, &tries, &max, &locked, &def),
          user ? "reading the user PIN state" : "reading the SO PIN state");
    value p = value::make_object();
    p.set("tries_left", tries);
    p.set("max_tries", max);
    p.set("locked", locked != 0);
    p.set("default", def != 0);
    return p;
}

secret so_pin(const arguments& args) {
    return read_secret(args, "--so-pin", "HALVESTA_SO_PIN", "SO PIN");
}

secret new_pin(const arguments& args) {
    return read_secret(args, "--new-pin", "HALVESTA_NEW_PIN", "new PIN", true);
}

int tries_option(const arguments& args, const char* name, int fallback) {
    const auto v = args.get(name);
    if (!v) return fallback;
    // At most two digits, so std::stoi cannot overflow; "07" gives 7, while "16", "0" and "-1" are
    // all refused.
    if (v->empty() || v->size() > 2 || v->find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(*v) < 1 || std::stoi(*v) > 15)
        throw usage_error{std::string(name) + " must be a number from 1 to 15"};
    return std::stoi(*v);
}

// Copies `text` zero-padded into `field` (`size` bytes); too long is a library failure with `code`.
void put(char* field, size_t size, const std::string& text, int code, const char* what) {
    if (text.size() > size) throw failure{code, std::string("setting the ") + what};
    std::memcpy(field, text.data(), text.size());
}

}  // namespace

secret user_pin(const arguments& args) {
    return read_secret(args, "--pin", "HALVESTA_PIN", "user PIN");
}

// Upper-case digits, high nibble first, two characters per byte: 0x3A becomes "3A". n 0 gives an
// empty string.
std::string hex(const unsigned char* data, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

void token_list(const arguments& args, value& out) {
    // With choose false no token is picked; every token found is described.
    session s(args, false);
    int list[HMGR_TOKEN_LIST_MAX] = {};
    int count = HMGR_TOKEN_LIST_MAX;
    check(token_find(list, &count), "listing the tokens");
    value& tokens = out.set("tokens", value::make_array());
    for (int i = 0; i < count; ++i) {
        value t = value::make_object();
        // index is the position in this list, the same number choose_token accepts for --token. It
        // is set first so it leads each object, ahead of the copied fields.
        t.set("index", i);
        const value fields = describe(list[i], false);
        // describe returns an object, so the shared_ptr<object> alternative of the variant is
        // present; its pairs are appended in their own order.
        for (const auto& kv : *std::get<std::shared_ptr<object>>(fields.v)) t.set(kv.first, kv.second);
        tokens.push(t);
    }
}

void token_info(const arguments& args, value& out) {
    session s(args);
    bool initialised = false;
    out.set("token", describe(s.idx, true, &initialised));
    // A token fresh from the factory has no PINs yet to describe.
    out.set("user_pin", initialised ? pin_state(s.idx, 1) : value());
    if (!initialised) out.set("pins", "none yet: the token was never formatted (token format)");
}

void token_pin_state(const arguments& args, value& out) {
    session s(args);
    out.set("user_pin", pin_state(s.idx, 1));
    out.set("so_pin", pin_state(s.idx, 0));
}

void token_change_pin(const arguments& args, value& out) {
    session s(args);
    const bool so = args.has("--so");
    // The old PIN is read before the new one, so when both are prompted the questions come in that
    // order.
    secret old = so ? so_pin(args) : user_pin(args);
    secret fresh = new_pin(args);
    if (so)
        check(token_change_sopin(s.idx, old.c_str(), fresh.c_str()), "changing the SO PIN");
    else
        check(token_change_upin(s.idx, old.c_str(), fresh.c_str()), "changing the user PIN");
    out.set("changed", so ? "so_pin" : "user_pin");
}

void token_unblock(const arguments& args, value& out) {
    session s(args);
    secret so = so_pin(args);
    secret fresh = new_pin(args);
    // The SO PIN authorises setting the user PIN, which is how a blocked user PIN is replaced.
    check(token_set_upin(s.idx, so.c_str(), fresh.c_str()), "setting a new user PIN");
    out.set("unblocked", true);
}

void token_set_label(const arguments& args, value& out) {
    const std::string& label = args.positionals[0];
    char field[HMGR_SET_LABEL_SIZE] = {};
    // Checked before the session is made, so a label that is too long fails without loading the
    // module; 31 bytes is the most allowed.
    if (label.size() >= 32) throw failure{HMGR_E_LABEL_LEN, "setting the label"};
    session s(args);
    // Fits because of the 32-byte check above; the rest of field stays zero.
    std::memcpy(field, label.data(), label.size());
    secret pin = user_pin(args);
    // The label is set only after a user login, and a login that fails throws before the label is
    // changed.
    s.login_user(pin);
    check(::token_set_label(s.idx, field), "setting the label");
    out.set("label", label);
}

void token_format_cmd(const arguments& args, value& out) {
    // Refused before anything else, so nothing is loaded or asked for without --yes.
    if (!args.has("--yes"))
        throw usage_error{"formatting deletes every object on the token: add --yes"};
    halvesta_format_settings f{};
    const std::string label = args.get("--label").value_or("");
    // Applies the under-32-byte label rule here; put itself would accept a label as long as the
    // field.
    if (label.size() >= 32) throw failure{HMGR_E_LABEL_LEN, "formatting"};
    put(f.label, sizeof f.label, label, HMGR_E_LABEL_LEN, "label");
    put(f.manufacturer, sizeof f.manufacturer, "Halvesta", HMGR_E_ARGUMENTS, "manufacturer");
    put(f.issuer, sizeof f.issuer, args.get("--issuer").value_or("Halvesta"), HMGR_E_ARGUMENTS,
        "issuer");
    f.user_pin_tries = static_cast<unsigned char>(tries_option(args, "--user-tries", 10));
    f.so_pin_tries = static_cast<unsigned char>(tries_option(args, "--so-tries", 10));
    const std::string mode = args.get("--restricted").value_or("keep");
    if (mode != "keep" && mode != "yes" && mode != "no")
        throw usage_error{"--restricted takes yes, no or keep"};
    // 0xFF stands for keep, 1 for yes and 0 for no.
    f.restricted = mode == "keep" ? 0xFF : mode == "yes" ? 1 : 0;
    // The session starts only after every option is valid, so a bad option never loads the module.
    session s(args);
    {
        // The inner block ends the secrets right after their bytes are copied into f, so their
        // buffers are wiped before token_format runs.
        secret so = read_secret(args, "--new-so-pin", "HALVESTA_NEW_SO_PIN", "new SO PIN", true);
        secret user = new_pin(args);
        put(f.so_pin, sizeof f.so_pin, so.c_str(), HMGR_E_PIN_LEN, "SO PIN");
        put(f.user_pin, sizeof f.user_pin, user.c_str(), HMGR_E_PIN_LEN, "user PIN");
    }
    const int rc = token_format(s.idx, &f);
    // f still holds both PINs; it is wiped before check so the copies are gone even when check
    // throws.
    explicit_bzero(&f, sizeof f);
    check(rc, "formatting the token");
    out.set("formatted", true);
    out.set("label", label);
}

void token_challenge(const arguments& args, value& out) {
    session s(args);
    // The buffer is HMGR_CHALLENGE_BUFFER bytes long, but only the first HMGR_CHALLENGE_SIZE bytes
    // are printed.
    unsigned char c[HMGR_CHALLENGE_BUFFER] = {};
    check(token_get_challenge(s.idx, c), "asking for a challenge");
    out.set("challenge", hex(c, HMGR_CHALLENGE_SIZE));
}

void token_remote_unblock(const arguments& args, value& out) {
    const std::string text = args.get("--response").value_or("");
    // Validated before the session, so a malformed response loads nothing and asks for no PIN.
    if (text.size() != 2 * HMGR_CHALLENGE_SIZE ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw usage_error{"--response takes the administrator's answer: 32 hexadecimal digits"};
    unsigned char response[HMGR_CHALLENGE_SIZE] = {};
    for (size_t i = 0; i < HMGR_CHALLENGE_SIZE; ++i)
        response[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    session s(args);
    secret fresh = new_pin(args);
    char padded[HMGR_NEW_PIN_BUFFER] = {};
    // The PIN is copied into a zero-filled buffer of the size the call takes; padded is wiped
    // before check can throw.
    put(padded, sizeof padded, fresh.c_str(), HMGR_E_PIN_LEN, "new PIN");
    const int rc = token_remote_unlock_upin(s.idx, response, HMGR_CHALLENGE_SIZE, padded);
    explicit_bzero(padded, sizeof padded);
    check(rc, "unblocking the user PIN with the response");
    out.set("unblocked", true);
}

}  // namespace halvesta::tool
