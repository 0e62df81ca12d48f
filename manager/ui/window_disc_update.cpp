// The disc-image page (page 10) to core's disc_image_write, and the system page's `AcUpdate` to
// core's update_check; closing the window stops either.
#include <QApplication>
#include <QCloseEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "manager/core/action_rules.h"
#include "manager/core/disc_image_write.h"
#include "manager/core/update_check.h"
#include "manager/ui/main_window.h"
#include "manager/ui/window_pages.h"

namespace halvesta::manager {

namespace {

// The file dialog's form of the filter "ISO File (*.iso)|*.iso".
const QString iso_filter = QStringLiteral("ISO File (*.iso)");

}  // namespace

// Wires the disc-image page. The Browse button fills the path field, the Write button and Return
// in the path field both start the writer, and the writer's busy and progress signals drive the
// page.
void main_window::wire_disc_image() {
    disc_image_page* page = pages_->disc_image;
    connect(page->AcBrowseISO, &QPushButton::clicked, this, [this, page] {
        // An empty path means the dialog was cancelled, and the field then keeps its old text.
        const QString path = choose_open_file_(iso_filter);
        if (!path.isEmpty()) page->edtISOPath->setText(path);
    });
    auto run = [this, page] {
        // Return in the path field skips the button, so the button's enabled state is checked here
        // as well. A second start while the writer is still busy is ignored.
        if (!page->AcDownISO->isEnabled() || disc_writer_->busy()) return;
        QString pin = page->edtISOUPin->text();
        // The PIN is copied out first, so the field is already empty when the writer starts.
        page->edtISOUPin->clear();  // the PIN is not kept in the page
        disc_writer_->start(pin, page->edtISOPath->text());
    };
    connect(page->AcDownISO, &QPushButton::clicked, this, run);
    connect(page->edtISOPath, &QLineEdit::returnPressed, this, run);
    connect(disc_writer_.get(), &disc_image_write::busy_changed, this, [this, page](bool busy) {
        page->set_busy(busy);
        // Override cursors stack, so every busy=true must be followed by exactly one busy=false,
        // or the busy cursor stays up.
        if (busy)
            QApplication::setOverrideCursor(Qt::BusyCursor);
        else
            QApplication::restoreOverrideCursor();
        // Re-evaluates the enabled state of all buttons, since a running write changes what is
        // allowed.
        update_enabled();
    });
    // The page is the context object, so this connection ends when the page is destroyed.
    connect(disc_writer_.get(), &disc_image_write::progress, page,
            [page](qint64 done, qint64 total) { page->show_progress(done, total); });
}

void main_window::set_open_file_chooser(std::function<QString(const QString&)> chooser) {
    choose_open_file_ = std::move(chooser);
}

// A null updater hides the Update button. Signals from the previous updater to this window are cut
// first, so only one updater drives the system page.
void main_window::set_updater(update_check* updater) {
    if (updater_ != nullptr) disconnect(updater_, nullptr, this, nullptr);
    updater_ = updater;
    system_page* page = pages_->system;
    page->AcUpdate->setVisible(updater != nullptr);
    if (updater == nullptr) return;
    // UniqueConnection keeps a repeated set_updater with the same updater from connecting the
    // click twice.
    connect(page->AcUpdate, &QPushButton::clicked, updater, &update_check::start,
            Qt::UniqueConnection);
    connect(updater, &update_check::busy_changed, this, [page](bool busy) {
        page->AcUpdate->setEnabled(!busy);
        page->set_downloading(busy);
    });
    connect(updater, &update_check::progress, this,
            [page](qint64 done, qint64 total) { page->show_download(done, total); });
    // When the updater is destroyed, the window falls back to the no-updater state and hides the
    // button.
    connect(updater, &QObject::destroyed, this, [this] { set_updater(nullptr); });
}

// Cancels any running disc write or update check before the window closes.
void main_window::closeEvent(QCloseEvent* event) {
    disc_writer_->cancel();
    if (updater_ != nullptr) updater_->cancel();
    QWidget::closeEvent(event);
}

}  // namespace halvesta::manager
