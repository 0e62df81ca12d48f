/*
 * Declares the token_api implementation that reaches the management library directly, with one
 * override for each interface method under the same name and signature. It holds no data members
 * and does no work of its own, so each override only passes its call through.
 */
#pragma once
// The management library itself behind the token interface: each call goes straight to
// libhalvesta_mgrlib with its arguments unchanged.

#include "manager/core/token_api.h"

namespace halvesta::manager {

// Marked final, so no subclass can change what reaches the library. Since it has no fields, any
// instance behaves the same as any other.
class mgrlib_token_api final : public token_api {
public:
    // Each method name matches the library function it calls, which is why the definitions must
    // qualify their calls with ::.
    int init_pkcs11(const char* module) override;
    int uninit_pkcs11() override;
    int token_find(int* indices, int* count) override;
    int token_connect(int idx) override;
    int token_get_info(int idx, char* serial, char* label, char* manufacturer, char* model,
                       int* info) override;
    int token_get_pin_state(int idx, int user, int* tries_left, int* max_tries, int* locked,
                            int* default_pin) override;
    // Every PIN-taking call takes const char*, which lets callers pass pin_text::c_str() directly
    // instead of building an extra QString.
    int token_login(int idx, const char* pin, int* tries) override;
    int token_login_so(int idx, const char* so_pin, int* tries) override;
    int token_logout(int idx) override;
    int token_reload_all_objects(int idx) override;
    int token_change_upin(int idx, const char* old_pin, const char* new_pin) override;
    int token_change_sopin(int idx, const char* old_so_pin, const char* new_so_pin) override;
    int token_set_upin(int idx, const char* so_pin, const char* new_pin) override;
    int token_set_label(int idx, const char* label) override;
    // The settings are passed by const pointer, so the format call writes nothing back through
    // them.
    int token_format(int idx, const halvesta_format_settings* settings) override;
    int token_get_challenge(int idx, unsigned char* challenge) override;
    int token_remote_unlock_upin(int idx, const unsigned char* response, int length,
                                 const char* new_pin) override;
    int container_load_all(int idx, char* names, int* length) override;
    int container_get_cert(int idx, const char* name, int key_spec, unsigned char* cert,
                           int* length) override;
    int container_get_pubkey(int idx, const char* name, int key_spec, int* bits,
                             int* type) override;
    int container_get_prikey(int idx, const char* name, int key_spec, int* bits,
                             int* type) override;
    int container_create_new(int idx, const char* name) override;
    int container_delete(int idx, const char* name) override;
    int container_delete_cert(int idx, const char* name, int key_spec) override;
    int token_find_standalone_certs(int idx, int* count) override;
    int token_get_cert(int idx, int index, unsigned char* cert, int* length) override;
    int token_delete_cert(int idx, int index) override;
    // Takes no token index, like the two store calls after it; it works on a provider name and DER
    // bytes.
    int container_addcert_to_store(const char* name, const char* provider, int key_spec, int length,
                                   const unsigned char* der) override;
    int remove_all_certs_from_store(const char* provider) override;
    int helper_add_root_cert_to_store(int kind, const unsigned char* der, int length) override;
    // The PKCS#12 and P7B calls take no token index either; once a file is parsed, its
    // certificates are addressed by number.
    int pkcs12_file_parse(const char* path, const char* password, int* count) override;
    int p7b_file_parse(const char* path, int* count) override;
    int pkcs12_file_get_certinfo(int number, int* kind) override;
    int p7b_file_get_certinfo(int number, int* kind) override;
    int pkcs12_file_get_cert(int number, unsigned char* cert, int* length) override;
    int p7b_file_get_cert(int number, unsigned char* cert, int* length) override;
    int pkcs12_import_certificate(int idx, const char* container, int key_spec,
                                  int number) override;
    int x509_import_certificate(int idx, const char* path) override;
    int x509_import_container_certificate(int idx, const char* container, int key_spec,
                                          const char* path) override;
    int p7b_import_certificate(int idx, const char* container, int key_spec, int number) override;
    // reserved passes through unchanged, and the container name comes back in the caller's name
    // buffer.
    int x509_get_certificate_container(int reserved, const unsigned char* der, int length,
                                       int* key_spec, char* name) override;
    int helper_get_cert_info2(const unsigned char* der, int length,
                              halvesta_cert_info* info) override;
    // The CD sector calls take int counts chosen by the caller; nothing here checks them against
    // the sector total.
    int token_get_cd_info(int idx, int* sectors) override;
    int token_write_cd(int idx, int first_sector, int sector_count,
                       const unsigned char* buffer) override;
    int token_read_cd(int idx, int first_sector, int sector_count, unsigned char* buffer) override;
};

}  // namespace halvesta::manager
