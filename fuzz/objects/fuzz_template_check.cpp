// Arbitrary bytes as a caller's template (records of a 4-byte type, a mode byte and a value:
// mode 0 a value of the next byte's length, mode 1 no value with the next byte as its length),
// each value in a buffer of its own size. The template check must not read past a value; a
// template it passes has every entry of its type's form and no type twice, and an object made
// from it holds CKA_PRIVATE, CKA_TOKEN and CKA_CLASS exactly as the template gives them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "pkcs11/objects/attribute_rules.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/template_check.h"

namespace {

using namespace halvesta::pkcs11;

void require(bool ok) {
    if (!ok) std::abort();
}

struct parsed {
    std::vector<std::unique_ptr<uint8_t[]>> values;
    std::vector<CK_ATTRIBUTE> entries;
};

parsed parse(std::span<const uint8_t> in) {
    parsed out;
    std::size_t at = 0;
    while (in.size() - at >= 6 && out.entries.size() < 64) {
        uint32_t type = 0;
        std::memcpy(&type, in.data() + at, 4);
        const uint8_t mode = in[at + 4];
        const std::size_t length = in[at + 5];
        at += 6;
        if (mode % 2 == 1) {
            out.entries.push_back({type, nullptr, length});
            continue;
        }
        const std::size_t n = std::min(length, in.size() - at);
        auto value = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
        if (n != 0) std::memcpy(value.get(), in.data() + at, n);
        at += n;
        out.entries.push_back({type, n == 0 ? nullptr : value.get(), n});
        out.values.push_back(std::move(value));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const parsed p = parse(std::span(data, size));
    const std::span<const CK_ATTRIBUTE> tmpl(p.entries);
    for (const CK_ATTRIBUTE& e : tmpl) (void)entry_well_formed(e);
    const CK_RV rv = check_template(tmpl);
    if (rv != CKR_OK) {
        require(rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID ||
                rv == CKR_TEMPLATE_INCONSISTENT);
        return 0;
    }
    std::set<CK_ATTRIBUTE_TYPE> seen;
    CK_OBJECT_CLASS cls = CKO_DATA;
    for (const CK_ATTRIBUTE& e : tmpl) {
        require(entry_well_formed(e) && seen.insert(e.type).second);
        if (e.type == CKA_CLASS) cls = *entry_number(e);
    }
    std::unique_ptr<pkcs11_object> object = pkcs11_object::create(cls, tmpl, 0);
    if (object == nullptr) return 0;
    for (const CK_ATTRIBUTE& e : tmpl) {
        if (e.type == CKA_PRIVATE) require(object->is_private() == *entry_flag(e));
        if (e.type == CKA_TOKEN) require(object->is_token() == *entry_flag(e));
        if (e.type == CKA_CLASS) require(object->object_class() == *entry_number(e));
    }
    const pkcs11_object_verifier& v = object->verifier();
    (void)v.check_create(tmpl);
    (void)v.check_copy(tmpl);
    (void)v.check_generate(tmpl);
    (void)v.check_unwrap(tmpl);
    (void)check_change(*object, tmpl, access_level::rw_user);
    settle_derived_flags(*object);
    return 0;
}
