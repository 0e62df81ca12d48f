/*
 * Binds the import dialog's widgets to import_form. Each user action is passed to the form, and
 * show_state then repaints every widget from the form's state, so the widgets hold no rules of
 * their own. An event filter catches drops on the path field and focus changes of the password
 * field. OK hands the password to form_.accept, which fills request_ or returns a refusal key.
 * Copies of the password are wiped after that call and when the dialog is destroyed.
 */
#include "manager/ui/import_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "manager/core/pin_text.h"
#include "manager/core/prompter.h"
#include "manager/lang/text_source.h"
#include "manager/ui/texts.h"

namespace halvesta::manager {

namespace {

// Sets a widget's name and caption key within one expression, so it fits the member initialiser
// list.
template <class W>
W* captioned(W* widget, const char* name, const char* key) {
    named(widget, name);
    caption(widget, key);
    return widget;
}

// Keeps only local file URLs; remote ones are dropped. Null mime data gives an empty list.
QStringList local_files(const QMimeData* data) {
    QStringList out;
    if (data == nullptr) return out;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) out << url.toLocalFile();
    return out;
}

}  // namespace

QString import_dialog::browse_filter() {
    return QStringLiteral("Cert file (*.pfx *.p12 *.p7b *.cer *.crt)");
}

import_dialog::import_dialog(QWidget* parent, token_api& api, const text_source& texts,
                             prompter& messages, const QStringList& containers,
                             const QString& preselected, file_chooser chooser)
    : QDialog(parent),
      edtFile(named(new QLineEdit, "edtFile")),
      btnLoad(captioned(new QPushButton, "btnLoad", "Import_Form_Btn_Load")),
      lblPwd(named(new QLabel, "lblPwd")),
      edtpwd(named(new QLineEdit, "edtpwd")),
      lblPwdLen(named(new QLabel, "lblPwdLen")),
      cbselectAll(captioned(new QCheckBox, "cbselectAll", "P_Cert_SelectALL")),
      gbContainer(captioned(new QGroupBox, "gbContainer", "Import_Form_GroupBox2")),
      rbNone(captioned(new QRadioButton, "rbNone", "K_Null_cont")),
      rb1(captioned(new QRadioButton, "rb1", "Import_Form_RBtn_New")),
      edtContname(named(new QLineEdit, "edtContname")),
      btnRandom(captioned(new QPushButton, "btnRandom", "Import_Form_Btn_Random")),
      rb2(captioned(new QRadioButton, "rb2", "Import_Form_RBtn_Old")),
      cbContName(named(new QComboBox, "cbContName")),
      gbUsage(captioned(new QGroupBox, "gbUsage", "Import_Form_GroupBox3")),
      rb3(captioned(new QRadioButton, "rb3", "Import_Form_RBtn_CertMode1")),
      rb4(captioned(new QRadioButton, "rb4", "Import_Form_RBtn_CertMode2")),
      btnOK(captioned(new QPushButton, "btnOK", "C_Btn_Confirm")),
      btnCancel(captioned(new QPushButton, "btnCancel", "C_Btn_Cancel")),
      form_(api, containers, preselected),
      texts_(texts),
      messages_(messages),
      chooser_(chooser ? std::move(chooser) : [](QWidget* p, const QString& filter) {
          // With no chooser given, Qt's open-file dialog is used with the browse filter; it
          // returns empty when cancelled.
          return QFileDialog::getOpenFileName(p, QString(), QString(), filter);
      }),
      choice_(new QButtonGroup(this)) {
    named(this, "TIMForm");
    caption(this, "Main_Form_btn_Import");
    setModal(true);
    edtFile->setReadOnly(true);
    edtFile->setAcceptDrops(true);
    // The filter takes over the read-only path field's drag and drop (see eventFilter).
    edtFile->installEventFilter(this);
    caption_field(lblPwd, "Import_Form_Lable_Pwd", edtpwd);
    edtpwd->setEchoMode(QLineEdit::Password);
    edtpwd->setMaxLength(32);
    edtpwd->installEventFilter(this);
    edtContname->setMaxLength(import_form::name_max_length);
    edtContname->setAccessibleName(QStringLiteral("edtContname"));
    cbContName->addItems(form_.containers());
    // The button ids are container_choice values. The idClicked handler casts them back, and
    // show_state finds the button to check by form_.choice().
    choice_->addButton(rbNone, int(container_choice::none));
    choice_->addButton(rb1, int(container_choice::fresh));
    choice_->addButton(rb2, int(container_choice::existing));
    auto* usage = new QButtonGroup(this);
    // The ids are the key-spec constants handed to set_key_spec. show_state checks rb4 only for
    // HMGR_SPEC_SIGNATURE and rb3 for any other value.
    usage->addButton(rb3, HMGR_SPEC_EXCHANGE);
    usage->addButton(rb4, HMGR_SPEC_SIGNATURE);

    auto* file_box = captioned(new QGroupBox, "gbFile", "Import_Form_GroupBox1");
    auto* file_grid = new QGridLayout(file_box);
    file_grid->addWidget(edtFile, 0, 0, 1, 2);
    file_grid->addWidget(btnLoad, 0, 2);
    file_grid->addWidget(lblPwd, 1, 0);
    file_grid->addWidget(edtpwd, 1, 1);
    file_grid->addWidget(lblPwdLen, 1, 2);
    file_grid->addWidget(cbselectAll, 2, 0, 1, 3);
    auto* container_grid = new QGridLayout(gbContainer);
    container_grid->addWidget(rbNone, 0, 0, 1, 3);
    container_grid->addWidget(rb1, 1, 0);
    container_grid->addWidget(edtContname, 1, 1);
    container_grid->addWidget(btnRandom, 1, 2);
    container_grid->addWidget(rb2, 2, 0);
    container_grid->addWidget(cbContName, 2, 1, 1, 2);
    auto* usage_row = new QHBoxLayout(gbUsage);
    usage_row->addWidget(rb3);
    usage_row->addWidget(rb4);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(file_box);
    layout->addWidget(gbContainer);
    layout->addWidget(gbUsage);
    layout->addLayout(buttons);
    // A fixed size lets the dialog shrink and grow as show_state hides or shows the container and
    // usage boxes.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(btnLoad, &QPushButton::clicked, this, [this] { browse(); });
    connect(btnRandom, &QPushButton::clicked, this, [this] {
        form_.random_name();
        show_state();
    });
    connect(choice_, &QButtonGroup::idClicked, this, [this](int id) {
        form_.choose(static_cast<container_choice>(id));
        show_state();
    });
    connect(usage, &QButtonGroup::idClicked, this, [this](int id) {
        form_.set_key_spec(id);
        show_state();
    });
    // textEdited fires only on the user's typing, not on show_state's setText.
    connect(edtContname, &QLineEdit::textEdited, this, [this](const QString& text) {
        form_.set_name(text);
        show_state();
    });
    // currentTextChanged also fires on setCurrentText, which is one reason show_state blocks
    // cbContName's signals.
    connect(cbContName, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        form_.set_existing(text);
        show_state();
    });
    connect(cbselectAll, &QCheckBox::toggled, this, [this](bool on) { form_.set_import_all(on); });
    // textChanged also fires on clear, so the length label follows every change of the password.
    connect(edtpwd, &QLineEdit::textChanged, this, [this] { show_password_length(); });
    connect(btnOK, &QPushButton::clicked, this, [this] { ok(); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    btnOK->setDefault(true);

    apply_captions(this, texts_);
    setWindowTitle(texts_.text(u"Main_Form_btn_Import"));
    show_state();
}

import_dialog::~import_dialog() {
    // The password's characters go with the field.
    QString typed = edtpwd->text();
    edtpwd->clear();
    wipe_text(typed);
}

void import_dialog::show_state() {
    // The blockers keep show_state's own setText, setCurrentText and setChecked from re-entering
    // the handlers above and feeding the form its own values back.
    const QSignalBlocker b1(edtContname), b2(cbContName), b3(choice_);
    edtFile->setText(form_.path());
    edtpwd->setEnabled(form_.password_enabled());
    const bool full = !form_.compact();
    gbContainer->setVisible(full);
    gbUsage->setVisible(full);
    rbNone->setVisible(form_.none_offered());
    rb2->setEnabled(form_.existing_offered());
    // For an id not in the group, button() gives null and no radio button is checked.
    if (QAbstractButton* chosen = choice_->button(int(form_.choice()))) chosen->setChecked(true);
    edtContname->setEnabled(form_.name_enabled());
    btnRandom->setEnabled(form_.name_enabled());
    // setText runs only on a difference, because it would move the cursor to the end after every
    // keystroke; each edit calls show_state.
    if (edtContname->text() != form_.name()) edtContname->setText(form_.name());
    cbContName->setEnabled(form_.list_enabled());
    cbContName->setCurrentText(form_.existing());
    rb3->setEnabled(form_.usage_enabled());
    rb4->setEnabled(form_.usage_enabled());
    (form_.key_spec() == HMGR_SPEC_SIGNATURE ? rb4 : rb3)->setChecked(true);
    btnOK->setEnabled(form_.ok_enabled());
    // The form's focus request is matched against the import_fields names; any other value moves
    // no focus.
    const QString focus = form_.take_focus();
    if (focus == QLatin1String(import_fields::password)) edtpwd->setFocus();
    if (focus == QLatin1String(import_fields::name)) edtContname->setFocus();
    show_password_length();
}

void import_dialog::show_password_length() {
    lblPwdLen->setText(import_form::password_length_text(edtpwd->hasFocus(),
                                                         static_cast<int>(edtpwd->text().size())));
}

void import_dialog::browse() {
    form_.browse(chooser_(this, browse_filter()));
    show_state();
}

void import_dialog::drop_files(const QStringList& paths) {
    form_.drop(paths);
    show_state();
}

// DragEnter and DragMove are taken here whether or not they carry URLs, but only URL data is
// accepted, so other drags show no drop target.
bool import_dialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edtFile &&
        (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove)) {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (drag->mimeData()->hasUrls()) drag->acceptProposedAction();
        return true;
    }
    // Only local files reach the form; the drop is always accepted and consumed.
    if (watched == edtFile && event->type() == QEvent::Drop) {
        auto* drop = static_cast<QDropEvent*>(event);
        drop_files(local_files(drop->mimeData()));
        drop->acceptProposedAction();
        return true;
    }
    // Focus events are not consumed. The label update is queued, so show_password_length reads
    // hasFocus() only after this event has been handled.
    if (watched == edtpwd &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        QMetaObject::invokeMethod(
            this, [this] { show_password_length(); }, Qt::QueuedConnection);
    return QDialog::eventFilter(watched, event);
}

void import_dialog::ok() {
    // A disabled OK does nothing, so the form is never asked to accept while it reports itself
    // incomplete.
    if (!btnOK->isEnabled()) return;
    QString password = edtpwd->text();
    // An empty result means request_ was filled; otherwise the result is a language key for the
    // message.
    const QString refusal = form_.accept(password, request_);
    wipe_text(password);
    if (!refusal.isEmpty()) {
        messages_.inform(texts_.text(refusal));
        show_state();  // the check's focus
        return;
    }
    accept();
}

}  // namespace halvesta::manager
