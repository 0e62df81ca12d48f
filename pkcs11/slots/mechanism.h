#pragma once
// The mechanisms every token advertises: one record per mechanism with its key size limits
// and flags, in a fixed order, and the per-token list built from that table.

#include "pkcs11/cryptoki.h"
#include "pkcs11/node_list.h"

#include <array>
#include <cstdint>
#include <span>

namespace halvesta::pkcs11 {

// One mechanism: its type, key size limits and flags. Operations reuse the record for the
// mechanism they run, with its parameter.
class pkcs11_mechanism {
public:
    pkcs11_mechanism(CK_MECHANISM_TYPE type, CK_ULONG min_key, CK_ULONG max_key, CK_FLAGS flags)
        : type_(type), min_key_(min_key), max_key_(max_key), flags_(flags) {}
    pkcs11_mechanism(const pkcs11_mechanism&) = delete;
    pkcs11_mechanism& operator=(const pkcs11_mechanism&) = delete;
    virtual ~pkcs11_mechanism() = default;

    CK_MECHANISM_TYPE type() const { return type_; }
    CK_ULONG min_key_size() const { return min_key_; }
    CK_ULONG max_key_size() const { return max_key_; }
    CK_FLAGS flags() const { return flags_; }
    const void* parameter() const { return parameter_; }
    CK_ULONG parameter_length() const { return parameter_length_; }
    void set_parameter(const void* p, CK_ULONG length) {
        parameter_ = p;
        parameter_length_ = length;
    }

private:
    CK_MECHANISM_TYPE type_;
    CK_ULONG min_key_;
    CK_ULONG max_key_;
    CK_FLAGS flags_;
    const void* parameter_ = nullptr;
    CK_ULONG parameter_length_ = 0;
};

struct mechanism_row {
    CK_MECHANISM_TYPE type;
    CK_ULONG min_key;
    CK_ULONG max_key;
    CK_FLAGS flags;
};

// The advertised table, in advertising order: the 48 rows every token has always listed.
std::span<const mechanism_row> mechanism_table();
// The further mechanisms the module serves, advertised after the table in this order.
std::span<const mechanism_row> mechanisms_beyond_table();

// A token's mechanism list: filled from the table and the rows beyond it when the token is
// built.
class pkcs11_mechanism_mgr {
public:
    pkcs11_mechanism_mgr();
    pkcs11_mechanism_mgr(const pkcs11_mechanism_mgr&) = delete;
    pkcs11_mechanism_mgr& operator=(const pkcs11_mechanism_mgr&) = delete;
    virtual ~pkcs11_mechanism_mgr();

    std::size_t count() const { return list_.size(); }
    // The first record of `type`; nullptr if none.
    const pkcs11_mechanism* find(CK_MECHANISM_TYPE type) const;

    // C_GetMechanismList's answer: the count, or the types in list order.
    CK_RV get_list(CK_MECHANISM_TYPE_PTR out, CK_ULONG_PTR count) const;
    // C_GetMechanismInfo's answer; CKR_MECHANISM_INVALID for a type not in the list.
    CK_RV get_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) const;

private:
    pkcs11_node_list<pkcs11_mechanism> list_;
};

}  // namespace halvesta::pkcs11
