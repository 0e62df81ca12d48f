/* halvesta_mgrlib: the token manager's library. A C interface over a PKCS#11 module that the
 * library loads by name (init_pkcs11), its standard C_* functions and its vendor M_* functions,
 * with OpenSSL for PKCS #12, PKCS #7 and X.509 files and the user's certificate store (the NSS
 * shared database) for registering certificates. The library sends no token command of its own.
 *
 * Conventions:
 * - Every function returns an int: 0 (HMGR_OK) is success, anything else one of the codes below.
 *   No function throws or aborts; a NULL pointer where a buffer or output is needed is
 *   HMGR_E_ARGUMENTS.
 * - idx is a token index as given out by token_find (0, 1, ...). An index whose token is gone
 *   is HMGR_E_NO_TOKEN (or HMGR_E_TOKEN_REMOVED when it left during the call).
 * - Strings are narrow, zero-terminated, UTF-8. PINs are 8 to 32 bytes as the token requires
 *   (HMGR_E_PIN_LEN outside that range, checked before the token is asked).
 * - key_spec is the key half of a container: 1 exchange (HMGR_SPEC_EXCHANGE), 2 signature
 *   (HMGR_SPEC_SIGNATURE); anything else is HMGR_E_ARGUMENTS.
 * - Lengths passed in are the buffer sizes named per function; lengths out are the bytes written.
 * - State kept between calls (the loaded module, the token list, the file last parsed) is per
 *   process and guarded by one lock: calls from a worker thread while another thread waits are
 *   safe; calls are serialised.
 */
#ifndef HALVESTA_MGRLIB_H
#define HALVESTA_MGRLIB_H

