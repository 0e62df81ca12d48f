#pragma once
// The token's objects as the library sees them through the module: certificates and keys with
// the container (CKA_CONTAINER_NAME) and half (CKA_KEY_SPEC) the module ties them to.

#include "mgrlib/state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvesta::mgrlib {

inline constexpr CK_ATTRIBUTE_TYPE cka_container_name = 0x80000066;
inline constexpr CK_ATTRIBUTE_TYPE cka_key_spec = 0x80000067;

struct token_object {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    std::string container;  // empty: outside containers
    CK_ULONG key_spec = 0;
};

// The token objects of a class visible to the token's session.
std::vector<token_object> find_objects(library_state& state, int idx, CK_OBJECT_CLASS cls);
std::optional<token_object> find_in_container(library_state& state, int idx, CK_OBJECT_CLASS cls,
                                              const std::string& container, CK_ULONG key_spec);
// An attribute's value; empty when the object has none.
std::vector<uint8_t> attribute_bytes(library_state& state, int idx, CK_OBJECT_HANDLE object,
                                     CK_ATTRIBUTE_TYPE type);
std::optional<CK_ULONG> attribute_ulong(library_state& state, int idx, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE_TYPE type);
// A new token object from a template (values as given); its handle.
CK_OBJECT_HANDLE create_object(library_state& state, int idx, std::vector<CK_ATTRIBUTE>& attrs);
void destroy_object(library_state& state, int idx, CK_OBJECT_HANDLE object);

}  // namespace halvesta::mgrlib
