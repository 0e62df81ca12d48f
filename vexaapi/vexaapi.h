// The flat device API of the token commands: one function per token operation or host
// procedure, the device handle first. Each checks the handle first (vexaapi_check_device: 1
// for null, 2 for a handle not in the reader list), builds the command manager for that one
// call and returns its result: 0 success; 1 a local failure or a null argument; 2 a command
// that cannot be built or encoded, or no usable answer; 3 an answer of the wrong length or too
// large for the caller's buffer; 4 a "SelectFile" answer without a parser; 0x8005 a protected
// answer that failed its check or an answer without a status word; otherwise the token's
// status word.
//
// Buffers are (pointer, length); an output length is in/out: its capacity in, the bytes
// written out. Names are NUL-terminated and at most 16 characters on the token.
//
// The minidriver's build (HALVESTA_VEXAAPI_MINIDRIVER) carries only its subset: the key
// agreements, challenges, device authentication, PIN verify/change/unblock, clearing the
// security state, the file commands without "PubData", and the asymmetric key commands; it
// selects by identifier with P1 02 and adds two "SelectFile" forms.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "device/device_api.h"
#include "device/device_base.h"
#include "vexaapi/devmgr.h"
#include "vexaapi/results.h"
#include "vexaapi/types.h"

namespace halvesta::vexaapi {

using device::device_base;

// ---- Device and configuration commands

uint32_t vexaapi_open_secure_channel(device_base* device);
#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_get_health_status(device_base* device, uint8_t out[health_status_size]);
// Text fields: at most 32 characters each are sent (null counts as empty); the MF name at most
// 255 characters.
uint32_t vexaapi_format_device(device_base* device, const char* text1, const char* text2,
                               const char* text3, const char* text4, uint32_t parameter,
                               uint8_t option, const char* mf_name,
                               std::span<const format_credential, 3> credentials);
uint32_t vexaapi_enable_cd(device_base* device, uint8_t on_off);

// ---- The CD area (2048-byte sectors; its size is data object 010A)

// Writes `count` sectors (count x 2048 bytes of `sectors`) from sector `first` on, in commands
// of at most 31 sectors, in order. The first failure ends the write and is returned: the
// commands before it are written, none after it. count 0, a null buffer or a range beyond
// sector 2^32-1: 1, nothing sent. Needs the user PIN verified (6982).
uint32_t vexaapi_write_cd_sectors(device_base* device, uint32_t first, uint32_t count,
                                  const uint8_t* sectors);
// Reads `count` sectors from sector `first` on into `out` (count x 2048 bytes), as above.
// Sectors never written read as zeros.
uint32_t vexaapi_read_cd_sectors(device_base* device, uint32_t first, uint32_t count, uint8_t* out);
#endif

// ---- PIN and authentication commands

// "GetChallenge" P1 00 (challenge) and P1 01 (bulk random bytes): exactly n bytes (1 to
// 65536) into out, else 3.
uint32_t vexaapi_get_challenge(device_base* device, uint32_t n, uint8_t* out);
uint32_t vexaapi_get_challenge_ext(device_base* device, uint32_t n, uint8_t* out);
uint32_t vexaapi_external_auth(device_base* device, uint8_t key_id, const uint8_t* cryptogram,
                               uint32_t length);
uint32_t vexaapi_verify_pin(device_base* device, uint8_t pin_id, uint8_t p1,
                            const uint8_t* cryptogram, uint32_t length);
uint32_t vexaapi_change_pin(device_base* device, uint8_t pin_id, uint8_t p1,
                            const uint8_t* old_proof, uint32_t old_length, const uint8_t* new_value,
                            uint32_t new_length);
uint32_t vexaapi_unblock_pin(device_base* device, uint8_t pin_id, uint8_t p1, const uint8_t* first,
                             uint32_t first_length, const uint8_t* second, uint32_t second_length);
uint32_t vexaapi_clear_secure_state(device_base* device, uint8_t p1, uint8_t p2);
#ifndef HALVESTA_VEXAAPI_MINIDRIVER
// "InstalPin" of a PIN (kind 0x82; type AES-128 ECB for PINs) and of a key credential (kind
// 0x84, type 0x4FFFFFFF for key credentials, no tries). The value is at most 32 bytes.
uint32_t vexaapi_install_pin(device_base* device, uint8_t id, uint32_t type, uint8_t tries,
                             const uint8_t* value, uint32_t value_length, uint8_t access1,
                             uint8_t access2, uint8_t byte_a, uint8_t byte_b, uint8_t p1);
uint32_t vexaapi_install_key(device_base* device, uint8_t id, uint32_t type, const uint8_t* value,
                             uint32_t value_length, uint8_t access1, uint8_t access2, uint8_t p1);
uint32_t vexaapi_unload_pin(device_base* device, uint8_t pin_id, const uint8_t* value,
                            uint32_t length);
uint32_t vexaapi_get_pin_info(device_base* device, uint8_t pin_id, vexaapi_pin_info* info);
// List form: *count in is P1 and the capacity of both arrays; out the number of records.
uint32_t vexaapi_list_pin_info(device_base* device, uint8_t kind, uint32_t* count, uint32_t* ids,
                               uint8_t* counters);
#endif

// ---- PIN procedures (PINs are their characters, without terminator)

// The 16-byte proof of a PIN over a fresh challenge.
uint32_t vexaapi_pin_proof(device_base* device, const uint8_t* pin, uint32_t pin_length,
                           uint8_t proof[16]);
// Succeeds only on status 9000; 63Cx/64Cx store x in *tries, 6983 stores 0 (tries may be null).
uint32_t vexaapi_verify_pin_text(device_base* device, uint8_t pin_id, const uint8_t* pin,
                                 uint32_t pin_length, uint32_t* tries);
uint32_t vexaapi_change_pin_text(device_base* device, uint8_t pin_id, const uint8_t* old_pin,
                                 uint32_t old_length, const uint8_t* new_pin, uint32_t new_length,
                                 uint32_t* tries);
uint32_t vexaapi_unblock_pin_with_so(device_base* device, const uint8_t* so_pin, uint32_t so_length,
                                     const uint8_t* new_user_pin, uint32_t new_length,
                                     uint32_t* tries);
uint32_t vexaapi_unblock_pin_with_code(device_base* device, const uint8_t* code,
                                       uint32_t code_length, const uint8_t* new_user_pin,
                                       uint32_t new_length, uint32_t* value);
uint32_t vexaapi_device_auth(device_base* device, uint8_t key_id);
uint32_t vexaapi_reset_device_credential(device_base* device);
#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_set_user_pin(device_base* device, const uint8_t* new_pin, uint32_t new_length);
#endif

// ---- File commands

uint32_t vexaapi_select_file_by_id(device_base* device, uint16_t fid, vexaapi_file_info* info);
uint32_t vexaapi_select_file_by_name(device_base* device, const char* name,
                                     vexaapi_file_info* info);
uint32_t vexaapi_select_file_by_path(device_base* device, const uint8_t* path, uint32_t length,
                                     vexaapi_file_info* info);
#ifdef HALVESTA_VEXAAPI_MINIDRIVER
// By directory name (P2 00) and the parent directory (00 A4 03 00).
uint32_t vexaapi_select_df_by_name(device_base* device, const char* name, vexaapi_file_info* info);
uint32_t vexaapi_select_parent(device_base* device, vexaapi_file_info* info);
#endif
uint32_t vexaapi_create_dir(device_base* device, const char* name, uint16_t dir_id, uint8_t access1,
                            uint8_t access2);
uint32_t vexaapi_create_file(device_base* device, uint8_t structure, uint16_t fid, uint8_t byte24,
                             uint16_t size, uint8_t byte5, const char* name, uint8_t access1,
                             uint8_t access2, uint8_t access3);
uint32_t vexaapi_delete_file_by_id(device_base* device, uint16_t fid);
uint32_t vexaapi_delete_file_by_name(device_base* device, uint8_t p2, const char* name);
// Reads up to `count` bytes at `offset`; *length in is the capacity of out.
uint32_t vexaapi_read_file(device_base* device, const char* name, uint16_t offset, uint32_t count,
                           uint8_t* out, uint32_t* length);
uint32_t vexaapi_write_file(device_base* device, const char* name, uint16_t offset,
                            const uint8_t* bytes, uint32_t length, uint8_t flag);
uint32_t vexaapi_get_data(device_base* device, uint16_t tag, uint8_t* out, uint32_t* length);
#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_put_data(device_base* device, uint16_t tag, const uint8_t* bytes, uint32_t length);
#endif

// ---- Asymmetric key commands (blobs on the host keep their key size little-endian)

uint32_t vexaapi_gen_keypair(device_base* device, uint16_t public_fid, uint16_t private_fid,
                             uint32_t algorithm, uint8_t byte8, uint8_t byte9);
uint32_t vexaapi_import_public_key(device_base* device, uint16_t public_fid, uint32_t algorithm,
                                   uint8_t byte6, uint8_t byte7, const uint8_t* blob,
                                   uint32_t length);
uint32_t vexaapi_import_private_key(device_base* device, uint8_t p2, uint16_t private_fid,
                                    uint16_t public_fid, uint32_t algorithm, uint8_t byte8,
                                    uint8_t byte9, const uint8_t* wrapped, uint32_t length);
uint32_t vexaapi_export_public_key(device_base* device, uint16_t public_fid, uint32_t* algorithm,
                                   uint8_t* byte4, uint8_t* byte5, uint8_t* blob, uint32_t* length);
// The answer's leading 4-byte value goes to *header when it is not null.
uint32_t vexaapi_sign(device_base* device, uint16_t private_fid, uint32_t scheme,
                      const uint8_t* input, uint32_t input_length, uint8_t* out, uint32_t* length,
                      uint32_t* header = nullptr);
uint32_t vexaapi_asym_crypt(device_base* device, uint16_t private_fid, const uint8_t* input,
                            uint32_t input_length, uint8_t* out, uint32_t* length,
                            uint32_t* header = nullptr);
uint32_t vexaapi_asym_key_operation(device_base* device, uint16_t private_fid, const uint8_t* input,
                                    uint32_t input_length, uint8_t* out, uint32_t* length,
                                    uint32_t* header = nullptr);
// Public blob, fresh key-encryption key, wrapped private blob (see key_procedures.h).
uint32_t vexaapi_import_key_pair(device_base* device, uint16_t public_fid, uint16_t private_fid,
                                 uint32_t algorithm, const uint8_t* public_blob,
                                 uint32_t public_length, const uint8_t* private_blob,
                                 uint32_t private_length);
// "AsymExportPub" with the public-key read checks (see key_procedures.h).
uint32_t vexaapi_read_public_key(device_base* device, uint16_t public_fid, uint32_t* algorithm,
                                 uint8_t* blob, uint32_t* length);

// ---- Session-key commands

uint32_t vexaapi_session_key_kas(device_base* device, uint32_t scheme, uint8_t option,
                                 uint8_t head[4], uint8_t token_block[key_block_bytes]);
uint32_t vexaapi_session_key_kas_finish(device_base* device, uint32_t scheme, uint32_t hash,
                                        uint8_t p2, uint32_t key_type, const uint8_t* identity,
                                        uint32_t identity_length,
                                        const uint8_t host_block[key_block_bytes]);
uint32_t vexaapi_derive_wrap_key(device_base* device, uint8_t p2, uint32_t key_type, uint8_t* out,
                                 uint32_t* length);
uint32_t vexaapi_key_wrap(const uint8_t* kek, uint32_t kek_length, const uint8_t* key,
                          uint32_t key_length, uint8_t* out, uint32_t* length);
#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_gen_session_key(device_base* device, uint8_t slot, uint32_t key_type);
uint32_t vexaapi_import_session_key(device_base* device, uint8_t p1, uint8_t slot,
                                    uint32_t key_type, const uint8_t* wrapped, uint32_t length);
uint32_t vexaapi_sym_crypt_init(device_base* device, uint8_t slot, uint8_t mode, const uint8_t* iv,
                                uint32_t iv_length);
// Output too large for *length: 1.
uint32_t vexaapi_sym_encrypt_update(device_base* device, const uint8_t* input,
                                    uint32_t input_length, uint8_t* out, uint32_t* length);
uint32_t vexaapi_sym_encrypt_final(device_base* device, const uint8_t* input, uint32_t input_length,
                                   uint8_t* out, uint32_t* length);
uint32_t vexaapi_sym_decrypt_update(device_base* device, const uint8_t* input,
                                    uint32_t input_length, uint8_t* out, uint32_t* length);
uint32_t vexaapi_sym_decrypt_final(device_base* device, const uint8_t* input, uint32_t input_length,
                                   uint8_t* out, uint32_t* length);
uint32_t vexaapi_save_session(device_base* device, uint8_t slot, uint8_t p1);
uint32_t vexaapi_load_session(device_base* device, uint8_t slot, uint8_t p1);
uint32_t vexaapi_import_wrapped_session_key(device_base* device, uint8_t p1, uint8_t slot,
                                            uint32_t key_type, const uint8_t* key,
                                            uint32_t key_length);
// Init, 1024-byte updates, final; encrypt non-zero to encipher.
uint32_t vexaapi_sym_run(device_base* device, uint8_t slot, uint8_t mode, const uint8_t* iv,
                         uint32_t iv_length, int encrypt, const uint8_t* input,
                         uint32_t input_length, uint8_t* out, uint32_t* length);
#endif

}  // namespace halvesta::vexaapi
