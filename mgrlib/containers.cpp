// Container list, halves, keys and certificates of a container; creating and deleting.
#include "mgrlib/containers.h"

#include "mgrlib/edge.h"
#include "mgrlib/text.h"
#include "mgrlib/token_objects.h"

#include <algorithm>
#include <cstring>

namespace halvesta::mgrlib {

namespace {

// The longest name in bytes: the 65-byte name size less one byte for the terminating zero, so 64.
constexpr size_t name_max = HMGR_CONTAINER_NAME_SIZE - 1;

// The pointer refers to name's own storage, so it is valid only while that string is alive and
// unchanged.
CK_CHAR_PTR name_arg(const std::string& name) {
    return reinterpret_cast<CK_CHAR_PTR>(const_cast<char*>(name.c_str()));
}

// Asks the vendor function twice: first with a null buffer to learn the length, then with a buffer
// of that length plus one zero byte.
std::vector<uint8_t> enumerate(library_state& state, int idx) {
    const M_FUNCTION_LIST& m = state.loaded().vendor();
    const CK_SESSION_HANDLE session = state.own_session(idx);
    CK_ULONG length = 0;
    const CK_RV rv = m.M_EnumContainer(session, nullptr, &length);
    // The sizing call may answer CKR_DATA_LEN_RANGE for a null buffer. That result is taken as a
    // size answer, and only other non-OK results throw through state.check.
    if (rv != CKR_DATA_LEN_RANGE) state.check(idx, rv);
    std::vector<uint8_t> names(length + 1, 0);
    length = static_cast<CK_ULONG>(names.size());
    state.check(idx, m.M_EnumContainer(session, names.data(), &length));
    // The returned length trims the buffer but never grows it. A reported length of 10 in an
    // 11-byte buffer leaves 10 bytes, and a reported 20 leaves all 11.
    names.resize(std::min<size_t>(length, names.size()));
    return names;
}

// A key of one half: its size and type (HMGR_KEY_*), from the key object when visible.
void key_facts(library_state& state, int idx, const std::string& name, int key_spec,
               CK_OBJECT_CLASS cls, int* bits, int* type) {
    // The arguments are checked before any module call, so a bad name or key_spec is
    // errc::arguments and not a token error.
    check_container_args(name.c_str(), key_spec);
    const half_info half = container_half(state, idx, name, static_cast<CK_ULONG>(key_spec));
    // Zero key bits in the container info means no key for either class. container_half has
    // already thrown for a container that does not exist.
    require(half.key_bits > 0, errc::no_key);
    // A private key shows only to a logged-in user; its object is the proof that it is there.
    const auto key = find_in_container(state, idx, cls, name, static_cast<CK_ULONG>(key_spec));
    // A public key counts even without a visible object. Its size then comes from the container
    // info alone.
    require(key.has_value() || cls == CKO_PUBLIC_KEY, errc::no_key);
    const auto key_type =
        key ? attribute_ulong(state, idx, key->handle, CKA_KEY_TYPE) : std::nullopt;
    if (bits != nullptr) *bits = static_cast<int>(half.key_bits);
    if (type != nullptr) {
        // Without a key object the type is read from the size. Only 256 or 521 bits count as EC,
        // so 2048 bits gives HMGR_KEY_RSA and 384 bits also gives RSA.
        const bool ec =
            key_type ? *key_type == CKK_EC : (half.key_bits == 256 || half.key_bits == 521);
        *type = ec ? HMGR_KEY_ECC : HMGR_KEY_RSA;
    }
}

}  // namespace

void check_container_args(const char* name, int key_spec) {
    require(name != nullptr, errc::arguments);
    // bounded_length reads at most 65 bytes, so any name of 65 bytes or more shows as 65 and
    // fails, as does an empty name.
    const size_t length = bounded_length(name, name_max + 1);
    require(length > 0 && length <= name_max, errc::arguments);
    require(key_spec == HMGR_SPEC_EXCHANGE || key_spec == HMGR_SPEC_SIGNATURE, errc::arguments);
}

// Splits the zero-separated list and skips empty entries. "a\0\0b\0" gives {"a","b"}, and bytes
// after the last zero byte are dropped, so "a\0b" gives only {"a"}.
std::vector<std::string> container_names(library_state& state, int idx) {
    const std::vector<uint8_t> bytes = enumerate(state, idx);
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != 0) continue;
        if (i > start)
            names.emplace_back(bytes.begin() + static_cast<long>(start),
                               bytes.begin() + static_cast<long>(i));
        start = i + 1;
    }
    return names;
}

