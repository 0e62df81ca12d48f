#pragma once
// What every context that uses a key on the token needs: the private-key file of the key's
// container and half, private-key commands run in the key directory, and the agreement of the
// two templates of a key-pair generation on one container.

#include "pkcs11/cryptoki.h"

#include <cstdint>
#include <functional>

namespace halvesta::device {
class device_base;
}

namespace halvesta::pkcs11 {

class pkcs11_object;
class pkcs11_token;
class pkcs11_container;

// A key whose container index or half names no key file (SCARD_E_NO_KEY_CONTAINER).
inline constexpr CK_RV CKR_M_NO_KEY_CONTAINER = 0x80100030UL;

// The file of the key's private half: its container (by CKA_CONTAINER_NAME) and half
// (CKA_KEY_SPEC, 2 when absent). The container manager's failures (no name, no such
// container) or CKR_M_NO_KEY_CONTAINER.
CK_RV private_key_file(pkcs11_token& token, const pkcs11_object& key, uint16_t& fid);

// Runs a command on a private-key file of the token and returns its result. Key files are
// found in the key directory: when the command fails for any reason but a pulled token, the
// key directory is selected and the command runs once more (the token usually still has it
// selected, so the common case costs one exchange).
uint32_t run_on_key(pkcs11_token& token, const std::function<uint32_t(device::device_base&)>& command);

// Steps of every key-pair generation before the key is made: both templates name one container
// (a new name "cont_" + 20 hexadecimal digits when neither does), carry one CKA_ID (a new
// 32-digit one when neither does; two different ones: CKR_TEMPLATE_INCONSISTENT) and one
// CKA_KEY_SPEC (2 when neither does); then the container is found or created. `created` tells
// whether it is new (to be deleted again when generation fails).
CK_RV agree_pair(pkcs11_token& token, pkcs11_object& public_key, pkcs11_object& private_key,
                 pkcs11_container*& container, bool& created);

}  // namespace halvesta::pkcs11
