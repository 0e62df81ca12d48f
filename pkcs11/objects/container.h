#pragma once
// One key container of the token as the module knows it: its name and its index (0-7: the
// number of its map and container records and of its key files), and the list of them.

#include "pkcs11/node_list.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvesta::pkcs11 {

class pkcs11_container {
public:
    static constexpr std::size_t name_max = 256;  // bytes

    // The name is cut to name_max bytes.
    pkcs11_container(std::string_view name, uint32_t index)
        : name_(name.substr(0, name_max)), index_(index) {}
    pkcs11_container(const pkcs11_container&) = delete;
    pkcs11_container& operator=(const pkcs11_container&) = delete;
    virtual ~pkcs11_container() = default;

    const std::string& name() const { return name_; }
    uint32_t index() const { return index_; }

private:
    std::string name_;
    uint32_t index_;
};

// The token's containers in the order they were added; the list owns them.
using pkcs11_container_list = pkcs11_node_list<pkcs11_container>;

}  // namespace halvesta::pkcs11
