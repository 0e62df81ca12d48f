// General-purpose entry points: initialisation, finalisation, library information and the
// two function lists.
#include "pkcs11/entry.h"
#include "pkcs11/function_lists.h"
#include "pkcs11/text_field.h"

#include <cstring>

using namespace halvesta::pkcs11;

// The trace switch is read here, once: the first C_Initialize is traced already.
HALVESTA_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    trace::open_from_environment();
    trace::detail([&](trace::line& l) {
        // PKCS#11 allows a null argument pointer, and then no fields are added to the trace line.
        if (pInitArgs == nullptr) return;
        const auto& args = *static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
        // Only whether CreateMutex was given is traced. Whether all four mutex functions or none
        // were given is checked by module::initialize.
        l.hex("flags", args.flags).number("mutexFunctions", args.CreateMutex != nullptr);
    });
    // module::initialize itself answers CKR_CRYPTOKI_ALREADY_INITIALIZED for a second call, and
    // CKR_GENERAL_ERROR once the module has ended.
    return guarded([&] { return module::instance().initialize(pInitArgs); });
}

HALVESTA_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    // module::finalize refuses a non-null pReserved before it takes the lifecycle lock.
    return guarded([&] { return module::instance().finalize(pReserved); });
}

HALVESTA_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return with_core([&](Pkcs11Core&) {
        if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
        // Every byte, struct padding included, is cleared before the fields are filled.
        std::memset(pInfo, 0, sizeof(*pInfo));
        pInfo->cryptokiVersion = {2, 40};
        set_padded(pInfo->manufacturerID, "Quorvex Technology");
        pInfo->flags = 0;
        set_padded(pInfo->libraryDescription, "Quorvex PKCS11# Library");
        pInfo->libraryVersion = {2, 0};
        return CKR_OK;
    });
}

HALVESTA_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    // No lock or initialization check applies here, so the list can be fetched before
    // C_Initialize.
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &standard_function_list;
    return CKR_OK;
}

HALVESTA_EXPORT CK_RV M_GetExtFunctionList(M_FUNCTION_LIST_PTR_PTR ppList) {
    if (ppList == nullptr) return CKR_ARGUMENTS_BAD;
    *ppList = &vendor_function_list;
    return CKR_OK;
}
