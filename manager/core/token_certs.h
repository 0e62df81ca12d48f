#pragma once
// Reading a token's containers and certificates through the library, and registering them in
// the user's certificate store. Shared by the certificate page, its actions and the import.

#include <QByteArray>
#include <QStringList>

#include "manager/core/token_api.h"

namespace halvesta::manager {

// The container names in container_load_all's order; empty when the list cannot be read.
QStringList container_names(token_api& api, int index);

// A certificate read from the token: its bytes (the returned length) and what
// helper_get_cert_info2 says of it. `code` is the library's result of the read.
struct token_cert {
    int code = HMGR_E_FAILED;
    QByteArray der;
    halvesta_cert_info info{};
};
token_cert container_cert(token_api& api, int index, const QString& container, int key_spec);
token_cert standalone_cert(token_api& api, int index, int number);

// Registers the token's certificates: for each container, key spec 1 then 2, roots and CAs as
// trusted CAs, end-entity certificates under `provider`; then every stand-alone certificate as
// a trusted CA of its kind. The first failure stops: its code + 10000 (key spec 1) or + 20000
// (key spec 2). HMGR_OK when all went in.
int register_certificates(token_api& api, int index, const QByteArray& provider);

}  // namespace halvesta::manager
