// Everything the card holds: the persistent part (written to the image after every change) and
// the volatile part (lost at power off and reset).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cd_area.h"
#include "protocol/channel_keys.h"
#include "protocol/credentials.h"
#include "protocol/files.h"
#include "protocol/format_device.h"
#include "protocol/getdata.h"
#include "protocol/kas.h"
#include "protocol/key_commands.h"
#include "token/crypto/asym_key.h"
#include "token/crypto/secret.h"
#include "token/crypto/session_key.h"

namespace halvesta::token {

// Credential kinds of "InstalPin"; device keys are the MF-level keys "FormatDevice" installs.
inline constexpr uint8_t kind_pin = protocol::credential_kind_pin;
inline constexpr uint8_t kind_key = protocol::credential_kind_key;
inline constexpr uint8_t kind_device_key = protocol::credential_kind_device_key;

inline constexpr uint16_t mf_fid = 0x3F00;
inline constexpr size_t max_name = protocol::max_file_name;
inline constexpr size_t max_depth = 8;  // directories below the MF
inline constexpr size_t device_key_count = protocol::device_key_count;
inline constexpr size_t session_slot_count = 8;
inline constexpr size_t kek_ref_count = 16;
inline constexpr size_t max_saved_keys = 32;
inline constexpr size_t cd_sector_size = protocol::cd_sector_size;
inline constexpr uint32_t default_cd_sectors = 8192;  // a 16 MiB CD area
inline constexpr uint32_t max_cd_sectors = 32768;     // 64 MiB
inline constexpr uint32_t default_capacity = 0x20000;
inline constexpr uint32_t min_capacity = 0x4000;
inline constexpr uint32_t max_capacity = 0x40000;
inline constexpr size_t info_block_size = protocol::token_info_layout::size;

// A PIN, key credential or device key. A PIN is kept only as its proof key (the first 16 bytes
// of SHA-256 over its characters); keys as their AES key bytes.
struct credential {
    uint8_t id = 0;
    uint32_t type = 0;
    uint8_t kind = kind_pin;
    uint8_t max_tries = 0;  // 0: no retry counter
    uint8_t tries = 0;
    crypto::secret_bytes proof_key;
    uint8_t access1 = 0xFF;          // verifying
    uint8_t access2 = 0xFF;          // changing and unblocking
    uint8_t must_change_policy = 0;  // "InstalPin" byte A: a newly set value must be changed
    uint8_t state_bit = 0;           // "InstalPin" byte B: security-state bits a verify sets
    bool must_change = false;
};

// Content of a key file: the public key (structure 0x20) or the private key (0x30).
struct key_content {
    uint32_t algorithm = 0;
    uint8_t byte8 = 0;
    uint8_t usage = 0;  // byte 9: bit 0 signing, bit 1 deciphering
    std::optional<crypto::public_key> pub;
    std::optional<crypto::private_key> priv;
    crypto::secret_bytes stored;  // serialised key (DER), what the image and the memory hold
};

inline constexpr uint8_t usage_sign = protocol::key_usage_sign;
inline constexpr uint8_t usage_decipher = protocol::key_usage_decipher;

using protocol::structure_binary;
using protocol::structure_data;
using protocol::structure_private_key;
using protocol::structure_public_key;

struct node {
    bool is_dir = false;
    std::string name;
    uint16_t fid = 0;
    // Directory: create-in, delete. File: read, write and delete, use of the key.
    std::array<uint8_t, 3> access{};
    uint8_t structure = 0;
    uint8_t byte5 = 0;
    uint8_t byte24 = 0;
    std::vector<uint8_t> content;  // binary files: fixed size, set at creation
    std::optional<key_content> key;
    std::vector<node> children;
    std::vector<credential> credentials;
};

// A saved session key ("SaveSession"); type 0 is a generic secret that no cipher uses.
struct stored_secret {
    uint32_t type = 0;
    crypto::secret_bytes value;
};

struct persistent_state {
    bool formatted = false;  // the formatted block of "GetData"
    uint8_t option = 0;      // "FormatDevice" option byte; 1: restricted algorithm mode
    bool cd_enabled = false;
    uint32_t capacity = default_capacity;
    std::array<uint8_t, info_block_size> info{};  // the token information block, as written
    std::array<credential, device_key_count> device_keys;
    std::optional<node> mf;
    std::map<uint8_t, stored_secret> saved_keys;
    uint32_t cd_size = default_cd_sectors;                // sectors of the CD area
    std::map<uint32_t, std::vector<uint8_t>> cd_sectors;  // written sectors only
};

// Security-state bits a verified PIN sets ("InstalPin" byte B); which nibble tells the role.
inline constexpr uint8_t state_user_mask = 0x0F;
inline constexpr uint8_t state_so_mask = 0x70;

struct session_slot {
    std::optional<stored_secret> key;
    // Set by "SymCryptInit"; the cipher starts with the first update or final, which decides
    // the direction.
    bool initialised = false;
    uint8_t mode = 0;
    std::vector<uint8_t> iv;
    std::optional<crypto::sym_cipher> cipher;
    size_t pending = 0;  // input bytes the cipher holds back
};

// The security-state bits ("InstalPin" byte B) of a verified PIN, tied to the directory that
// holds the PIN: they count for objects of that directory and the directories below it only.
struct pin_grant {
    std::vector<uint16_t> dir;  // path of directory ids below the MF
    uint8_t id = 0;
    uint8_t bits = 0;
};

struct volatile_state {
    std::vector<pin_grant> pins;  // verified PINs
    uint8_t device_auth = 0;      // bit k-1: device key k authenticated
    // Set by "FormatDevice", which leaves no PIN; ended by the first PIN verified, by clearing
    // the whole security state, by power off and by reset. Only while it lasts may device key 1
    // install credentials, in one application directory (directly below the MF): the first one
    // given a credential, whose id is kept here.
    bool formatting = false;
    std::optional<uint16_t> formatting_app;
    std::vector<uint8_t> challenge;
    std::optional<protocol::channel_keys> channel;
    std::optional<protocol::ephemeral_key> channel_kas;
    std::optional<protocol::ephemeral_key> session_kas;
    std::map<uint8_t, crypto::secret_bytes> keks;
    std::array<session_slot, session_slot_count> slots;
    std::optional<size_t> active_slot;
    std::vector<uint16_t> current;  // path of directory ids below the MF
};

}  // namespace halvesta::token
