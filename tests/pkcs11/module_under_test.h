#pragma once
// The built module, loaded with dlopen exactly as an application loads it, so that the tests
// go through the exported ABI.

#include "pkcs11/cryptoki.h"
#include "pkcs11/vendor_api.h"

#include <gtest/gtest.h>

#include <string>

namespace halvesta::pkcs11::test {

class module_under_test {
public:
    // Loads the library named by HALVESTA_PKCS11_PATH once per process.
    static module_under_test& get();

    void* symbol(const std::string& name) const;
    CK_FUNCTION_LIST* standard() const { return standard_; }
    M_FUNCTION_LIST* vendor() const { return vendor_; }

private:
    module_under_test();
    void* handle_ = nullptr;
    CK_FUNCTION_LIST* standard_ = nullptr;
    M_FUNCTION_LIST* vendor_ = nullptr;
};

// Each test starts and ends with the library not initialized.
class ModuleTest : public ::testing::Test {
public:
    CK_FUNCTION_LIST& p11() const { return *module_under_test::get().standard(); }
    M_FUNCTION_LIST& vendor() const { return *module_under_test::get().vendor(); }
    template <class Fn>
    Fn sym(const char* name) const {
        return reinterpret_cast<Fn>(module_under_test::get().symbol(name));
    }

protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace halvesta::pkcs11::test
