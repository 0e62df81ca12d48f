#include "tests/pkcs11/module_under_test.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

namespace halvesta::pkcs11::test {

module_under_test& module_under_test::get() {
    static module_under_test m;
    return m;
}

module_under_test::module_under_test() {
    // Unit runs must not see a pcscd of the machine: point the PC/SC client at no daemon
    // (kept when a harness already chose one).
    setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/halvesta-unit/pcscd.comm", 0);
    // Applications often have p11-kit, which exports C_* names of its own, in the global
    // scope; the module's lists must still point at the module's functions.
    dlopen("libp11-kit.so.0", RTLD_NOW | RTLD_GLOBAL);
    handle_ = dlopen(HALVESTA_PKCS11_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(symbol("C_GetFunctionList"));
    auto get_ext = reinterpret_cast<M_GetExtFunctionList_t>(symbol("M_GetExtFunctionList"));
    if (get_list == nullptr || get_ext == nullptr || get_list(&standard_) != CKR_OK ||
        get_ext(&vendor_) != CKR_OK) {
        throw std::runtime_error("the module hands out no function lists");
    }
}

void* module_under_test::symbol(const std::string& name) const {
    return dlsym(handle_, name.c_str());
}

void ModuleTest::SetUp() {
    p11().C_Finalize(nullptr);
}

void ModuleTest::TearDown() {
    p11().C_Finalize(nullptr);
}

}  // namespace halvesta::pkcs11::test
