// Loading the module, choosing the token, logging in; the library's codes as sentences.
#include "tools/halvesta-tool/session.h"

#include "mgrlib/halvesta_mgrlib.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace halvesta::tool {
namespace {

// Searched in order by code_sentence; HMGR_NO_SPACE and HMGR_NO_SPACE_ALT deliberately map to the
// same sentence. HMGR_DEFAULT_PIN is listed even though the login functions treat it as a warning
// rather than throwing.
constexpr std::pair<int, const char*> sentences[] = {
    {HMGR_DEFAULT_PIN, "The PIN is still the token's default and must be changed."},
    {HMGR_NO_SPACE, "The token has no room for the object."},
    {HMGR_NO_SPACE_ALT, "The token has no room for the object."},
    {HMGR_CONTAINERS_FULL, "All eight key containers of the token are in use."},
    {HMGR_RSA1024_REFUSED, "The token refuses RSA-1024 keys."},
    {HMGR_NOT_PERMITTED, "Not permitted: log in first (--pin), or this needs another login."},
    {HMGR_E_FAILED, "The module reported a failure."},
    {HMGR_E_ARGUMENTS, "An argument is out of range."},
    {HMGR_E_NOT_INITIALISED, "The module is not loaded."},
    {HMGR_E_MODULE_LOAD, "The module file is missing or is no PKCS#11 module."},
    {HMGR_E_NO_VENDOR_LIST, "The module is not a Halvesta module (no vendor functions)."},
    {HMGR_E_NO_TOKEN, "There is no token at that index."},
    {HMGR_E_TOKEN_REMOVED, "The token was removed during the call."},
    {HMGR_E_PIN_INCORRECT, "The PIN is wrong."},
    {HMGR_E_PIN_LOCKED, "The PIN is blocked."},
    {HMGR_E_PIN_LEN, "A PIN must be 8 to 32 bytes long."},
    {HMGR_E_LABEL_LEN, "A label must be under 32 bytes."},
    {HMGR_E_NO_CONTAINER, "There is no container of that name."},
    {HMGR_E_CONTAINER_EXISTS, "That container or half is already in use."},
    {HMGR_E_NO_CERTIFICATE, "There is no certificate there."},
    {HMGR_E_NO_KEY, "There is no matching key."},
    {HMGR_E_FILE, "The file cannot be read."},
    {HMGR_E_FILE_FORMAT, "The file is not a certificate file of that kind."},
    {HMGR_E_PASSWORD, "The PKCS #12 password is wrong."},
    {HMGR_E_NOT_PARSED, "No file of that kind was read before."},
    {HMGR_E_UNSUPPORTED_KEY, "The token cannot take that key."},
    {HMGR_E_STORE, "The certificate store cannot be opened or written."},
    {HMGR_E_NOT_SUPPORTED, "Not supported."},
    {HMGR_E_CD_RANGE, "The sectors lie outside the token's CD area."},
    {HMGR_E_NOT_FORMATTED,
     "The token was never formatted, so it has no PINs yet: run `halvesta-tool token format`."},
};

// Lookup order: a non-empty HALVESTA_MODULE, then the path fixed at build time if that file
// exists, else the bare file name. An empty HALVESTA_MODULE counts as unset.
std::string default_module() {
    if (const char* e = std::getenv("HALVESTA_MODULE"); e != nullptr && *e != '\0') return e;
#ifdef HALVESTA_TOOL_BUILT_MODULE
    if (access(HALVESTA_TOOL_BUILT_MODULE, F_OK) == 0) return HALVESTA_TOOL_BUILT_MODULE;
#endif
    // A name without a directory, passed unchanged to init_pkcs11.
    return "libhalvesta_pkcs11.so";
}

// The token named by --token: a serial first, else an index into the list.
int choose_token(const arguments& args) {
    // count is in-out: it enters as the capacity of list and comes back as the number of tokens
    // found.
    int list[HMGR_TOKEN_LIST_MAX] = {};
    int count = HMGR_TOKEN_LIST_MAX;
    check(token_find(list, &count), "listing the tokens");
    const auto wanted = args.get("--token");
    // Without --token the first token found is used.
    if (!wanted) {
        if (count == 0) throw failure{HMGR_E_NO_TOKEN, "finding a token (none is inserted)"};
        return list[0];
    }
    for (int i = 0; i < count; ++i) {
        char serial[HMGR_SERIAL_SIZE] = {};
        char label[HMGR_LABEL_SIZE] = {};
        char maker[HMGR_MANUFACTURER_SIZE] = {};
        char model[HMGR_MODEL_SIZE] = {};
        int info[HMGR_TOKEN_INFO_INTS] = {};
        // A serial match is tried before any index reading, so a serial made only of digits is
        // still found as a serial. A token whose information cannot be read is skipped rather than
        // failing the whole search.
        if (token_get_info(list[i], serial, label, maker, model, info) == HMGR_OK &&
            *wanted == serial)
            return list[i];
    }
    // At most three digits, so std::stoi cannot overflow or see a sign; for example "--token 1"
    // with two tokens present returns list[1], while "7" with two tokens falls through to the
    // error.
    const bool digits = !wanted->empty() && wanted->size() <= 3 &&
                        wanted->find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        const int n = std::stoi(*wanted);
        if (n < count) return list[n];
    }
    // The message reports how many tokens were present, so a wrong index shows the valid range.
    throw failure{HMGR_E_NO_TOKEN, "finding token " + *wanted + " (" + std::to_string(count) +
                                       " token(s) present; see `token list`)"};
}

// Only the default-PIN code prints the warning; every other code passes through silently for the
// caller to check.
void warn_default(int code) {
    if (code == HMGR_DEFAULT_PIN)
        std::fputs("warning: the PIN is still the token's default; change it (token change-pin)\n",
                   stderr);
}

}  // namespace

// A linear scan; when two entries share a code, the first one wins.
std::string code_sentence(int code) {
    for (const auto& [c, s] : sentences)
        if (c == code) return s;
    // Any code missing from the table, including HMGR_OK, gets this sentence.
    return "The library reported an unknown failure.";
}

// The code is kept in the failure next to the description of the step, so the caller can later
// turn it into a sentence with code_sentence.
void check(int code, const std::string& doing) {
    if (code != HMGR_OK) throw failure{code, doing};
}

// The module path from --module wins over default_module. Note that value_or evaluates
// default_module even when --module is given.
session::session(const arguments& args, bool choose) {
    const std::string path = args.get("--module").value_or(default_module());
    check(init_pkcs11(path.c_str()), "loading the module " + path);
    // A constructor that throws runs no destructor, so a failed token choice must unload the
    // module here before the exception is rethrown.
    try {
        if (choose) idx = choose_token(args);
    } catch (...) {
        uninit_pkcs11();
        throw;
    }
}

// Paired with the successful init_pkcs11 in the constructor; a constructor that threw never
// reaches this destructor.
session::~session() { uninit_pkcs11(); }

void session::login_user(const secret& pin) {
    const int rc = token_login(idx, pin.c_str(), nullptr);
    warn_default(rc);
    // A login that returns the default-PIN code has succeeded; it only warns, while any other
    // non-zero code throws.
    if (rc != HMGR_DEFAULT_PIN) check(rc, "logging in");
}

void session::login_so(const secret& pin) {
    const int rc = token_login_so(idx, pin.c_str(), nullptr);
    warn_default(rc);
    if (rc != HMGR_DEFAULT_PIN) check(rc, "logging in as security officer");
}

}  // namespace halvesta::tool
