// init_pkcs11, init_pkcs11_ex, uninit_pkcs11.
#include "mgrlib/edge.h"

namespace halvesta::mgrlib {
namespace {

// Logs out and closes each token's sessions while the module that issued them is still loaded. It
// then drops the token list and the parsed PKCS#12 and P7B files before the module itself is
// reset.
void unload(library_state& state) {
    if (!state.module) return;
    for (token_entry& entry : state.tokens) {
        if (entry.session != CK_INVALID_HANDLE) state.module->p11().C_Logout(entry.session);
        state.forget_sessions(entry);
    }
    state.tokens.clear();
    state.pkcs12.reset();  // a parsed private key goes with the module
    state.p7b.reset();
    state.module.reset();
}

}  // namespace
}  // namespace halvesta::mgrlib

using namespace halvesta::mgrlib;

extern "C" int init_pkcs11_ex(const char* module, unsigned flags) {
    return guarded([&](library_state& state) {
        require(module != nullptr && flags == 0, errc::arguments);
        // A second call while a module is loaded keeps the first module, whatever name is passed.
        if (state.module) return;
        state.module = loaded_module::load(module);
    });
}

extern "C" int init_pkcs11(const char* module) {
    return init_pkcs11_ex(module, 0);
}

extern "C" int uninit_pkcs11(void) {
    guarded([&](library_state& state) { unload(state); });
    return HMGR_OK;
}
