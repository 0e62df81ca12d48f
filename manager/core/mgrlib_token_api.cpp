/*
 * Implements every token_api call by calling the global library function of the same name, passing
 * the arguments unchanged and returning its int code as is. No wrapper checks a pointer, a size or
 * a return code, and none keeps state, so buffer sizes and the order of calls are left entirely to
 * the caller and the library. The leading :: on each call is what makes it reach the library:
 * without it the unqualified name would find the member itself and recurse without end.
 */
#include "manager/core/mgrlib_token_api.h"

namespace halvesta::manager {

// The module name goes through as the caller's zero-terminated text, and the return code comes
// back untouched.
int mgrlib_token_api::init_pkcs11(const char* module) {
    return ::init_pkcs11(module);
}

int mgrlib_token_api::uninit_pkcs11() {
    return ::uninit_pkcs11();
}

// Both pointers belong to the caller; the wrapper does no bounds check on indices.
int mgrlib_token_api::token_find(int* indices, int* count) {
    return ::token_find(indices, count);
}

int mgrlib_token_api::token_connect(int idx) {
    return ::token_connect(idx);
}

// All five output pointers go straight through, so the caller must supply buffers of whatever
// sizes the library requires.
int mgrlib_token_api::token_get_info(int idx, char* serial, char* label, char* manufacturer,
                                     char* model, int* info) {
    return ::token_get_info(idx, serial, label, manufacturer, model, info);
}

int mgrlib_token_api::token_get_pin_state(int idx, int user, int* tries_left, int* max_tries,
                                          int* locked, int* default_pin) {
    return ::token_get_pin_state(idx, user, tries_left, max_tries, locked, default_pin);
}

// The PIN passes as the caller's own zero-terminated text. The wrapper makes no copy of it, so
// there is nothing here that would need wiping afterwards.
int mgrlib_token_api::token_login(int idx, const char* pin, int* tries) {
    return ::token_login(idx, pin, tries);
}

// Same form as the user login, with the tries count written back through the caller's pointer.
int mgrlib_token_api::token_login_so(int idx, const char* so_pin, int* tries) {
    return ::token_login_so(idx, so_pin, tries);
}

int mgrlib_token_api::token_logout(int idx) {
    return ::token_logout(idx);
}

int mgrlib_token_api::token_reload_all_objects(int idx) {
    return ::token_reload_all_objects(idx);
}

// Both the old and the new PIN pass through as given; neither length is checked here.
int mgrlib_token_api::token_change_upin(int idx, const char* old_pin, const char* new_pin) {
    return ::token_change_upin(idx, old_pin, new_pin);
}

int mgrlib_token_api::token_change_sopin(int idx, const char* old_so_pin, const char* new_so_pin) {
    return ::token_change_sopin(idx, old_so_pin, new_so_pin);
}

// The SO PIN proves the right to set the new user PIN; both are forwarded as given.
int mgrlib_token_api::token_set_upin(int idx, const char* so_pin, const char* new_pin) {
    return ::token_set_upin(idx, so_pin, new_pin);
}

int mgrlib_token_api::token_set_label(int idx, const char* label) {
    return ::token_set_label(idx, label);
}

// The settings struct stays owned by the caller; it is only passed through by pointer.
int mgrlib_token_api::token_format(int idx, const halvesta_format_settings* settings) {
    return ::token_format(idx, settings);
}

// The caller sizes the buffer; token_actions uses HMGR_CHALLENGE_BUFFER bytes.
int mgrlib_token_api::token_get_challenge(int idx, unsigned char* challenge) {
    return ::token_get_challenge(idx, challenge);
}

// length is the byte count of response. token_actions passes new_pin zero-padded to
// HMGR_NEW_PIN_BUFFER bytes.
int mgrlib_token_api::token_remote_unlock_upin(int idx, const unsigned char* response, int length,
                                               const char* new_pin) {
    return ::token_remote_unlock_upin(idx, response, length, new_pin);
}

// The names buffer and its length pointer pass through together, with no check between them.
int mgrlib_token_api::container_load_all(int idx, char* names, int* length) {
    return ::container_load_all(idx, names, length);
}

// key_spec is forwarded as an opaque int; no value is checked or mapped here.
int mgrlib_token_api::container_get_cert(int idx, const char* name, int key_spec,
                                         unsigned char* cert, int* length) {
    return ::container_get_cert(idx, name, key_spec, cert, length);
}

int mgrlib_token_api::container_get_pubkey(int idx, const char* name, int key_spec, int* bits,
                                           int* type) {
    return ::container_get_pubkey(idx, name, key_spec, bits, type);
}

int mgrlib_token_api::container_get_prikey(int idx, const char* name, int key_spec, int* bits,
                                           int* type) {
    return ::container_get_prikey(idx, name, key_spec, bits, type);
}

int mgrlib_token_api::container_create_new(int idx, const char* name) {
    return ::container_create_new(idx, name);
}

int mgrlib_token_api::container_delete(int idx, const char* name) {
    return ::container_delete(idx, name);
}

int mgrlib_token_api::container_delete_cert(int idx, const char* name, int key_spec) {
    return ::container_delete_cert(idx, name, key_spec);
}

// Only the count comes back here; token_get_cert and token_delete_cert then address each
// certificate by its index.
int mgrlib_token_api::token_find_standalone_certs(int idx, int* count) {
    return ::token_find_standalone_certs(idx, count);
}

int mgrlib_token_api::token_get_cert(int idx, int index, unsigned char* cert, int* length) {
    return ::token_get_cert(idx, index, cert, length);
}

int mgrlib_token_api::token_delete_cert(int idx, int index) {
    return ::token_delete_cert(idx, index);
}

// This call and the two store calls after it take no token index.
int mgrlib_token_api::container_addcert_to_store(const char* name, const char* provider,
                                                 int key_spec, int length,
                                                 const unsigned char* der) {
    return ::container_addcert_to_store(name, provider, key_spec, length, der);
}

int mgrlib_token_api::remove_all_certs_from_store(const char* provider) {
    return ::remove_all_certs_from_store(provider);
}

int mgrlib_token_api::helper_add_root_cert_to_store(int kind, const unsigned char* der,
                                                    int length) {
    return ::helper_add_root_cert_to_store(kind, der, length);
}

// Neither file-parse call takes a token index. The _get_ calls below take only a number and no
// path, so they refer to what the caller parsed last.
int mgrlib_token_api::pkcs12_file_parse(const char* path, const char* password, int* count) {
    return ::pkcs12_file_parse(path, password, count);
}

int mgrlib_token_api::p7b_file_parse(const char* path, int* count) {
    return ::p7b_file_parse(path, count);
}

int mgrlib_token_api::pkcs12_file_get_certinfo(int number, int* kind) {
    return ::pkcs12_file_get_certinfo(number, kind);
}

int mgrlib_token_api::p7b_file_get_certinfo(int number, int* kind) {
    return ::p7b_file_get_certinfo(number, kind);
}

int mgrlib_token_api::pkcs12_file_get_cert(int number, unsigned char* cert, int* length) {
    return ::pkcs12_file_get_cert(number, cert, length);
}

int mgrlib_token_api::p7b_file_get_cert(int number, unsigned char* cert, int* length) {
    return ::p7b_file_get_cert(number, cert, length);
}

int mgrlib_token_api::pkcs12_import_certificate(int idx, const char* container, int key_spec,
                                                int number) {
    return ::pkcs12_import_certificate(idx, container, key_spec, number);
}

int mgrlib_token_api::x509_import_certificate(int idx, const char* path) {
    return ::x509_import_certificate(idx, path);
}

int mgrlib_token_api::x509_import_container_certificate(int idx, const char* container,
                                                        int key_spec, const char* path) {
    return ::x509_import_container_certificate(idx, container, key_spec, path);
}

int mgrlib_token_api::p7b_import_certificate(int idx, const char* container, int key_spec,
                                             int number) {
    return ::p7b_import_certificate(idx, container, key_spec, number);
}

// reserved is forwarded exactly as the caller gives it.
int mgrlib_token_api::x509_get_certificate_container(int reserved, const unsigned char* der,
                                                     int length, int* key_spec, char* name) {
    return ::x509_get_certificate_container(reserved, der, length, key_spec, name);
}

int mgrlib_token_api::helper_get_cert_info2(const unsigned char* der, int length,
                                            halvesta_cert_info* info) {
    return ::helper_get_cert_info2(der, length, info);
}

int mgrlib_token_api::token_get_cd_info(int idx, int* sectors) {
    return ::token_get_cd_info(idx, sectors);
}

// first_sector and sector_count are forwarded without being checked against the count from
// token_get_cd_info.
int mgrlib_token_api::token_write_cd(int idx, int first_sector, int sector_count,
                                     const unsigned char* buffer) {
    return ::token_write_cd(idx, first_sector, sector_count, buffer);
}

int mgrlib_token_api::token_read_cd(int idx, int first_sector, int sector_count,
                                    unsigned char* buffer) {
    return ::token_read_cd(idx, first_sector, sector_count, buffer);
}

}  // namespace halvesta::manager
