// The user's certificate store (platform/cert_store.h) for registering token certificates.
#include "mgrlib/edge.h"
#include "mgrlib/files.h"
#include "mgrlib/text.h"
#include "platform/cert_store.h"

namespace halvesta::mgrlib {
namespace {

// The name our module has in the store's module list.
constexpr const char* module_name = "Halvesta token";

// Opens the user's store with the flag true and throws errc::store when it cannot be opened,
// unlike remove_all_certs_from_store, which passes false.
platform::cert_store open_store() {
    auto store = platform::cert_store::open_user(true);
    require(store.has_value(), errc::store);
    return *store;
}

// Checks that the bytes decode as a certificate before anything touches the store. It returns a
// view of the caller's buffer rather than a copy.
std::span<const uint8_t> certificate_bytes(const unsigned char* der, int length) {
    require(der != nullptr && length > 0, errc::arguments);
    const std::span<const uint8_t> bytes(der, static_cast<size_t>(length));
    require(decode_certificate(bytes) != nullptr, errc::file_format);
    return bytes;
}

}  // namespace
}  // namespace halvesta::mgrlib

using namespace halvesta::mgrlib;
namespace platform = halvesta::platform;

extern "C" int container_addcert_to_store(const char* name, const char* provider, int key_spec,
                                          int length, const unsigned char* der) {
    return guarded([&](library_state& state) {
        require(name != nullptr && *name != '\0' && provider != nullptr && *provider != '\0' &&
                    (key_spec == HMGR_SPEC_EXCHANGE || key_spec == HMGR_SPEC_SIGNATURE),
                errc::arguments);
        // The certificate is checked before the store is opened, so malformed input never opens
        // the store.
        const auto bytes = certificate_bytes(der, length);
        platform::cert_store store = open_store();
        // Applications find the key on the token through our module, registered once.
        require(store.register_module(module_name, state.loaded().own_path()), errc::store);
        // The certificate is filed under the provider and container name with key_spec as given;
        // both accepted values pass through the cast unchanged.
        require(store.add_user_certificate(provider, name, static_cast<uint32_t>(key_spec), bytes),
                errc::store);
    });
}

extern "C" int remove_all_certs_from_store(const char* provider) {
    return guarded([&](library_state&) {
        require(provider != nullptr && *provider != '\0', errc::arguments);
        auto store = platform::cert_store::open_user(false);
        // A store that cannot be opened counts as having nothing to remove, so this call reports
        // success then.
        if (store) store->remove_provider(provider);
    });
}

extern "C" int helper_add_root_cert_to_store(int kind, const unsigned char* der, int length) {
    return guarded([&](library_state&) {
        // The root and CA kinds both go to add_ca_certificate; kind is only validated.
        require(kind == HMGR_CERT_ROOT || kind == HMGR_CERT_CA, errc::arguments);
        const auto bytes = certificate_bytes(der, length);
        require(open_store().add_ca_certificate(bytes), errc::store);
    });
}
