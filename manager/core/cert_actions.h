#pragma once
// The certificate page's actions on the current token, for the node the page has selected:
// reading a certificate to show it (AcListCert), saving it to a file (AcOutput), deleting a
// certificate (AcDelCert) or a container (AcDel), registering and unregistering the token's
// certificates in the user's store (AcRegCert, AcUnRegCert), reading the token again
// (Acrefresh). Messages by language key through the prompter; what the window must do after
// (rebuild the tree, show the login page) in the returned outcome. The import is elsewhere.

#include <functional>
#include <optional>

#include <QString>

#include "manager/core/cert_tree.h"
#include "manager/core/prompter.h"
#include "manager/core/token_actions.h"
#include "manager/core/token_certs.h"
#include "manager/core/token_table.h"
#include "manager/lang/text_source.h"

namespace halvesta::manager {

class cert_actions {
public:
    // `session` logs out (as the page's log-out button does) when the token refuses a deletion
    // for want of a login, and names the provider certificates are registered under.
    cert_actions(token_api& api, prompter& ask, const text_source& texts, token_table& tokens,
                 token_actions& session);

    // Where to save a certificate: asked with a suggested file name; empty when cancelled.
    void set_file_question(std::function<QString(const QString& suggested)> question) {
        ask_file_ = std::move(question);
    }
    // Told true before the token's work and false after it (the window's busy cursor); never
    // left true while a message is shown.
    void set_busy(std::function<void(bool)> busy) { busy_ = std::move(busy); }

    // AcListCert's read: the certificate of a certificate node (its subject) or a stand-alone
    // node. "K_GetKeyCert_Error" and none when it cannot be read.
    std::optional<token_cert> certificate(const cert_selection& node);
    action_outcome output(const cert_selection& node);              // AcOutput
    action_outcome delete_certificate(const cert_selection& node);  // AcDelCert
    action_outcome delete_container(const cert_selection& node);    // AcDel
    action_outcome register_token_certs();                          // AcRegCert
    action_outcome unregister_certs();                              // AcUnRegCert
    action_outcome refresh();                                       // Acrefresh

private:
    bool token_check();
    // What a deletion's result asks for: 257 logs out and says "P_Power_null"; another failure
    // shows its code; success takes every certificate of the provider out of the store and
    // registers the certificates of every token again.
    action_outcome deleted(int rv);
    void inform(const char* key);

    token_api& api_;
    prompter& ask_;
    const text_source& texts_;
    token_table& tokens_;
    token_actions& session_;
    std::function<QString(const QString&)> ask_file_;
    std::function<void(bool)> busy_;
};

}  // namespace halvesta::manager