#ifdef __cplusplus
extern "C" {
#endif

#define HMGR_EXPORT __attribute__((visibility("default")))

/* ---- Result codes ------------------------------------------------------------------------ */

#define HMGR_OK 0
/* Login succeeded, but the PIN is still the token's default (it must be changed). */
#define HMGR_DEFAULT_PIN 432
/* The token has no room for the object. HMGR_NO_SPACE is what this library returns;
 * HMGR_NO_SPACE_ALT is the same meaning as other implementations report it (callers test both). */
#define HMGR_NO_SPACE 3
#define HMGR_NO_SPACE_ALT 0x0A000030
/* All eight key containers of the token are in use. */
#define HMGR_CONTAINERS_FULL 100
/* The token refuses RSA-1024 keys (restricted algorithm mode). */
#define HMGR_RSA1024_REFUSED 27377
/* Not permitted: nobody is logged in, or the operation needs another login. */
#define HMGR_NOT_PERMITTED 257

/* Other failures, shown to the user by their number. */
#define HMGR_E_FAILED 1001           /* the module reported a failure not named below */
#define HMGR_E_ARGUMENTS 1002        /* a NULL or out-of-range argument, a buffer too small */
#define HMGR_E_NOT_INITIALISED 1003  /* init_pkcs11 was not called (or failed) */
#define HMGR_E_MODULE_LOAD 1004      /* the module file is missing or is no PKCS#11 module */
#define HMGR_E_NO_VENDOR_LIST 1005   /* the module has no vendor function list (M_*) */
#define HMGR_E_NO_TOKEN 1006         /* no token at that index */
#define HMGR_E_TOKEN_REMOVED 1007    /* the token left during the call */
#define HMGR_E_PIN_INCORRECT 1008    /* wrong PIN; the tries left are reported where asked */
#define HMGR_E_PIN_LOCKED 1009       /* the PIN is blocked */
#define HMGR_E_PIN_LEN 1010          /* a PIN outside 8-32 bytes */
#define HMGR_E_LABEL_LEN 1011        /* a label of 32 bytes or more */
#define HMGR_E_NO_CONTAINER 1012     /* no container of that name */
#define HMGR_E_CONTAINER_EXISTS 1013 /* a container of that name exists already */
#define HMGR_E_NO_CERTIFICATE 1014   /* no certificate there (container half, index, number) */
#define HMGR_E_NO_KEY 1015           /* no key there, or no container holds the certificate's key */
#define HMGR_E_FILE 1016             /* the file cannot be read */
#define HMGR_E_FILE_FORMAT 1017      /* not a certificate file of that kind, or truncated */
#define HMGR_E_PASSWORD 1018         /* the PKCS #12 password is wrong */
#define HMGR_E_NOT_PARSED 1019       /* no file of that kind was parsed before */
#define HMGR_E_UNSUPPORTED_KEY 1020  /* a key the token cannot take (type or size) */
#define HMGR_E_STORE 1021            /* the certificate store cannot be opened or written */
/* Left to the caller (helper_show_cert_ui), or missing from the module (the CD functions of a
 * module whose vendor list is version 1.0). */
#define HMGR_E_NOT_SUPPORTED 1022
#define HMGR_E_NOT_FORMATTED 1023    /* the token was never formatted: it has no PINs yet */
#define HMGR_E_CD_RANGE 1024         /* sectors outside the token's CD area (nothing written) */
/* A private key already held in a container of the token (the same PKCS #12 file again). */
#define HMGR_E_KEY_EXISTS 1025

/* Key halves and kinds. */
#define HMGR_SPEC_EXCHANGE 1
#define HMGR_SPEC_SIGNATURE 2
#define HMGR_CERT_END_ENTITY 0
#define HMGR_CERT_ROOT 1
#define HMGR_CERT_CA 2
#define HMGR_KEY_RSA 0
#define HMGR_KEY_ECC 3

/* Buffer sizes. */
#define HMGR_TOKEN_LIST_MAX 32 /* token_find: 32 ints (128 bytes) */
#define HMGR_SERIAL_SIZE 33
#define HMGR_LABEL_SIZE 129
#define HMGR_MANUFACTURER_SIZE 65
#define HMGR_MODEL_SIZE 65
#define HMGR_TOKEN_INFO_INTS 10
#define HMGR_SET_LABEL_SIZE 64   /* token_set_label: zero-padded, under 32 bytes used */
#define HMGR_CHALLENGE_BUFFER 32 /* token_get_challenge: 16 bytes are filled */
#define HMGR_CHALLENGE_SIZE 16
#define HMGR_NEW_PIN_BUFFER 32 /* token_remote_unlock_upin: zero-padded new PIN */
#define HMGR_CONTAINER_LIST_SIZE 8192
#define HMGR_CERT_BUFFER 32768
#define HMGR_CONTAINER_NAME_SIZE 65
#define HMGR_CONTAINER_MAX 8
#define HMGR_CD_SECTOR_SIZE 2048 /* token_write_cd, token_read_cd: bytes per sector */

/* token_get_info's ten ints, by index. */
#define HMGR_INFO_USER_PIN_MAX 0
#define HMGR_INFO_USER_PIN_MIN 1
#define HMGR_INFO_SO_PIN_MAX 2
#define HMGR_INFO_SO_PIN_MIN 3
#define HMGR_INFO_TOTAL_MEMORY 4
#define HMGR_INFO_FREE_MEMORY 5
#define HMGR_INFO_RESERVED_6 6
#define HMGR_INFO_FIRMWARE 7    /* major * 256 + minor */
#define HMGR_INFO_BUILD 8       /* the card OS build number (M_GetTokenExtInfo) */
#define HMGR_INFO_INITIALISED 9 /* 1 when the token is initialised */

/* The format settings handed to token_format (164 bytes, byte offsets as listed). */
typedef struct halvesta_format_settings {
    char label[32];               /* 0: UTF-8, zero-padded */
    char manufacturer[32];        /* 32 */
    char issuer[32];              /* 64: shown as the token's model */
    char so_pin[32];              /* 96: new SO PIN, zero-padded, 8-32 bytes */
    char user_pin[32];            /* 128: new user PIN, zero-padded, 8-32 bytes */
    unsigned char user_pin_tries; /* 160: 1-15 */
    unsigned char so_pin_tries;   /* 161: 1-15 */
    unsigned char restricted;     /* 162: 0 or 1; 0xFF keeps the token's mode */
    unsigned char cd_option;      /* 163: 0 */
} halvesta_format_settings;

/* helper_get_cert_info2's record. Texts are zero-terminated and cut to fit. */
typedef struct halvesta_cert_info {
    char subject[512]; /* one line, RFC 2253 form */
    char issuer[512];
    int version;         /* 1, 2 or 3 */
    char serial[128];    /* upper-case hexadecimal */
    char valid_from[16]; /* "YYYY-MM-DD" */
    char valid_to[16];
    int kind; /* HMGR_CERT_* */
} halvesta_cert_info;

/* ---- Module ------------------------------------------------------------------------------ */

/* Loads the PKCS#11 module `module` (a file name found by the dynamic loader, or a path),
 * calls C_Initialize and takes its vendor list (M_GetExtFunctionList). Through p11-kit's proxy
 * (p11-kit-proxy.so) the standard calls go through the proxy and the vendor list comes from
 * the module p11-kit reports for our token (see docs/mgrlib.md). A second call while loaded is
 * HMGR_OK. Codes: HMGR_E_MODULE_LOAD, HMGR_E_NO_VENDOR_LIST, HMGR_E_FAILED. */
HMGR_EXPORT int init_pkcs11(const char* module);
/* As init_pkcs11; `flags` is reserved (0). */
HMGR_EXPORT int init_pkcs11_ex(const char* module, unsigned flags);
/* Logs out, closes sessions, C_Finalize, unloads. Always HMGR_OK. */
HMGR_EXPORT int uninit_pkcs11(void);

/* ---- Tokens ------------------------------------------------------------------------------ */

/* Fills `indices` (room for *count ints, at most HMGR_TOKEN_LIST_MAX; the 128-byte buffer) with
 * the indices of the slots that hold a token, sets *count to their number. The list is made
 * anew each call: indices are valid until the next token_find. */
HMGR_EXPORT int token_find(int* indices, int* count);
/* Opens the token's session (read-write). HMGR_E_NO_TOKEN when idx is not in the list. */
HMGR_EXPORT int token_connect(int idx);
/* serial: 33 bytes, label: 129, manufacturer: 65, model: 65 (all zero-terminated, trailing
 * blanks cut); info: 10 ints, see HMGR_INFO_*. */
HMGR_EXPORT int token_get_info(int idx, char* serial, char* label, char* manufacturer, char* model,
                               int* info);
/* user: 1 the user PIN, 0 the SO PIN. Outputs may be NULL. A token fresh from the factory
 * (never formatted, HMGR_INFO_INITIALISED 0) has no PINs to describe: HMGR_E_NOT_FORMATTED,
 * outputs untouched. */
HMGR_EXPORT int token_get_pin_state(int idx, int user, int* tries_left, int* max_tries, int* locked,
                                    int* default_pin);
/* 0, or HMGR_DEFAULT_PIN (logged in, the PIN is the default); otherwise HMGR_E_PIN_INCORRECT,
 * HMGR_E_PIN_LOCKED, HMGR_E_PIN_LEN, ... *tries (may be NULL) gets the tries left (0 locked).
 * Whoever is logged in is logged out first: every login proves its PIN. After a user login,
 * imports that the token's removal left unfinished are completed or undone (see below). */
HMGR_EXPORT int token_login(int idx, const char* pin, int* tries);
HMGR_EXPORT int token_login_so(int idx, const char* so_pin, int* tries);
/* Results are informative only. */
HMGR_EXPORT int token_logout(int idx);
HMGR_EXPORT int token_reload_all_objects(int idx);
/* Changes the user PIN (old, new) / the SO PIN (old SO, new SO); token_set_upin sets a new user
 * PIN with the SO PIN (unblocks it). */
HMGR_EXPORT int token_change_upin(int idx, const char* old_pin, const char* new_pin);
HMGR_EXPORT int token_change_sopin(int idx, const char* old_so_pin, const char* new_so_pin);
HMGR_EXPORT int token_set_upin(int idx, const char* so_pin, const char* new_pin);
/* label: a 64-byte zero-padded buffer; under 32 bytes of UTF-8 used (HMGR_E_LABEL_LEN). Needs
 * a login (HMGR_NOT_PERMITTED). */
HMGR_EXPORT int token_set_label(int idx, const char* label);
/* Formats the token with `settings` (164 bytes). Every object is gone afterwards. */
HMGR_EXPORT int token_format(int idx, const halvesta_format_settings* settings);
/* Fills the first 16 bytes of the 32-byte `challenge` with the token's challenge. */
HMGR_EXPORT int token_get_challenge(int idx, unsigned char* challenge);
/* response: the administrator's answer (`length` bytes, 16); new_pin: 32-byte zero-padded. */
HMGR_EXPORT int token_remote_unlock_upin(int idx, const unsigned char* response, int length,
                                         const char* new_pin);

/* ---- The CD area ------------------------------------------------------------------------- */
/* The token's CD area holds a disc image in 2048-byte sectors numbered from 0. */

/* *sectors: the size of the area in sectors. */
HMGR_EXPORT int token_get_cd_info(int idx, int* sectors);
/* Stores one piece of an image: sector_count whole sectors (sector_count * 2048 bytes of
 * buffer; a short last piece is zero-filled to whole sectors by the caller) from first_sector
 * on. Needs the user logged in with token_login (HMGR_NOT_PERMITTED). A piece that does not lie
 * whole in the area: HMGR_E_CD_RANGE, nothing of it written. A negative first sector, a count
 * below 1 or a NULL buffer: HMGR_E_ARGUMENTS. A token pulled during the call:
 * HMGR_E_TOKEN_REMOVED; every sector of the piece then holds either what it held or the new
 * bytes, never anything else. */
HMGR_EXPORT int token_write_cd(int idx, int first_sector, int sector_count,
                               const unsigned char* buffer);
/* Reads sector_count sectors from first_sector on into buffer (sector_count * 2048 bytes);
 * sectors never written read as zeros. No login needed. Codes as token_write_cd. */
HMGR_EXPORT int token_read_cd(int idx, int first_sector, int sector_count, unsigned char* buffer);

/* ---- Containers -------------------------------------------------------------------------- */

/* names: 8192 bytes, zero-filled and then the names, each followed by a zero byte; *length in:
 * the buffer size, out: the bytes used. */
HMGR_EXPORT int container_load_all(int idx, char* names, int* length);
/* cert: 32768 bytes; *length in: the buffer size, out: the DER length. HMGR_E_NO_CERTIFICATE. */
HMGR_EXPORT int container_get_cert(int idx, const char* name, int key_spec, unsigned char* cert,
                                   int* length);
/* HMGR_OK when the key is there: *bits its size, *type HMGR_KEY_RSA or HMGR_KEY_ECC;
 * HMGR_E_NO_KEY when not. Needs a login for the private key. */
HMGR_EXPORT int container_get_pubkey(int idx, const char* name, int key_spec, int* bits, int* type);
HMGR_EXPORT int container_get_prikey(int idx, const char* name, int key_spec, int* bits, int* type);
/* Names up to 64 bytes. HMGR_E_CONTAINER_EXISTS, HMGR_CONTAINERS_FULL, HMGR_NOT_PERMITTED. */
HMGR_EXPORT int container_create_new(int idx, const char* name);
/* Deletes the container with its keys and certificates. HMGR_NOT_PERMITTED without a login. */
HMGR_EXPORT int container_delete(int idx, const char* name);
/* Deletes the certificate of one half (the keys stay). */
HMGR_EXPORT int container_delete_cert(int idx, const char* name, int key_spec);

/* ---- Certificates outside containers ----------------------------------------------------- */

HMGR_EXPORT int token_find_standalone_certs(int idx, int* count);
/* index: 0 .. count-1 of the last token_find_standalone_certs; cert: 32768 bytes. */
HMGR_EXPORT int token_get_cert(int idx, int index, unsigned char* cert, int* length);
HMGR_EXPORT int token_delete_cert(int idx, int index);

/* ---- The user's certificate store -------------------------------------------------------- */

/* Registers the end-entity certificate (der, length) of container `name`, half `key_spec`, under a
 * nickname beginning with `provider`, and registers the loaded PKCS#11 module in the store
 * (once) so that applications find the certificate's key on the token. HMGR_E_STORE. */
HMGR_EXPORT int container_addcert_to_store(const char* name, const char* provider, int key_spec,
                                           int length, const unsigned char* der);
/* Removes every certificate registered under `provider`. */
HMGR_EXPORT int remove_all_certs_from_store(const char* provider);
/* Adds a root (kind 1) or CA (kind 2) certificate as a trusted CA. */
HMGR_EXPORT int helper_add_root_cert_to_store(int kind, const unsigned char* der, int length);

/* ---- Files ------------------------------------------------------------------------------- */

/* Parses a PKCS #12 file (DER) with its password; keeps it for the calls below until the next
 * parse. *count: its certificates; number 0 is the one that matches the private key, then the
 * others in file order. HMGR_E_PASSWORD, HMGR_E_FILE, HMGR_E_FILE_FORMAT. */
HMGR_EXPORT int pkcs12_file_parse(const char* path, const char* password, int* count);
/* Parses a PKCS #7 certificate bundle (DER or PEM). */
HMGR_EXPORT int p7b_file_parse(const char* path, int* count);
/* *kind: HMGR_CERT_END_ENTITY, HMGR_CERT_ROOT or HMGR_CERT_CA of certificate `number`. */
HMGR_EXPORT int pkcs12_file_get_certinfo(int number, int* kind);
HMGR_EXPORT int p7b_file_get_certinfo(int number, int* kind);
/* The DER bytes of certificate `number` of the parsed file; cert: 32768 bytes (HMGR_CERT_BUFFER),
 * *length in: the buffer size, out: the DER length. HMGR_E_NOT_PARSED, HMGR_E_NO_CERTIFICATE,
 * HMGR_E_ARGUMENTS (buffer too small). */
HMGR_EXPORT int pkcs12_file_get_cert(int number, unsigned char* cert, int* length);
HMGR_EXPORT int p7b_file_get_cert(int number, unsigned char* cert, int* length);

/* ---- Imports ----------------------------------------------------------------------------- */
/* An import either completes or leaves the token as it was: a container made for it is deleted
 * again, a key written before a failed certificate is destroyed. When the token leaves in the
 * middle, that clean-up runs at the next token_login to the same token in this process. Needs
 * a user login. Codes: HMGR_NO_SPACE, HMGR_CONTAINERS_FULL, HMGR_RSA1024_REFUSED,
 * HMGR_NOT_PERMITTED, HMGR_E_CONTAINER_EXISTS (the half already holds a certificate, or a key
 * when a key comes along), HMGR_E_KEY_EXISTS (the private key that comes along is already in a
 * container of the token: nothing is written), HMGR_E_NO_KEY (the half's key is not the certificate's, or an
 * end-entity X.509 certificate into a half without its key), HMGR_E_NOT_PARSED,
 * HMGR_E_NO_CERTIFICATE (no such number), HMGR_E_TOKEN_REMOVED, ... */

/* Certificate `number` of the parsed PKCS #12 file into `container` (made when missing), half
 * `key_spec`; number 0 brings its private key along (written with C_CreateObject; once it is on the
 * token the library lets it go, so importing number 0 again needs a new parse:
 * HMGR_E_NOT_PARSED). A null `container` for number 1 and on places the certificate as
 * x509_import_certificate does (`key_spec` unused); number 0 needs a container. */
HMGR_EXPORT int pkcs12_import_certificate(int idx, const char* container, int key_spec, int number);
/* A certificate file (DER or PEM): into the container that holds its key, else stand-alone
 * (nothing is written when the same certificate already stands alone on the token). */
HMGR_EXPORT int x509_import_certificate(int idx, const char* path);
/* A certificate file into `container`, half `key_spec`. */
HMGR_EXPORT int x509_import_container_certificate(int idx, const char* container, int key_spec,
                                                  const char* path);
/* Certificate `number` of the parsed PKCS #7 file into `container` (made when missing), `key_spec`.
 * A null `container` places it as x509_import_certificate does (`key_spec` unused). */
HMGR_EXPORT int p7b_import_certificate(int idx, const char* container, int key_spec, int number);
/* The container and half whose public key matches the certificate (der, length); `reserved` is
 * 0 (the tokens of the last token_find are searched: the first match). name: 65 bytes.
 * HMGR_E_NO_KEY when none holds it. */
HMGR_EXPORT int x509_get_certificate_container(int reserved, const unsigned char* der, int length,
                                               int* key_spec, char* name);

/* ---- Helpers ----------------------------------------------------------------------------- */

/* Subject, issuer, version, serial, validity and kind of the certificate (der, length). */
HMGR_EXPORT int helper_get_cert_info2(const unsigned char* der, int length,
                                      halvesta_cert_info* info);
/* Showing a certificate belongs to the caller (the manager has its own viewer): always
 * HMGR_E_NOT_SUPPORTED. */
HMGR_EXPORT int helper_show_cert_ui(void* window, const unsigned char* der, int length);

#ifdef __cplusplus
}
#endif

#endif /* HALVESTA_MGRLIB_H */
