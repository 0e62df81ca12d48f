#pragma once
// The PKCS#11 module the library works through, loaded by name: its standard function list
// and our module's vendor list (M_GetExtFunctionList). Named through p11-kit's proxy, the
// standard calls go through the proxy while the vendor list, and the slots and sessions it
// takes, come from our module as the proxy loaded it into this process (docs/mgrlib.md).

#include "pkcs11/cryptoki.h"
#include "pkcs11/vendor_api.h"

#include <memory>
#include <string>

namespace halvesta::mgrlib {

class loaded_module {
public:
    // Throws error(module_load) for a file that is missing or no PKCS#11 module,
    // error(no_vendor_list) when no module with the vendor list can be found.
    static std::unique_ptr<loaded_module> load(const std::string& name);
    loaded_module(const loaded_module&) = delete;
    loaded_module& operator=(const loaded_module&) = delete;
    // C_Finalize of what this library initialised, then the libraries are let go.
    ~loaded_module();

    // The module as named (or the proxy).
    const CK_FUNCTION_LIST& p11() const noexcept { return *p11_; }
    // Our module itself: the same as p11() unless named through the proxy.
    const CK_FUNCTION_LIST& own() const noexcept { return *own_; }
    const M_FUNCTION_LIST& vendor() const noexcept { return *vendor_; }
    bool proxied() const noexcept { return own_ != p11_; }
    // The file of our module (registered in the certificate store).
    const std::string& own_path() const noexcept { return own_path_; }

private:
    loaded_module() = default;
    void* handle_ = nullptr;
    void* own_handle_ = nullptr;
    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_FUNCTION_LIST* own_ = nullptr;
    M_FUNCTION_LIST* vendor_ = nullptr;
    bool finalize_p11_ = false;
    bool finalize_own_ = false;
    std::string own_path_;
};

}  // namespace halvesta::mgrlib
