/*
 * Presents the management library as an abstract interface, so the manager's code can run against
 * the real library or a test double alike. Each call returns the library's int result code, where
 * HMGR_OK means success, and gives its outputs through pointer arguments. Most calls take a token
 * index that came from token_find and was passed to token_connect before the token is read.
 * Several calls take a length that is both the caller's buffer capacity on the way in and the byte
 * count written on the way out, and their callers check it against the buffer.
 */
#pragma once
// The management library as the manager sees it: one virtual per library function, with the
// library's own arguments, buffer sizes and result codes (halvesta_mgrlib.h). The program uses
// the library itself (mgrlib_token_api); tests put a fake behind the same interface.

#include "mgrlib/halvesta_mgrlib.h"

namespace halvesta::manager {

class token_api {
public:
    // Virtual, so destroying a real or test implementation through a token_api pointer runs that
    // implementation's own destructor.
    virtual ~token_api() = default;

    virtual int init_pkcs11(const char* module) = 0;
    virtual int uninit_pkcs11() = 0;

    // `count` goes in as the capacity of `indices` and comes back as the number found; the token
    // table still clamps it to that capacity afterwards.
    virtual int token_find(int* indices, int* count) = 0;
    virtual int token_connect(int idx) = 0;
    // The four text buffers are sized by the HMGR_*_SIZE constants and `info` holds
    // HMGR_TOKEN_INFO_INTS values; callers zero-fill them first and read each text with a bounded
    // length.
    virtual int token_get_info(int idx, char* serial, char* label, char* manufacturer,
                               char* model, int* info) = 0;
    // `user` is 1 for the user PIN and 0 for the SO PIN; read_pin_state counts `locked` only when
    // it is exactly 1, and `default_pin` when it is any nonzero value.
    virtual int token_get_pin_state(int idx, int user, int* tries_left, int* max_tries,
                                    int* locked, int* default_pin) = 0;
    virtual int token_login(int idx, const char* pin, int* tries) = 0;
    virtual int token_login_so(int idx, const char* so_pin, int* tries) = 0;
    virtual int token_logout(int idx) = 0;
    virtual int token_reload_all_objects(int idx) = 0;
    virtual int token_change_upin(int idx, const char* old_pin, const char* new_pin) = 0;
    virtual int token_change_sopin(int idx, const char* old_so_pin, const char* new_so_pin) = 0;
    virtual int token_set_upin(int idx, const char* so_pin, const char* new_pin) = 0;
    virtual int token_set_label(int idx, const char* label) = 0;
    virtual int token_format(int idx, const halvesta_format_settings* settings) = 0;
    virtual int token_get_challenge(int idx, unsigned char* challenge) = 0;
    virtual int token_remote_unlock_upin(int idx, const unsigned char* response, int length,
                                         const char* new_pin) = 0;

    // `names` receives NUL-separated container names; `length` goes in as HMGR_CONTAINER_LIST_SIZE
    // and comes out as the number of bytes used.
    virtual int container_load_all(int idx, char* names, int* length) = 0;
    // `length` goes in as the capacity of `cert` (HMGR_CERT_BUFFER) and comes out as the DER byte
    // count.
    virtual int container_get_cert(int idx, const char* name, int key_spec, unsigned char* cert,
                                   int* length) = 0;
    virtual int container_get_pubkey(int idx, const char* name, int key_spec, int* bits,
                                      int* type) = 0;
    virtual int container_get_prikey(int idx, const char* name, int key_spec, int* bits,
                                      int* type) = 0;
    virtual int container_create_new(int idx, const char* name) = 0;
    virtual int container_delete(int idx, const char* name) = 0;
    virtual int container_delete_cert(int idx, const char* name, int key_spec) = 0;

    virtual int token_find_standalone_certs(int idx, int* count) = 0;
    virtual int token_get_cert(int idx, int index, unsigned char* cert, int* length) = 0;
    virtual int token_delete_cert(int idx, int index) = 0;

    // Used only for end-entity certificates, which are registered under `provider`; roots and CAs
    // go through helper_add_root_cert_to_store, with `kind` taken from helper_get_cert_info2.
    virtual int container_addcert_to_store(const char* name, const char* provider, int key_spec,
                                           int length, const unsigned char* der) = 0;
    virtual int remove_all_certs_from_store(const char* provider) = 0;
    virtual int helper_add_root_cert_to_store(int kind, const unsigned char* der, int length) = 0;

    virtual int pkcs12_file_parse(const char* path, const char* password, int* count) = 0;
    virtual int p7b_file_parse(const char* path, int* count) = 0;
    virtual int pkcs12_file_get_certinfo(int number, int* kind) = 0;
    virtual int p7b_file_get_certinfo(int number, int* kind) = 0;
    // Not pure, so that doubles written before they came keep compiling: they answer as a
    // library without them would.
    virtual int pkcs12_file_get_cert(int, unsigned char*, int*) { return HMGR_E_NOT_SUPPORTED; }
    // Like pkcs12_file_get_cert, it gives HMGR_E_NOT_SUPPORTED unless an implementation overrides
    // it.
    virtual int p7b_file_get_cert(int, unsigned char*, int*) { return HMGR_E_NOT_SUPPORTED; }
    virtual int pkcs12_import_certificate(int idx, const char* container, int key_spec,
                                          int number) = 0;
    virtual int x509_import_certificate(int idx, const char* path) = 0;
    virtual int x509_import_container_certificate(int idx, const char* container, int key_spec,
                                                  const char* path) = 0;
    virtual int p7b_import_certificate(int idx, const char* container, int key_spec,
                                       int number) = 0;
    virtual int x509_get_certificate_container(int reserved, const unsigned char* der, int length,
                                               int* key_spec, char* name) = 0;
    virtual int helper_get_cert_info2(const unsigned char* der, int length,
                                      halvesta_cert_info* info) = 0;

    // The token's CD area (2048-byte sectors).
    virtual int token_get_cd_info(int idx, int* sectors) = 0;
    // `buffer` must hold sector_count * 2048 bytes; the read below fills the same amount.
    virtual int token_write_cd(int idx, int first_sector, int sector_count,
                               const unsigned char* buffer) = 0;
    virtual int token_read_cd(int idx, int first_sector, int sector_count,
                              unsigned char* buffer) = 0;
};

}  // namespace halvesta::manager
