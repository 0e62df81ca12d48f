/*
 * Carries the import dialog's state through the user's steps and validates it on OK. browse() and
 * drop() set the file and decide which widgets are enabled from the file's kind.
 * choose_x509_container() looks inside an X.509 file for a container that the token already has,
 * and otherwise offers the "none" choice. choose() refuses any choice that the current state does
 * not allow. accept() repeats the checks in order, parses PKCS #12 and PKCS #7 files, and leaves a
 * field name for take_focus() whenever a check fails.
 */
#include "manager/core/import_form.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <vector>

#include "manager/core/pin_text.h"

namespace halvesta::manager {

namespace {

// Only the file name is searched, so dots in directory names are ignored; "a.tar.gz" gives ".gz",
// and a name with no dot gives an empty string, which kind_of_path treats as PKCS #12.
QString extension_of(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot);
}

bool exists(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isFile();
}

}  // namespace

cert_file_kind kind_of_path(const QString& path) {
    const QString extension = extension_of(path);
    if (extension == u".p7b") return cert_file_kind::pkcs7;
    if (extension == u".cer" || extension == u".crt") return cert_file_kind::x509;
    return cert_file_kind::pkcs12;
}

QString random_container_name() {
    // QUuid::createUuid draws from the system's random generator.
    return QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
}

// A preselected container is kept only when it is listed; otherwise the existing choice defaults
// to the first container, or to empty when there are none, and a new container is chosen.
import_form::import_form(token_api& api, QStringList containers, const QString& preselected)
    : api_(api), containers_(std::move(containers)) {
    const bool known = !preselected.isEmpty() && containers_.contains(preselected);
    if (known) preselected_ = preselected;
    existing_ = known ? preselected : containers_.value(0);
    choice_ = known ? container_choice::existing : container_choice::fresh;
}

bool import_form::ok_enabled() const {
    if (path_.isEmpty()) return false;
    switch (choice_) {
        case container_choice::existing: return !existing_.isEmpty();
        case container_choice::fresh: return !name_.isEmpty();
        case container_choice::none: return true;
    }
    return false;
}

// Swapping leaves focus_ empty, so each request to focus is given out only once.
QString import_form::take_focus() {
    QString f;
    f.swap(focus_);
    return f;
}

// Each new file turns none_offered_ off, so an earlier "none" choice goes back to the preselected
// container or to a new one before the file's kind is handled.
void import_form::browse(const QString& path) {
    if (path.isEmpty()) return;
    path_ = path;
    compact_ = false;
    none_offered_ = false;
    if (choice_ == container_choice::none)
        choice_ = preselected_.isEmpty() ? container_choice::fresh : container_choice::existing;
    switch (kind_of_path(path)) {
        case cert_file_kind::pkcs7:
            password_enabled_ = false;
            set_name(random_container_name());
            choose(container_choice::fresh);
            break;
        case cert_file_kind::x509:
            password_enabled_ = false;
            choose_x509_container();
            break;
        case cert_file_kind::pkcs12:
            password_enabled_ = true;
            // A PKCS #12 file keeps the current container choice and only moves the focus to the
            // password.
            focus_ = QString::fromLatin1(import_fields::password);
            break;
    }
}

void import_form::choose_x509_container() {
    QFile file(path_);
    // Files of 64 KB or more, files that cannot be opened, empty files and failed lookups all end
    // in the "none" choice.
    if (file.size() < x509_max_size && file.open(QIODevice::ReadOnly)) {
        const QByteArray der = file.readAll();
        // The buffer starts zeroed and qstrnlen stops at its size, so a name without a terminator
        // is still read within bounds.
        std::vector<char> name(HMGR_CONTAINER_NAME_SIZE, '\0');
        int key_spec = 0;
        if (!der.isEmpty() &&
            api_.x509_get_certificate_container(
                0, reinterpret_cast<const unsigned char*>(der.constData()),
                static_cast<int>(der.size()), &key_spec, name.data()) == HMGR_OK) {
            const QString found = QString::fromUtf8(
                name.data(), static_cast<qsizetype>(qstrnlen(name.data(), name.size())));
            if (containers_.contains(found)) {
                existing_ = found;
                choose(container_choice::existing);
                // A key spec from the certificate is taken only when it is one of the two known
                // values; otherwise the previous spec stays.
                if (key_spec == HMGR_SPEC_EXCHANGE || key_spec == HMGR_SPEC_SIGNATURE)
                    key_spec_ = key_spec;
                return;
            }
        }
    }
    // none_offered_ must be set before choose(), which refuses "none" while it is false.
    none_offered_ = true;
    choose(container_choice::none);
}

