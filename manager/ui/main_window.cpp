/*
 * Builds and wires the manager's main window: the optional header picture above a row holding the
 * tree and the tabless page area, held at a fixed size. The dialogs, openers and prompter are
 * replaceable members. The disc writer and the certificate import reach the prompter through
 * getters that read `prompter_` at each call, so set_prompter still reaches them after
 * construction. set_actions supplies the objects behind the action buttons and refreshes their
 * enabled state. Destruction cancels a disc write that is still running.
 */
#include "manager/ui/main_window.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "manager/core/cert_actions.h"
#include "manager/core/disc_image_write.h"
#include "manager/core/token_api.h"
#include "manager/core/token_table.h"
#include "manager/lang/text_source.h"
#include "manager/ui/cert_import_flow.h"
#include "manager/ui/message_prompter.h"
#include "manager/ui/nav_tree.h"
#include "manager/ui/texts.h"
#include "manager/ui/window_pages.h"

namespace halvesta::manager {

namespace {

// These widths and heights, together with the layout's fixed-size constraint, set the window's
// size; only the header picture adds to it.
constexpr int tree_width = 200;
constexpr int area_width = 560;
constexpr int area_height = 440;

// Returns null when the picture is missing or cannot be loaded, so the window is laid out without
// a header; `imgTop` is checked before use.
QLabel* header_picture(const QString& program_folder) {
    const QPixmap picture(QDir(program_folder).filePath(QStringLiteral("res/top_img.jpg")));
    if (picture.isNull()) return nullptr;
    auto* label = named(new QLabel, "imgTop");
    label->setPixmap(picture);
    return label;
}

}  // namespace

// Members are set up in their declaration order, so `RPC` exists before `pages_` takes it, and
// `forward_prompter_` exists before `disc_writer_` takes a reference to it.
main_window::main_window(token_api& api, const text_source& texts, token_table& tokens,
                         const QString& program_folder, const QString& version)
    : tv(named(new QTreeWidget, "tv")),
      RPC(named(new QTabWidget, "RPC")),
      imgTop(header_picture(program_folder)),
      api_(api),
      texts_(texts),
      tokens_(tokens),
      version_(version),
      pages_(std::make_unique<window_pages>(RPC)),
      own_prompter_(std::make_unique<message_prompter>(this, texts)),
      prompter_(own_prompter_.get()),
      choose_file_([this](const QString& name) {
          // By default the save question is a Qt dialog parented to the window; it returns an
          // empty string when the user cancels.
          return QFileDialog::getSaveFileName(this, QString(), name);
      }),
      open_file_([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      choose_open_file_([this](const QString& filter) {
          return QFileDialog::getOpenFileName(this, QString(), QString(), filter);
      }),
      forward_prompter_(
          std::make_unique<forwarding_prompter>([this]() -> prompter& { return *prompter_; })),
      disc_writer_(std::make_unique<disc_image_write>(api, tokens, texts, *forward_prompter_)) {
    named(this, "TQuorvexHalvestaE_Mgr");
    tv->setHeaderHidden(true);
    tv->setFixedWidth(tree_width);
    RPC->tabBar()->hide();
    RPC->setFixedSize(area_width, area_height);
    auto* body = new QHBoxLayout;
    body->addWidget(tv);
    body->addWidget(RPC);
    auto* layout = new QVBoxLayout(this);
    if (imgTop != nullptr) layout->addWidget(imgTop, 0, Qt::AlignHCenter);
    layout->addLayout(body);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    wire_pages();
    connect(tv, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item, QTreeWidgetItem* previous) {
                on_current_changed(item, previous);
            });
    apply_texts();
    build_tree(tv, tokens_, texts_);
    layout->activate();  // fixes the size now, not only when first shown
}

main_window::~main_window() {
    disc_writer_->cancel();  // a write under way logs out and gives the cursor back
}

void main_window::wire_pages() {
    window_pages& p = *pages_;
    // The refresh button runs the function from set_refresh when one is set, and otherwise
    // enumerates; the result of enumerate is ignored here.
    connect(p.info->refresh, &QPushButton::clicked, this, [this] {
        if (refresh_)
            refresh_();
        else
            enumerate();
    });
    // Passing `true` refills the system page row by row, as the "More" button should.
    connect(p.system->AcMore, &QPushButton::clicked, this, [this] { fill_system_page(true); });
    connect(p.system->AcSave, &QPushButton::clicked, this, [this] { save_system_info(); });
    wire_actions();
    wire_certs();
    wire_disc_image();
    // The import flow gets a prompter getter for the same reason as the disc writer. Its callback
    // shows the certificates again only when there is a current token and it is logged in.
    import_flow_ = std::make_unique<cert_import_flow>(
        api_, texts_, tokens_, *p.certs, this, [this]() -> prompter& { return *prompter_; },
        [this] {
            if (token_record* token = tokens_.current(); token != nullptr && token->logged_in())
                show_certificates(*token);
        });
    // The box's item data holds the language id stored by set_languages; the window only emits the
    // id and leaves applying it to the receiver.
    connect(p.about->cbLanguageID, &QComboBox::activated, this, [this](int index) {
        emit language_picked(pages_->about->cbLanguageID->itemData(index).toInt());
    });
}

void main_window::apply_texts() {
    // The title is the caption, two spaces, "V" and the version, for example "X  V2.0".
    setWindowTitle(texts_.text(u"P_Caption") + QStringLiteral("  V") + version_);
    const QString font_name = texts_.text(u"FontName").trimmed();
    // A size that is not a number converts to 0, which fails the 1-72 check below and keeps the
    // default font.
    const int font_size = texts_.text(u"FontSize").trimmed().toInt();
    // A blank name or a size outside 1-72 keeps the default.
    if (!font_name.isEmpty() && font_size > 0 && font_size <= 72)
        setFont(QFont(font_name, font_size));
    apply_captions(this, texts_);
    pages_->info->apply_texts(texts_);
    pages_->system->apply_texts(texts_);
    pages_->certs->apply_switches(texts_);
    // The About page's version line uses the same caption and version as the title.
    pages_->about->set_version(texts_.text(u"P_Caption"), version_);
    // This is set last so the accessible name matches the title set above.
    setAccessibleName(windowTitle());
}

void main_window::set_languages(const QList<QPair<int, QString>>& languages, int current) {
    QComboBox* box = pages_->about->cbLanguageID;
    // Signals are blocked while the box is cleared and refilled, so its index changes reach no
    // slot.
    const QSignalBlocker quiet(box);
    box->clear();
    for (const auto& [id, name] : languages) box->addItem(name, id);
    // findData returns -1 when `current` is not in the list, which leaves no language selected.
    box->setCurrentIndex(box->findData(current));
}

void main_window::set_refresh(std::function<void()> refresh) {
    refresh_ = std::move(refresh);
}

void main_window::set_prompter(prompter* replacement) {
    // Null restores the window's own prompter; everything that forwards through `prompter_`
    // follows the change.
    prompter_ = replacement != nullptr ? replacement : own_prompter_.get();
}

void main_window::set_file_chooser(std::function<QString(const QString&)> chooser) {
    choose_file_ = std::move(chooser);
}

void main_window::set_opener(std::function<void(const QUrl&)> opener) {
    open_file_ = std::move(opener);
}

// The pointers are stored but not owned. The certificate actions are rebuilt before
// update_enabled, so the enabled states reflect the new actions.
void main_window::set_actions(token_actions* actions, const init_config_file* defaults) {
    actions_ = actions;
    format_defaults_ = defaults;
    make_cert_actions();
    update_enabled();
}

}  // namespace halvesta::manager
