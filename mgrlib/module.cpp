#include "mgrlib/module.h"

#include "mgrlib/errors.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace halvesta::mgrlib {
namespace {

constexpr const char* own_module_file = "libhalvesta_pkcs11.so";

CK_FUNCTION_LIST* function_list(void* handle) {
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK || list == nullptr) return nullptr;
    return list;
}

M_FUNCTION_LIST* vendor_list(void* handle) {
    auto get = reinterpret_cast<M_GetExtFunctionList_t>(dlsym(handle, "M_GetExtFunctionList"));
    M_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK || list == nullptr) return nullptr;
    return list;
}

// Initialises the module; false when this library need not finalise it (another user in the
// process, such as the proxy, did it first).
bool initialise(CK_FUNCTION_LIST& list) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = list.C_Initialize(&args);
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
    if (rv != CKR_OK) fail(errc::module_load);
    return true;
}

std::string file_of(void* symbol) {
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
}

// The files of the shared objects loaded in this process, in load order.
std::vector<std::string> loaded_files() {
    std::vector<std::string> files;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
            return 0;
        },
        &files);
    return files;
}

// Our module as the proxy loaded it: the loaded object with the vendor list. Failing that,
// $HALVESTA_PKCS11_MODULE or our module's file name, loaded here.
void* find_own_module() {
    for (const std::string& file : loaded_files()) {
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) continue;
        if (dlsym(handle, "M_GetExtFunctionList") != nullptr &&
            dlsym(handle, "C_GetFunctionList") != nullptr)
            return handle;
        dlclose(handle);
    }
    const char* named = std::getenv("HALVESTA_PKCS11_MODULE");
    return dlopen(named != nullptr && *named != '\0' ? named : own_module_file,
                  RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

std::unique_ptr<loaded_module> loaded_module::load(const std::string& name) {
    require(!name.empty(), errc::module_load);
    std::unique_ptr<loaded_module> m(new loaded_module());
    m->handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    require(m->handle_ != nullptr, errc::module_load);
    m->p11_ = function_list(m->handle_);
    require(m->p11_ != nullptr, errc::module_load);
    m->finalize_p11_ = initialise(*m->p11_);

    if ((m->vendor_ = vendor_list(m->handle_)) != nullptr) {
        m->own_ = m->p11_;
        m->own_path_ = file_of(dlsym(m->handle_, "M_GetExtFunctionList"));
        return m;
    }
    // A module without the vendor list: the proxy, whose C_Initialize loaded our module.
    m->own_handle_ = find_own_module();
    require(m->own_handle_ != nullptr, errc::no_vendor_list);
    m->own_ = function_list(m->own_handle_);
    m->vendor_ = vendor_list(m->own_handle_);
    require(m->own_ != nullptr && m->vendor_ != nullptr, errc::no_vendor_list);
    m->finalize_own_ = initialise(*m->own_);
    m->own_path_ = file_of(dlsym(m->own_handle_, "M_GetExtFunctionList"));
    return m;
}

loaded_module::~loaded_module() {
    if (own_ != nullptr && finalize_own_) own_->C_Finalize(nullptr);
    if (p11_ != nullptr && finalize_p11_) p11_->C_Finalize(nullptr);
    // The libraries stay mapped: a module may keep threads or exit handlers of its own.
}

}  // namespace halvesta::mgrlib