// Each existing path replaces the one before it, so the last valid file wins; unlike browse(), the
// container choice is left as it is and only ".cer" turns the password off.
void import_form::drop(const QStringList& paths) {
    for (const QString& path : paths) {
        if (!exists(path)) continue;
        path_ = path;
        password_enabled_ = extension_of(path) != u".cer";
        focus_ = password_enabled_ ? QString::fromLatin1(import_fields::password) : QString();
    }
}

void import_form::choose(container_choice choice) {
    if (choice == container_choice::existing && containers_.isEmpty()) return;
    if (choice == container_choice::none && !none_offered_) return;
    choice_ = choice;
    if (choice == container_choice::existing && existing_.isEmpty())
        existing_ = containers_.first();
}

void import_form::set_name(const QString& name) {
    // Cut at 40 UTF-16 code units, not at 40 bytes.
    name_ = name.left(name_max_length);
}

void import_form::set_existing(const QString& name) {
    if (containers_.contains(name)) existing_ = name;
}

void import_form::set_key_spec(int key_spec) {
    if (key_spec == HMGR_SPEC_EXCHANGE || key_spec == HMGR_SPEC_SIGNATURE) key_spec_ = key_spec;
}

void import_form::random_name() {
    set_name(random_container_name());
}

QString import_form::password_length_text(bool focused, int length) {
    return focused ? QString::number(length) : QString();
}

// Checks run in a fixed order: the file exists, the file parses with a positive count, then a new
// container has a name. X.509 files are not parsed here and count as one certificate.
QString import_form::accept(const QString& password, import_request& out) {
    if (!exists(path_)) return QStringLiteral("I_SelectCert");
    const QByteArray path = QFile::encodeName(path_);
    const cert_file_kind kind = kind_of_path(path_);
    int count = 0;
    if (kind == cert_file_kind::x509) {
        count = 1;
    } else {
        int rv = HMGR_OK;
        if (kind == cert_file_kind::pkcs12) {
            const pin_text secret(password);
            rv = api_.pkcs12_file_parse(path.constData(), secret.c_str(), &count);
        } else {
            rv = api_.p7b_file_parse(path.constData(), &count);
        }
        // A PKCS #7 parse failure returns the same key as a wrong PKCS #12 password, but the
        // password field is focused only for PKCS #12.
        if (rv != HMGR_OK) {
            if (kind == cert_file_kind::pkcs12)
                focus_ = QString::fromLatin1(import_fields::password);
            return QStringLiteral("I_CertPINError");
        }
        if (count <= 0) return QStringLiteral("I_CertFileError");
    }
    // The name is checked after trimming, so a name of spaces fails even though ok_enabled()
    // allowed it.
    if (choice_ == container_choice::fresh && name_.trimmed().isEmpty()) {
        focus_ = QString::fromLatin1(import_fields::name);
        return QStringLiteral("K_Cont_NullName");
    }
    out.path = path_;
    out.kind = kind;
    out.count = count;
    out.import_all = import_all_;
    out.choice = choice_;
    out.container = choice_ == container_choice::fresh      ? name_.trimmed()
                    : choice_ == container_choice::existing ? existing_
                                                            : QString();
    out.key_spec = key_spec_;
    return {};
}

}  // namespace halvesta::manager
