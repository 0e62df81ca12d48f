#pragma once
// What the library keeps between calls, per process, behind one lock: the loaded module, the
// token list of the last token_find with each token's sessions, the parsed files and the
// imports still to be undone.

#include "mgrlib/files.h"
#include "mgrlib/module.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvesta::mgrlib {

struct token_entry {
    CK_SLOT_ID slot = 0;      // in p11()
    CK_SLOT_ID own_slot = 0;  // in own(): the same unless proxied
    std::string serial;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;      // p11()
    CK_SESSION_HANDLE own_session = CK_INVALID_HANDLE;  // own(): the same unless proxied
    std::vector<CK_OBJECT_HANDLE> standalone;           // of the last standalone listing
};

// An import that began on a token and has not ended: undone at the next login to that token
// when the token left before it could be completed or undone (import.cpp).
struct pending_import {
    std::string serial;
    std::string container;
    CK_ULONG key_spec = 0;
    bool made_container = false;
    bool had_key = false;
    bool had_certificate = false;
    bool with_key = false;
};

struct library_state {
    std::recursive_mutex lock;
    std::unique_ptr<loaded_module> module;
    std::vector<token_entry> tokens;
    std::optional<parsed_pkcs12> pkcs12;
    std::optional<std::vector<parsed_certificate>> p7b;
    std::vector<pending_import> pending;

    const loaded_module& loaded() const;
    // The entry of idx; throws no_token.
    token_entry& token(int idx);
    // The token's session in p11() (opened when needed) and in own().
    CK_SESSION_HANDLE session(int idx);
    CK_SESSION_HANDLE own_session(int idx);
    // Throws the reason of rv unless CKR_OK; a token that left has its sessions forgotten.
    void check(int idx, CK_RV rv);
    void forget_sessions(token_entry& entry);
};

library_state& the_state();

}  // namespace halvesta::mgrlib
