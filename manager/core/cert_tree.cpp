/*
 * Reads one token's certificate tree. Containers come in listed order, each with up to two
 * certificate nodes that carry subject and key leaves. One node per stand-alone certificate
 * follows, or a single empty node when nothing was found. A failed read of a container's
 * certificate or key drops only that node, and no failure stops the build.
 */
#include "manager/core/cert_tree.h"

#include <algorithm>
#include <array>

#include "manager/core/token_certs.h"

namespace halvesta::manager {

namespace {

// More stand-alone certificates than a token can hold are not asked for.
constexpr int standalone_max = 1024;

QString text_of(const text_source& texts, const char* key) {
    return texts.text(QString::fromLatin1(key));
}

QString subject_of(const halvesta_cert_info& info) {
    return QString::fromUtf8(info.subject,
                             static_cast<qsizetype>(qstrnlen(info.subject, sizeof info.subject)));
}

// "K_RSA_Pub"/"K_RSA_Pri" with the key's suffix, when the library finds the key.
void add_key(token_api& api, int index, cert_node& cert, cert_node_kind kind,
             const text_source& texts) {
    const QByteArray name = cert.container.toUtf8();
    int bits = 0;
    int type = HMGR_KEY_RSA;
    const bool pub = kind == cert_node_kind::public_key;
    const int rv =
        pub ? api.container_get_pubkey(index, name.constData(), cert.key_spec, &bits, &type)
            : api.container_get_prikey(index, name.constData(), cert.key_spec, &bits, &type);
    // A key the library cannot report gets no node; the certificate still shows its subject.
    if (rv != HMGR_OK) return;
    cert_node key;
    key.kind = kind;
    key.text = text_of(texts, pub ? "K_RSA_Pub" : "K_RSA_Pri") + key_suffix(type, bits);
    key.container = cert.container;
    key.key_spec = cert.key_spec;
    cert.children.push_back(std::move(key));
}

cert_node container_node(token_api& api, int index, const QString& name, const text_source& texts) {
    cert_node node;
    node.kind = cert_node_kind::container;
    node.text = name + text_of(texts, "K_Cont");
    node.container = name;
    std::array<token_cert, 2> certs{container_cert(api, index, name, HMGR_SPEC_EXCHANGE),
                                    container_cert(api, index, name, HMGR_SPEC_SIGNATURE)};
    container_flags flags;
    // The flags mark the halves that answered. Only found certificates become children, so the
    // child count used below is a position among the found ones.
    if (certs[0].code == HMGR_OK) flags.exchange = HMGR_SPEC_EXCHANGE;
    if (certs[1].code == HMGR_OK) flags.signature = HMGR_SPEC_SIGNATURE;
    for (const token_cert& found : certs) {
        if (found.code != HMGR_OK) continue;
        cert_node cert;
        cert.kind = cert_node_kind::certificate;
        cert.container = name;
        // If both halves are found, positions 0 and 1 give 1 then 2. If only the signature is
        // found, flags.exchange is 0 and position 0 gives 2. If only the exchange is found,
        // position 0 gives 1.
        cert.key_spec = certificate_key_spec(flags, static_cast<int>(node.children.size()));
        cert.text =
            text_of(texts, cert.key_spec == HMGR_SPEC_EXCHANGE ? "K_Cert_mode1" : "K_Cert_mode2") +
            kind_suffix(found.info.kind);
        cert_node subject;
        subject.kind = cert_node_kind::subject;
        subject.text = subject_of(found.info);
        subject.container = name;
        subject.key_spec = cert.key_spec;
        cert.children.push_back(std::move(subject));
        add_key(api, index, cert, cert_node_kind::public_key, texts);
        add_key(api, index, cert, cert_node_kind::private_key, texts);
        node.children.push_back(std::move(cert));
    }
    return node;
}

}  // namespace

int certificate_key_spec(container_flags flags, int position) {
    // Position 0 with no exchange certificate falls to the signature flag, which is itself 0 when
    // that half is empty too.
    return position == 0 && flags.exchange != 0 ? flags.exchange : flags.signature;
}

QString kind_suffix(int kind) {
    switch (kind) {
        case HMGR_CERT_ROOT: return QStringLiteral("(ROOT)");
        case HMGR_CERT_CA: return QStringLiteral("(CA)");
        default: return {};
    }
}

QString key_suffix(int type, int bits) {
    return QStringLiteral("(%1%2)")
        .arg(type == HMGR_KEY_ECC ? QStringLiteral("ECC") : QStringLiteral("RSA"))
        .arg(bits);
}

cert_tree build_cert_tree(token_api& api, int index, const text_source& texts) {
    cert_tree tree;
    for (const QString& name : container_names(api, index))
        tree.roots.push_back(container_node(api, index, name, texts));
    int count = 0;
    if (api.token_find_standalone_certs(index, &count) == HMGR_OK)
        tree.standalone_count = std::clamp(count, 0, standalone_max);
    for (int i = 0; i < tree.standalone_count; ++i) {
        const token_cert found = standalone_cert(api, index, i);
        cert_node node;
        node.kind = cert_node_kind::standalone;
        node.number = i;
        if (found.code == HMGR_OK)
            node.text = subject_of(found.info) + kind_suffix(found.info.kind);
        tree.roots.push_back(std::move(node));
    }
    // Roots are empty only when there are no containers and no stand-alone certificates. The
    // placeholder has kind empty and no container, which cert_buttons_for keeps out of its level-0
    // rules.
    if (tree.roots.empty()) {
        cert_node empty;
        empty.text = text_of(texts, "K_Null_cont");
        tree.roots.push_back(std::move(empty));
    }
    return tree;
}

}  // namespace halvesta::manager
