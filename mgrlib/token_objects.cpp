/*
 * Reads and changes token objects through p11() in the token's cached session, sending every
 * failure through state.check. find_objects gathers all handles matching a class with CKA_TOKEN
 * true, then reads each object's container name and key spec. find_in_container returns the first
 * object whose name and key spec both match. attribute_bytes returns an empty value, rather than
 * failing, for an attribute that is absent, sensitive or unavailable.
 */
#include "mgrlib/token_objects.h"

#include "mgrlib/errors.h"

namespace halvesta::mgrlib {

std::vector<uint8_t> attribute_bytes(library_state& state, int idx, CK_OBJECT_HANDLE object,
                                     CK_ATTRIBUTE_TYPE type) {
    const CK_FUNCTION_LIST& p11 = state.loaded().p11();
    const CK_SESSION_HANDLE session = state.session(idx);
    CK_ATTRIBUTE a{type, nullptr, 0};
    // The first call, with a null pValue, only asks for the value's length.
    const CK_RV rv = p11.C_GetAttributeValue(session, object, &a, 1);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    state.check(idx, rv);
    std::vector<uint8_t> value(a.ulValueLen);
    a.pValue = value.data();
    state.check(idx, p11.C_GetAttributeValue(session, object, &a, 1));
    // Trimmed in case the second call reports a shorter length than the first.
    value.resize(a.ulValueLen);
    return value;
}

std::optional<CK_ULONG> attribute_ulong(library_state& state, int idx, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE_TYPE type) {
    const std::vector<uint8_t> bytes = attribute_bytes(state, idx, object, type);
    // Any length other than sizeof(CK_ULONG), including a missing value, yields nullopt; the bytes
    // are taken in host order.
    if (bytes.size() != sizeof(CK_ULONG)) return std::nullopt;
    CK_ULONG value = 0;
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(&value));
    return value;
}

std::vector<token_object> find_objects(library_state& state, int idx, CK_OBJECT_CLASS cls) {
    const CK_FUNCTION_LIST& p11 = state.loaded().p11();
    const CK_SESSION_HANDLE session = state.session(idx);
    CK_BBOOL on_token = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_TOKEN, &on_token, sizeof on_token}};
    state.check(idx, p11.C_FindObjectsInit(session, search, 2));
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_RV rv = CKR_OK;
    for (;;) {
        CK_OBJECT_HANDLE batch[32];
        CK_ULONG count = 0;
        rv = p11.C_FindObjects(session, batch, 32, &count);
        // The loop stops at the first error or empty batch. rv is kept so that the search is
        // finalised before any error is thrown, and the session is not left with an active search.
        if (rv != CKR_OK || count == 0) break;
        handles.insert(handles.end(), batch, batch + count);
    }
    p11.C_FindObjectsFinal(session);
    state.check(idx, rv);

    std::vector<token_object> out;
    for (CK_OBJECT_HANDLE h : handles) {
        token_object o;
        o.handle = h;
        const std::vector<uint8_t> name = attribute_bytes(state, idx, h, cka_container_name);
        o.container.assign(name.begin(), name.end());
        // The name is cut at its first zero byte, so a zero-padded name compares equal to its
        // text.
        if (const size_t end = o.container.find('\0'); end != std::string::npos)
            o.container.resize(end);
        o.key_spec = attribute_ulong(state, idx, h, cka_key_spec).value_or(0);
        out.push_back(std::move(o));
    }
    return out;
}

std::optional<token_object> find_in_container(library_state& state, int idx, CK_OBJECT_CLASS cls,
                                              const std::string& container, CK_ULONG key_spec) {
    for (token_object& o : find_objects(state, idx, cls))
        if (o.container == container && o.key_spec == key_spec) return o;
    return std::nullopt;
}

CK_OBJECT_HANDLE create_object(library_state& state, int idx, std::vector<CK_ATTRIBUTE>& attrs) {
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    state.check(idx, state.loaded().p11().C_CreateObject(state.session(idx), attrs.data(),
                                                         static_cast<CK_ULONG>(attrs.size()), &h));
    return h;
}

void destroy_object(library_state& state, int idx, CK_OBJECT_HANDLE object) {
    state.check(idx, state.loaded().p11().C_DestroyObject(state.session(idx), object));
}

}  // namespace halvesta::mgrlib
