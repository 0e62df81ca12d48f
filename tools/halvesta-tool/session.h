#pragma once
// The edge to the management library: loading the module, choosing the token, logging in, and
// the one mapping of the library's codes to failures.
#include "tools/halvesta-tool/cli.h"
#include "tools/halvesta-tool/secret.h"

#include <string>

namespace halvesta::tool {

// Throws failure{code, doing} unless code is 0.
void check(int code, const std::string& doing);

// The sentence for a library code.
std::string code_sentence(int code);

// The module loaded for this process (unloaded at exit); the index of the chosen token.
struct session {
    int idx = -1;
    // With `choose` false only the module is loaded (idx stays -1).
    explicit session(const arguments& args, bool choose = true);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // A user or SO login with the PIN of `secret`; a login with the default PIN warns.
    void login_user(const secret& pin);
    void login_so(const secret& pin);
};

}  // namespace halvesta::tool
