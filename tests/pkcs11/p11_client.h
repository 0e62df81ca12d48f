#pragma once
// A small PKCS#11 client for programs that run beside virtual tokens: loads a module as an
// application of the platform does (dlopen, LoadLibraryW), and drives the $VTOKEN verbs.

#include "pkcs11/cryptoki.h"

#ifdef _WIN32
#include "tests/pkcs11/client_host_win.h"
#else
#include "tests/pkcs11/client_host_posix.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvesta::pkcs11::client {

class module {
public:
    explicit module(const char* path) {
        handle_ = host::load_library(path);
        auto get_list =
            reinterpret_cast<CK_C_GetFunctionList>(host::find_symbol(handle_, "C_GetFunctionList"));
        if (get_list == nullptr || get_list(&list_) != CKR_OK) {
            throw std::runtime_error("no C_GetFunctionList");
        }
    }
    module(const module&) = delete;
    module& operator=(const module&) = delete;
    // The library stays loaded: the device layer keeps process-wide state until exit.
    ~module() = default;

    // Another export of the module (the vendor functions), or nullptr.
    void* symbol(const char* name) const { return host::find_symbol(handle_, name); }

    CK_FUNCTION_LIST& operator*() const { return *list_; }
    CK_FUNCTION_LIST* operator->() const { return list_; }

    std::vector<CK_SLOT_ID> slots(CK_BBOOL present = CK_TRUE) const {
        CK_ULONG count = 0;
        check(list_->C_GetSlotList(present, nullptr, &count), "C_GetSlotList");
        std::vector<CK_SLOT_ID> ids(count);
        check(list_->C_GetSlotList(present, ids.data(), &count), "C_GetSlotList");
        ids.resize(count);
        return ids;
    }
    std::string serial(CK_SLOT_ID slot) const {
        CK_TOKEN_INFO info{};
        check(list_->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
        return std::string(reinterpret_cast<const char*>(info.serialNumber), 16);
    }

    static void check(CK_RV rv, const std::string& what) {
        if (rv != CKR_OK) {
            throw std::runtime_error(what + " failed: rv 0x" + hex(rv));
        }
    }
    static std::string hex(CK_RV rv) {
        char text[24];
        std::snprintf(text, sizeof text, "%lx", rv);
        return text;
    }

private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST* list_ = nullptr;
};

// Runs `$VTOKEN verb [arg]`; throws when it fails.
inline void vtoken(const std::string& verb, const std::string& arg = "") {
    const char* tool = std::getenv("VTOKEN");
    if (tool == nullptr) throw std::runtime_error("not inside tools/vtoken");
    if (host::run_tool(tool, verb, arg) != 0) {
        throw std::runtime_error(std::string(tool) + " " + verb + " " + arg + " failed");
    }
}

inline CK_UTF8CHAR_PTR utf8(std::string& text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(text.data());
}

}  // namespace halvesta::pkcs11::client
