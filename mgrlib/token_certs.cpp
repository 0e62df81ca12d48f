// Certificates kept outside containers (standalone certificate files of the token).
#include "mgrlib/edge.h"
#include "mgrlib/token_objects.h"

#include <cstring>

namespace halvesta::mgrlib {
namespace {

// Turns an index into a handle from the token's last standalone listing. It throws no_certificate
// when no listing was made or the index is out of range.
CK_OBJECT_HANDLE standalone_at(library_state& state, int idx, int index) {
    const token_entry& entry = state.token(idx);
    require(index >= 0 && static_cast<size_t>(index) < entry.standalone.size(),
            errc::no_certificate);
    return entry.standalone[static_cast<size_t>(index)];
}

}  // namespace
}  // namespace halvesta::mgrlib

using namespace halvesta::mgrlib;

extern "C" int token_find_standalone_certs(int idx, int* count) {
    return guarded([&](library_state& state) {
        require(count != nullptr, errc::arguments);
        std::vector<CK_OBJECT_HANDLE> found;
        // Certificates with no container name are standalone. Each listing replaces the previous
        // one, and indices count from 0 in the order the search returned them.
        for (const token_object& o : find_objects(state, idx, CKO_CERTIFICATE))
            if (o.container.empty()) found.push_back(o.handle);
        state.token(idx).standalone = found;
        *count = static_cast<int>(found.size());
    });
}

extern "C" int token_get_cert(int idx, int index, unsigned char* cert, int* length) {
    return guarded([&](library_state& state) {
        require(cert != nullptr && length != nullptr && *length > 0, errc::arguments);
        const std::vector<uint8_t> der =
            attribute_bytes(state, idx, standalone_at(state, idx, index), CKA_VALUE);
        require(!der.empty(), errc::no_certificate);
        // A buffer smaller than the certificate fails with errc::arguments and leaves *length
        // unchanged.
        require(der.size() <= static_cast<size_t>(*length), errc::arguments);
        std::memcpy(cert, der.data(), der.size());
        *length = static_cast<int>(der.size());
    });
}

extern "C" int token_delete_cert(int idx, int index) {
    return guarded([&](library_state& state) {
        destroy_object(state, idx, standalone_at(state, idx, index));
        auto& list = state.token(idx).standalone;
        // Erasing shifts later indices down; for example, deleting index 1 of three makes the old
        // index 2 become index 1.
        list.erase(list.begin() + index);
    });
}
