/*
 * Builds a read-only certificate dialog. It shows one labelled line edit per row from
 * cert_view_rows, then the whole certificate as text from certificate_text in a fixed-width,
 * unwrapped box, then one close button. Labels are trimmed language texts, except for a row
 * without a label key, which uses cert_kind_label.
 */
#include "manager/ui/cert_viewer.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "manager/core/cert_text.h"
#include "manager/lang/text_source.h"
#include "manager/ui/texts.h"

namespace halvesta::manager {

cert_viewer::cert_viewer(QWidget* parent, const token_cert& cert, const text_source& texts)
    : QDialog(parent) {
    named(this, "CertViewer");
    setWindowTitle(texts.text(u"btn_ViewCert").trimmed());
    setAccessibleName(windowTitle());
    auto* form = new QFormLayout;
    for (const cert_view_row& row : cert_view_rows(cert.info)) {
        auto* value = named(new QLineEdit(row.value), row.name);
        value->setReadOnly(true);
        // Puts the cursor at the start, so a long value shows its beginning.
        value->setCursorPosition(0);
        const QString label = row.label_key != nullptr
                                  ? texts.text(QString::fromLatin1(row.label_key)).trimmed()
                                  : cert_kind_label();
        value->setAccessibleName(label);
        auto* caption = new QLabel(label);
        // The buddy ties the caption to its field for mnemonics and accessibility.
        caption->setBuddy(value);
        form->addRow(caption, value);
    }
    auto* text = named(new QPlainTextEdit, "certText");
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const std::optional<QString> printed = certificate_text(cert.der);
    // When certificate_text gives no value, the error text stands in the box instead.
    text->setPlainText(printed ? *printed : texts.text(u"K_GetKeyCert_Error"));
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close);
    close->button(QDialogButtonBox::Close)->setText(texts.text(u"C_Btn_Confirm").trimmed());
    close->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("btnCloseViewer"));
    // The Close role emits rejected, so the button closes through reject.
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(text, 1);
    layout->addWidget(close);
    resize(640, 520);
}

}  // namespace halvesta::manager
