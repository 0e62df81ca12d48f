#pragma once
// The PIN and token administration actions on the current token: each runs its checks in order,
// calls the library, and says what happened by message boxes (texts by language key, through the
// prompter) and by an outcome the window applies (fields to clear, page to show, tree to rebuild).
// PIN arguments are the window's copies of its fields: they are taken into wiped buffers and
// overwritten before the action returns.

#include "manager/core/format_settings.h"
#include "manager/core/prompter.h"
#include "manager/core/token_api.h"
#include "manager/core/token_table.h"
#include "manager/lang/text_source.h"

#include <QString>
#include <QStringList>

namespace halvesta::manager {

class init_config_file;

struct action_outcome {
    bool done = false;          // the action's library work succeeded
    QStringList clear_fields;   // object names of the fields to empty
    int show_page = -1;         // the page to show, or -1
    bool tree_changed = false;  // token list or a label changed: rebuild the tree
    bool select_previous_node = false;
    bool reload_certificates = false;  // rebuild the certificate tree of the shown page
    QString challenge;                 // AcRequest: 32 upper-case hexadecimal digits
};

class token_actions {
public:
    token_actions(token_api& api, prompter& ask, const text_source& texts, token_table& tokens);

    // The provider name under which certificates are registered (removed before a format; none
    // removed while it is empty).
    void set_provider(const QString& provider) { provider_ = provider; }
    const QString& provider() const { return provider_; }
    // Where "Initconfig.ini" is written after a format (none: not written).
    void set_init_config_file(const init_config_file* file) { config_file_ = file; }

    action_outcome login(QString& pin);  // AcLogin
    action_outcome cancel();             // AcCancel
    action_outcome logout();             // Aclogout
    action_outcome set_user_pin(QString& old_pin, QString& new_pin1,
                                QString& new_pin2);     // AcSetUserPIN
    action_outcome set_key_name(const QString& label);  // AcSetKeyName
    action_outcome set_so_pin(QString& old_so_pin, QString& new_so_pin1,
                              QString& new_so_pin2);                               // AcSetSOPIN
    action_outcome unlock(QString& so_pin, QString& new_pin1, QString& new_pin2);  // AcUnlock
    action_outcome request();                                                      // AcRequest
    action_outcome remote_unlock(QString& new_pin1, QString& new_pin2,
                                 QString& response);  // AcRemoteUnlock
    action_outcome format(format_page& page);         // AcInit

private:
    enum class pin_kind { user, so };

    // The checks: true to go on; false once the refusal has been shown.
    bool token_check();
    bool initialised_check();
    bool locked_check(pin_kind kind);
    bool replug_check();
    bool confirm_check(const QString& pin1, const QString& pin2);

    // A login whose failure has been shown: the wrong-PIN form is "K_PIN_Error" with the tries
    // (the login action) or "K_OldCheck" with the tries (an old PIN proven before a change).
    enum class login_form { login, old_pin };
    bool login_shown(pin_kind kind, const char* pin, login_form form, int* rv_out = nullptr);
    void show_login_failure(pin_kind kind, int rv, int tries, login_form form);
    void set_state(session_state state);

    void inform(const char* key);
    void inform_text(const QString& text);

    token_api& api_;
    prompter& ask_;
    const text_source& texts_;
    token_table& tokens_;
    QString provider_;
    const init_config_file* config_file_ = nullptr;
};

}  // namespace halvesta::manager
