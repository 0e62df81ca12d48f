#pragma once
// The certificate page's tree (`tvCert`) as plain data, read from the token each time it is
// shown: level 0 the containers in container_load_all's order ("K_Cont" after the name), under
// each its exchange and then its signature certificate ("K_Cert_mode1"/"K_Cert_mode2", with
// "(ROOT)" or "(CA)"), under each certificate its subject and its public and private key
// ("K_RSA_Pub"/"K_RSA_Pri" with "(RSA%d)"/"(ECC%d)"); after the containers one node per
// stand-alone certificate (subject and kind suffix). Nothing at all: the single node
// "K_Null_cont".

#include <vector>

#include <QString>

#include "manager/core/token_api.h"
#include "manager/lang/text_source.h"

namespace halvesta::manager {

enum class cert_node_kind {
    empty,        // "K_Null_cont": the token holds nothing to show
    container,    // level 0
    certificate,  // level 1: one half's certificate
    subject,      // level 2, index 0: the certificate itself, for the actions
    public_key,   // level 2
    private_key,  // level 2
    standalone,   // level 0, after the containers
};

struct cert_node {
    cert_node_kind kind = cert_node_kind::empty;
    QString text;
    QString container;  // the container's name: the container and every node under it
    int key_spec = 0;   // a certificate and the nodes under it
    int number = -1;    // a stand-alone certificate: its number on the token
    std::vector<cert_node> children;
};

// Which halves of a container hold a certificate: exchange 1 or 0, signature 2 or 0.
struct container_flags {
    int exchange = 0;
    int signature = 0;
};
// The key spec of the certificate node at `position` among its container's children: 1 when it
// is the first child and the exchange flag is set, else the signature flag's value.
int certificate_key_spec(container_flags flags, int position);

// "(ROOT)", "(CA)" or nothing, after a certificate's node text.
QString kind_suffix(int kind);
// "(RSA2048)", "(ECC256)": key type 3 is ECC, anything else RSA.
QString key_suffix(int type, int bits);

struct cert_tree {
    std::vector<cert_node> roots;
    int standalone_count = 0;  // S: certificates outside containers exist
};

// Reads the tree of token `index`. A list that cannot be read counts as empty; a stand-alone
// certificate that cannot be read keeps its node (empty subject) so that it can still be
// deleted.
cert_tree build_cert_tree(token_api& api, int index, const text_source& texts);

// A node as the enabling rules and the actions see it: what it is, where it sits (level 0-2,
// its position among its siblings) and what it names.
struct cert_selection {
    cert_node_kind kind = cert_node_kind::empty;
    int level = -1;  // -1: nothing selected
    int index = 0;
    QString container;
    int key_spec = 0;
    int number = -1;
};

}  // namespace halvesta::manager
