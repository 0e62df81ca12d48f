// Arbitrary bytes as a stored attribute blob: an object that loads must give the same blob
// back, report its size as the blob's, and survive every rule that reads its attributes (the
// template checks of its class with its own attributes as the template, attribute changes,
// value reads, search matching, cloning).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pkcs11/objects/attribute_rules.h"
#include "pkcs11/objects/finder.h"
#include "pkcs11/objects/object.h"

namespace {

using namespace halvesta::pkcs11;

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    std::unique_ptr<pkcs11_object> object;
    if (pkcs11_object::load(in, 0, object) != CKR_OK) {
        require(object == nullptr);
        return 0;
    }
    require(object != nullptr);
    const std::vector<uint8_t> blob = object->to_blob();
    require(blob.size() == size && std::equal(blob.begin(), blob.end(), in.begin()));
    require(object->size() == size);

    std::vector<CK_ATTRIBUTE> tmpl;
    for (const pkcs11_attribute& a : object->attributes().list()) {
        tmpl.push_back({a.type, const_cast<uint8_t*>(a.value.data()), a.value.size()});
        // The first attribute of a type matches itself unless it may not be read.
        const bool first = object->attributes().find(a.type) == &a;
        require(!first || attribute_matches(*object, a, true) || !value_readable(*object, a.type));
    }
    const pkcs11_object_verifier& v = object->verifier();
    (void)v.check_create(tmpl);
    (void)v.check_copy(tmpl);
    (void)v.check_generate(tmpl);
    (void)v.check_unwrap(tmpl);
    for (access_level level : {access_level::rw_user, access_level::rw_so})
        (void)check_change(*object, tmpl, level);
    (void)object->kind();
    (void)object->is_sensitive();

    std::unique_ptr<pkcs11_object> copy = object->clone();
    require(copy != nullptr && copy->to_blob() == blob);
    settle_derived_flags(*copy);
    copy->attributes().set_all(tmpl);
    return 0;
}