// A single M_GetContainerInfo call reports the bit counts and certificate flags of both halves.
// HMGR_SPEC_EXCHANGE picks the exchange half and any other key_spec the signature half.
half_info container_half(library_state& state, int idx, const std::string& name, CK_ULONG key_spec) {
    CK_ULONG sig_bits = 0, exch_bits = 0;
    CK_BYTE sig_cert = 0, exch_cert = 0;
    state.check(idx, state.loaded().vendor().M_GetContainerInfo(state.own_session(idx),
                                                                name_arg(name), nullptr, &sig_bits,
                                                                &exch_bits, &sig_cert, &exch_cert));
    if (key_spec == HMGR_SPEC_EXCHANGE) return {exch_bits, exch_cert != 0};
    return {sig_bits, sig_cert != 0};
}

}  // namespace halvesta::mgrlib

using namespace halvesta::mgrlib;

// All trailing zeros are stripped and exactly one is put back. For example, "a\0b\0\0\0" from the
// module becomes "a\0b\0" with *length 4, and an empty list gives *length 0.
extern "C" int container_load_all(int idx, char* names, int* length) {
    return guarded([&](library_state& state) {
        require(names != nullptr && length != nullptr && *length > 0, errc::arguments);
        std::vector<uint8_t> bytes = enumerate(state, idx);
        while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
        if (!bytes.empty()) bytes.push_back(0);
        // The size check comes before the memset, so a buffer too small is left untouched.
        require(bytes.size() <= static_cast<size_t>(*length), errc::arguments);
        std::memset(names, 0, static_cast<size_t>(*length));
        std::memcpy(names, bytes.data(), bytes.size());
        *length = static_cast<int>(bytes.size());
    });
}

// Reads CKA_VALUE of the certificate object in the named half. An empty value counts as no
// certificate, and nothing is copied unless the whole DER fits.
extern "C" int container_get_cert(int idx, const char* name, int key_spec, unsigned char* cert,
                                  int* length) {
    return guarded([&](library_state& state) {
        check_container_args(name, key_spec);
        require(cert != nullptr && length != nullptr && *length > 0, errc::arguments);
        const auto found =
            find_in_container(state, idx, CKO_CERTIFICATE, name, static_cast<CK_ULONG>(key_spec));
        require(found.has_value(), errc::no_certificate);
        const std::vector<uint8_t> der = attribute_bytes(state, idx, found->handle, CKA_VALUE);
        require(!der.empty(), errc::no_certificate);
        require(der.size() <= static_cast<size_t>(*length), errc::arguments);
        std::memcpy(cert, der.data(), der.size());
        *length = static_cast<int>(der.size());
    });
}

extern "C" int container_get_pubkey(int idx, const char* name, int key_spec, int* bits, int* type) {
    return guarded([&](library_state& state) {
        // A null name becomes "", because a std::string cannot be built from a null pointer.
        // check_container_args then rejects "" as errc::arguments.
        key_facts(state, idx, name ? name : "", key_spec, CKO_PUBLIC_KEY, bits, type);
    });
}

extern "C" int container_get_prikey(int idx, const char* name, int key_spec, int* bits, int* type) {
    return guarded([&](library_state& state) {
        key_facts(state, idx, name ? name : "", key_spec, CKO_PRIVATE_KEY, bits, type);
    });
}

extern "C" int container_create_new(int idx, const char* name) {
    return guarded([&](library_state& state) {
        // HMGR_SPEC_SIGNATURE is passed only to satisfy the key_spec test; only the name is
        // checked here.
        check_container_args(name, HMGR_SPEC_SIGNATURE);
        const std::vector<std::string> names = container_names(state, idx);
        // The duplicate test comes first, so an existing name reports container_exists even when
        // all eight containers are used.
        require(std::find(names.begin(), names.end(), name) == names.end(), errc::container_exists);
        require(names.size() < HMGR_CONTAINER_MAX, errc::containers_full);
        state.check(
            idx, state.loaded().vendor().M_CreateContainer(state.own_session(idx), name_arg(name)));
    });
}

extern "C" int container_delete(int idx, const char* name) {
    return guarded([&](library_state& state) {
        check_container_args(name, HMGR_SPEC_SIGNATURE);
        const std::vector<std::string> names = container_names(state, idx);
        // An unknown name fails with no_container before the module is asked to delete anything.
        require(std::find(names.begin(), names.end(), name) != names.end(), errc::no_container);
        state.check(
            idx, state.loaded().vendor().M_DeleteContainer(state.own_session(idx), name_arg(name)));
    });
}

extern "C" int container_delete_cert(int idx, const char* name, int key_spec) {
    return guarded([&](library_state& state) {
        check_container_args(name, key_spec);
        const auto found =
            find_in_container(state, idx, CKO_CERTIFICATE, name, static_cast<CK_ULONG>(key_spec));
        require(found.has_value(), errc::no_certificate);
        // Only the certificate object is destroyed; the half's key objects stay.
        destroy_object(state, idx, found->handle);
    });
}
