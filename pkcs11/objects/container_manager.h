#pragma once
// (Being built: the manager of one kind of stored object.)

namespace halvesta::pkcs11 {

class pkcs11_token;

class pkcs11_container_manager {
public:
    explicit pkcs11_container_manager(pkcs11_token& token) : token_(token) {}
    pkcs11_container_manager(const pkcs11_container_manager&) = delete;
    pkcs11_container_manager& operator=(const pkcs11_container_manager&) = delete;
    virtual ~pkcs11_container_manager() = default;

private:
    [[maybe_unused]] pkcs11_token& token_;
};

}  // namespace halvesta::pkcs11
