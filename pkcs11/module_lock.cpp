// Default mutex functions over the machine-wide named mutex, and the module lock guard.
#include "pkcs11/module_lock.h"

#include "platform/named_mutex.h"

#include <new>
#include <thread>

namespace halvesta::pkcs11 {

namespace {

using platform::named_mutex_record;

CK_RV default_create(CK_VOID_PTR_PTR ppMutex) {
    if (ppMutex == nullptr) return CKR_ARGUMENTS_BAD;
    auto* rec = new (std::nothrow) named_mutex_record;
    if (rec == nullptr) return CKR_HOST_MEMORY;
    if (platform::create_named_mutex(rec, module_mutex_name) != 0 || rec->created == 0) {
        platform::close_named_mutex(rec);
        delete rec;
        return CKR_GENERAL_ERROR;
    }
    *ppMutex = rec;
    return CKR_OK;
}

CK_RV default_destroy(CK_VOID_PTR pMutex) {
    if (pMutex == nullptr) return CKR_OK;
    auto* rec = static_cast<named_mutex_record*>(pMutex);
    platform::close_named_mutex(rec);  // releases every hold first
    delete rec;
    return CKR_OK;
}

// An abandoned lock is released and waited for again inside wait_named_mutex; any other
// failure ends the wait at once with an error instead of retrying.
CK_RV default_lock(CK_VOID_PTR pMutex) {
    if (pMutex == nullptr) return CKR_OK;
    auto* rec = static_cast<named_mutex_record*>(pMutex);
    if (platform::wait_named_mutex(rec, platform::wait_forever, true) < 0) return CKR_GENERAL_ERROR;
    return CKR_OK;
}

CK_RV default_unlock(CK_VOID_PTR pMutex) {
    if (pMutex != nullptr) {
        auto* rec = static_cast<named_mutex_record*>(pMutex);
        if (rec->hold_count.load() > 0) platform::release_named_mutex(rec);
    }
    std::this_thread::yield();
    return CKR_OK;
}

}  // namespace

lock_functions default_lock_functions() {
    return {default_create, default_destroy, default_lock, default_unlock};
}

mutex::mutex(const module_lock& lock) {
    if (!lock.present || lock.fns.lock == nullptr) return;
    held_ = lock.fns.lock(lock.handle) == CKR_OK;
    if (held_) {
        unlock_ = lock.fns.unlock;
        handle_ = lock.handle;
        must_unlock_ = true;
    }
}

mutex::~mutex() {
    if (must_unlock_ && unlock_ != nullptr) unlock_(handle_);
}

}  // namespace halvesta::pkcs11
