#pragma once
// The rules of the import dialog (TIMForm) without its widgets: what is shown, enabled and
// chosen after each thing the user does, and OK's checks in order. The dialog (manager/ui)
// binds its widgets to this state; QTest tables drive it directly.

#include <QString>
#include <QStringList>

#include "manager/core/token_api.h"

namespace halvesta::manager {

// The file's type, from its extension compared exactly as written: ".p7b" PKCS #7, ".cer" and
// ".crt" X.509, anything else (".CER" too) PKCS #12. The numbers are the dialog's results.
enum class cert_file_kind { pkcs12 = 0, x509 = 1, pkcs7 = 2 };
cert_file_kind kind_of_path(const QString& path);

enum class container_choice { none, fresh, existing };

// The dialog's fields that a check focuses.
namespace import_fields {
inline constexpr const char* password = "edtpwd";
inline constexpr const char* name = "edtContname";
}  // namespace import_fields

// The dialog's answer once OK's checks passed.
struct import_request {
    QString path;
    cert_file_kind kind = cert_file_kind::pkcs12;
    int count = 0;  // certificates in the file (1 for X.509)
    bool import_all = false;
    container_choice choice = container_choice::fresh;
    QString container;  // the new name (trimmed) or the existing container; empty for none
    int key_spec = HMGR_SPEC_EXCHANGE;
};

// A new GUID in registry form: braces, upper case, 38 characters (from the system's CSPRNG).
QString random_container_name();

class import_form {
public:
    static constexpr int name_max_length = 40;
    static constexpr qint64 x509_max_size = 64 * 1024;

    // `containers`: the token's containers; `preselected`: the selected node's container (empty
    // for none). Without containers only a new container can be chosen.
    import_form(token_api& api, QStringList containers, const QString& preselected);

    // What the widgets show.
    bool compact() const { return compact_; }
    bool password_enabled() const { return password_enabled_; }
    bool none_offered() const { return none_offered_; }
    bool existing_offered() const { return !containers_.isEmpty(); }
    bool name_enabled() const { return choice_ == container_choice::fresh; }
    bool list_enabled() const { return choice_ == container_choice::existing; }
    bool usage_enabled() const { return choice_ != container_choice::none; }
    bool ok_enabled() const;
    const QStringList& containers() const { return containers_; }
    const QString& path() const { return path_; }
    const QString& name() const { return name_; }
    const QString& existing() const { return existing_; }
    container_choice choice() const { return choice_; }
    int key_spec() const { return key_spec_; }
    bool import_all() const { return import_all_; }
    // The field to focus after the last step (empty: none), taken once.
    QString take_focus();

    // The browse button's file (empty: cancelled, nothing changes).
    void browse(const QString& path);
    // Files dropped onto the path field, in order.
    void drop(const QStringList& paths);
    void choose(container_choice choice);
    void set_name(const QString& name);
    void set_existing(const QString& name);
    void set_key_spec(int key_spec);
    void set_import_all(bool all) { import_all_ = all; }
    void random_name();
    // The password length label: its text while the field has the focus, else empty.
    static QString password_length_text(bool focused, int length);

    // OK: the language key of the first check that fails (and the field to focus, see
    // take_focus), or empty with `out` filled. PKCS #12 and PKCS #7 files are parsed here.
    QString accept(const QString& password, import_request& out);

private:
    void choose_x509_container();

    token_api& api_;
    QStringList containers_;
    QString preselected_;
    bool compact_ = true;
    bool password_enabled_ = false;
    bool none_offered_ = false;
    container_choice choice_;
    QString path_;
    QString name_;
    QString existing_;
    int key_spec_ = HMGR_SPEC_EXCHANGE;
    bool import_all_ = false;
    QString focus_;
};

}  // namespace halvesta::manager
