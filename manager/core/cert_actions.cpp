/*
 * Carries out the certificate page's actions for the current token through the token API and
 * reports results to the user by language key. Each action first checks that there is a current
 * token and may ask for confirmation. The token calls sit inside a busy_scope, and messages are
 * shown only after the scope closes. Both deletion paths end in deleted(), which logs out on a
 * refusal for lack of login and otherwise clears the provider's store entries and registers every
 * token's certificates again. The returned action_outcome tells the window whether the action was
 * done and whether to rebuild the certificate tree.
 */
#include "manager/core/cert_actions.h"

#include <QSaveFile>

#include "manager/core/cert_text.h"
#include "manager/core/messages.h"

namespace halvesta::manager {

namespace {

// The busy state for the length of a scope.
class busy_scope {
public:
    // Holds a reference, not a copy, so the function must outlive the scope; callers pass the
    // member busy_. An empty function is skipped at both ends.
    explicit busy_scope(const std::function<void(bool)>& busy) : busy_(busy) {
        if (busy_) busy_(true);
    }
    ~busy_scope() {
        if (busy_) busy_(false);
    }
    busy_scope(const busy_scope&) = delete;
    busy_scope& operator=(const busy_scope&) = delete;

private:
    const std::function<void(bool)>& busy_;
};

QString delete_failed_text(const text_source& texts, int code) {
    return text(texts, "K_DEL_Error") + text(texts, "K_ErrorCODE_Str") + QLatin1String(" = 0x") +
           hex_code(code);
}

// Writes `bytes` to `path` whole or not at all.
bool write_atomically(const QString& path, const QByteArray& bytes) {
    // QSaveFile writes to a temporary file and replaces the path only on commit. A short write is
    // cancelled, leaving any existing file untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace

cert_actions::cert_actions(token_api& api, prompter& ask, const text_source& texts,
                           token_table& tokens, token_actions& session)
    : api_(api), ask_(ask), texts_(texts), tokens_(tokens), session_(session) {}

void cert_actions::inform(const char* key) {
    ask_.inform(text(texts_, key));
}

// Every action that needs a token calls this first. With no current token it shows K_Find_Error
// and the action returns an empty outcome.
bool cert_actions::token_check() {
    if (tokens_.current() != nullptr) return true;
    inform("K_Find_Error");
    return false;
}

// Stand-alone nodes are read by number, and subject or certificate nodes by container and key
// spec. Any other kind, such as a container node, gets HMGR_E_NO_CERTIFICATE and so shows
// K_GetKeyCert_Error.
std::optional<token_cert> cert_actions::certificate(const cert_selection& node) {
    if (!token_check()) return std::nullopt;
    const int idx = tokens_.current()->index;
    token_cert cert;
    if (node.kind == cert_node_kind::standalone)
        cert = standalone_cert(api_, idx, node.number);
    else if (node.kind == cert_node_kind::subject || node.kind == cert_node_kind::certificate)
        cert = container_cert(api_, idx, node.container, node.key_spec);
    else
        cert.code = HMGR_E_NO_CERTIFICATE;
    if (cert.code != HMGR_OK) {
        inform("K_GetKeyCert_Error");
        return std::nullopt;
    }
    return cert;
}

// Returns a not-done outcome when the certificate can't be read, when no file question is set, or
// when the question is cancelled. A failed write shows S_Save_No with the path on a second line.
action_outcome cert_actions::output(const cert_selection& node) {
    action_outcome out;
    const std::optional<token_cert> cert = certificate(node);
    if (!cert) return out;
    if (!ask_file_) return out;
    const QString path = with_cer_suffix(ask_file_(suggested_file_name(cert->info)));
    if (path.isEmpty()) return out;  // cancelled
    if (!write_atomically(path, cert->der)) {
        ask_.inform(text(texts_, "S_Save_No") + QLatin1Char('\n') + path);
        return out;
    }
    inform("OutPut_OK");
    out.done = true;
    return out;
}

// Container nodes go to delete_container. Only stand-alone and subject nodes delete a certificate;
// any other kind returns an empty outcome without a message.
action_outcome cert_actions::delete_certificate(const cert_selection& node) {
    if (node.kind == cert_node_kind::container) return delete_container(node);
    if (node.kind != cert_node_kind::standalone && node.kind != cert_node_kind::subject) return {};
    if (!token_check()) return {};
    if (!ask_.ask_yes_no(text(texts_, "K_DEL_YES_NO"))) return {};
    const int idx = tokens_.current()->index;
    int rv = HMGR_OK;
    {
        // The busy scope closes before deleted() runs, so any message deleted() shows comes with
        // busy already false.
        const busy_scope busy(busy_);
        rv = node.kind == cert_node_kind::standalone
                 ? api_.token_delete_cert(idx, node.number)
                 : api_.container_delete_cert(idx, node.container.toUtf8().constData(),
                                              node.key_spec);
    }
    return deleted(rv);
}

// Checks the kind again because the window can call this directly as well as through
// delete_certificate.
action_outcome cert_actions::delete_container(const cert_selection& node) {
    if (node.kind != cert_node_kind::container) return {};
    if (!token_check()) return {};
    if (!ask_.ask_yes_no(text(texts_, "K_DEL_YES_NO"))) return {};
    int rv = HMGR_OK;
    {
        const busy_scope busy(busy_);
        rv = api_.container_delete(tokens_.current()->index, node.container.toUtf8().constData());
    }
    return deleted(rv);
}

// On HMGR_NOT_PERMITTED, logout's outcome is kept with done forced false, so the window still acts
// on what logout asked for.
action_outcome cert_actions::deleted(int rv) {
    if (rv == HMGR_NOT_PERMITTED) {
        action_outcome out = session_.logout();
        out.done = false;
        inform("P_Power_null");
        return out;
    }
    if (rv != HMGR_OK) {
        ask_.inform(delete_failed_text(texts_, rv));
        return {};
    }
    {
        const busy_scope busy(busy_);
        const QByteArray provider = session_.provider().toUtf8();
        // An empty provider would name every certificate of the store: none is removed then.
        if (!provider.isEmpty()) api_.remove_all_certs_from_store(provider.constData());
        // Registers again for every token in the table, not only the current one, and ignores each
        // registration's result.
        for (int i = 0; i < tokens_.count(); ++i)
            register_certificates(api_, tokens_.at(i).index, provider);
    }
    action_outcome out;
    out.done = true;
    out.reload_certificates = true;
    return out;
}

// done is true only when registration returns HMGR_OK; the message is Change_Yes, or the failure
// text with its code.
action_outcome cert_actions::register_token_certs() {
    if (!token_check()) return {};
    int rv = HMGR_OK;
    {
        const busy_scope busy(busy_);
        rv = register_certificates(api_, tokens_.current()->index, session_.provider().toUtf8());
    }
    action_outcome out;
    out.done = rv == HMGR_OK;
    ask_.inform(out.done ? text(texts_, "Change_Yes") : change_failed_text(texts_, rv));
    return out;
}

// Needs no current token, since it works on the session's provider alone.
action_outcome cert_actions::unregister_certs() {
    const QByteArray provider = session_.provider().toUtf8();
    action_outcome out;
    if (provider.isEmpty()) {  // nothing can be named: nothing is removed
        inform("Change_No");
        return out;
    }
    int rv = HMGR_OK;
    {
        const busy_scope busy(busy_);
        rv = api_.remove_all_certs_from_store(provider.constData());
    }
    out.done = rv == HMGR_OK;
    ask_.inform(out.done ? text(texts_, "Change_Yes") : change_failed_text(texts_, rv));
    return out;
}

// The reload's result is not checked: the outcome is always done and asks for the tree to be
// rebuilt.
action_outcome cert_actions::refresh() {
    if (!token_check()) return {};
    {
        const busy_scope busy(busy_);
        api_.token_reload_all_objects(tokens_.current()->index);
    }
    action_outcome out;
    out.done = true;
    out.reload_certificates = true;
    return out;
}

}  // namespace halvesta::manager
