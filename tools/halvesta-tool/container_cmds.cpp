// `container ...`: listing with each half's key and certificate, creating, deleting.
#include "mgrlib/halvesta_mgrlib.h"
#include "tools/halvesta-tool/handlers.h"
#include "tools/halvesta-tool/session.h"

#include <vector>

namespace halvesta::tool {
namespace {

// The key is null when container_get_pubkey fails for any reason, and any key type other than ECC
// is shown as rsa; the certificate flag is true only when the read returns HMGR_OK, and any error
// there yields false instead of a throw.
value half(int idx, const std::string& name, int spec) {
    value h = value::make_object();
    int bits = 0, type = 0;
    if (container_get_pubkey(idx, name.c_str(), spec, &bits, &type) == HMGR_OK) {
        h.set("key", type == HMGR_KEY_ECC ? "ecc" : "rsa");
        h.set("bits", bits);
    } else {
        h.set("key", value());
    }
    std::vector<unsigned char> cert(HMGR_CERT_BUFFER);
    int length = HMGR_CERT_BUFFER;
    h.set("certificate", container_get_cert(idx, name.c_str(), spec, cert.data(), &length) ==
                             HMGR_OK);
    return h;
}

}  // namespace

// The library's list is names separated by NUL bytes: runs of NULs are skipped and a last name
// without a NUL is kept, so "a\0\0b" gives ["a", "b"]. A reported length outside the buffer is
// clamped to the buffer's size.
std::vector<std::string> container_names(int idx) {
    std::vector<char> names(HMGR_CONTAINER_LIST_SIZE);
    int length = HMGR_CONTAINER_LIST_SIZE;
    check(container_load_all(idx, names.data(), &length), "listing the containers");
    std::vector<std::string> out;
    if (length < 0 || length > HMGR_CONTAINER_LIST_SIZE) length = HMGR_CONTAINER_LIST_SIZE;
    std::string current;
    for (int i = 0; i < length; ++i) {
        if (names[static_cast<size_t>(i)] != '\0') {
            current += names[static_cast<size_t>(i)];
        } else if (!current.empty()) {
            out.push_back(current);
            current.clear();
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

void container_list(const arguments& args, value& out) {
    session s(args);
    value& list = out.set("containers", value::make_array());
    for (const std::string& name : container_names(s.idx)) {
        value c = value::make_object();
        c.set("name", name);
        c.set("exchange", half(s.idx, name, HMGR_SPEC_EXCHANGE));
        c.set("signature", half(s.idx, name, HMGR_SPEC_SIGNATURE));
        list.push(c);
    }
}

void container_create(const arguments& args, value& out) {
    const std::string& name = args.positionals[0];
    // The name's size must be below HMGR_CONTAINER_NAME_SIZE; it is checked before any session is
    // opened.
    if (name.empty() || name.size() >= HMGR_CONTAINER_NAME_SIZE)
        throw usage_error{"a container name is 1 to 64 bytes"};
    session s(args);
    secret pin = user_pin(args);
    s.login_user(pin);
    check(container_create_new(s.idx, name.c_str()), "creating container " + name);
    out.set("created", name);
}

void container_delete_cmd(const arguments& args, value& out) {
    const std::string& name = args.positionals[0];
    session s(args);
    secret pin = user_pin(args);
    // The user login comes before the deletion; the name goes to the library unchecked.
    s.login_user(pin);
    check(container_delete(s.idx, name.c_str()), "deleting container " + name);
    out.set("deleted", name);
}

}  // namespace halvesta::tool
