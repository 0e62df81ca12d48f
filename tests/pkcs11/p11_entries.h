#pragma once
// A PKCS#11 template that owns its values, for probes that load the module: numbers at any
// width, one-byte and odd-width flags, and raw entries (a NULL value with a length).

#include "pkcs11/cryptoki.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvesta::pkcs11::client {

class entries {
public:
    entries& ulong_(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
        return bytes(type, {reinterpret_cast<const uint8_t*>(&v),
                            reinterpret_cast<const uint8_t*>(&v) + sizeof v});
    }
    entries& flag(CK_ATTRIBUTE_TYPE type, bool v) { return bytes(type, {uint8_t(v ? 1 : 0)}); }
    entries& text(CK_ATTRIBUTE_TYPE type, const std::string& s) {
        return bytes(type, {s.begin(), s.end()});
    }
    entries& bytes(CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> v) {
        values_.push_back({type, std::move(v), std::nullopt});
        return *this;
    }
    // An entry with no value but a length: pValue NULL, ulValueLen `length`.
    entries& null_value(CK_ATTRIBUTE_TYPE type, CK_ULONG length) {
        values_.push_back({type, {}, length});
        return *this;
    }
    // The entries point into this object's values: valid until it changes or goes.
    CK_ATTRIBUTE_PTR data() {
        list_.clear();
        for (auto& e : values_) {
            if (e.null_length)
                list_.push_back({e.type, nullptr, *e.null_length});
            else
                list_.push_back({e.type, e.value.data(), static_cast<CK_ULONG>(e.value.size())});
        }
        return list_.empty() ? nullptr : list_.data();
    }
    CK_ULONG size() const { return values_.size(); }

private:
    struct entry {
        CK_ATTRIBUTE_TYPE type;
        std::vector<uint8_t> value;
        std::optional<CK_ULONG> null_length;
    };
    std::vector<entry> values_;
    std::vector<CK_ATTRIBUTE> list_;
};

}  // namespace halvesta::pkcs11::client
