#include "manager/ui/program.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include "manager/core/prompter.h"
#include "manager/core/token_api.h"
#include "manager/lang/text_source.h"
#include "manager/ui/main_window.h"
#include "manager/ui/single_instance.h"
#include "manager/ui/window_dump.h"

namespace halvesta::manager {

namespace {
constexpr int close_after_failure_ms = 500;
constexpr int init_check_ms = 400;
// A capture waits for the initialisation check and a failure's message to be up.
constexpr int capture_after_ms = 800;
}  // namespace

program::program(program_options options, std::unique_ptr<text_source> texts,
                 std::unique_ptr<token_api> api)
    : options_(std::move(options)), texts_(std::move(texts)), api_(std::move(api)) {}

program::~program() {
    window_.reset();
    if (library_ready_) api_->uninit_pkcs11();
}

bool program::start() {
    QDir().mkpath(options_.user_folder);  // an unwritable folder is not fatal
    instance_ = std::make_unique<single_instance>(options_.user_folder);
    if (!instance_->claim()) return false;
    window_ = std::make_unique<main_window>(*api_, *texts_, options_.program_folder,
                                            QCoreApplication::applicationVersion());
    if (!options_.module.isEmpty()) window_->set_module_name(options_.module);
    connect(instance_.get(), &single_instance::restore_requested, window_.get(), [this] {
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        window_->show();
        window_->raise();
        window_->activateWindow();
    });
    connect(instance_.get(), &single_instance::close_requested, window_.get(), &QWidget::close);
    connect(instance_.get(), &single_instance::load_cert_requested, window_.get(),
            [this] { window_->load_cert_message(); });
    connect(window_.get(), &main_window::enumerated, this, [this](bool found) { enumerated(found); });
    start_monitor();
    window_->show();
    QTimer::singleShot(0, this, [this] { start_library(); });
    return true;
}

void program::start_monitor() {
    const QString name = texts_->text(u"MonName").trimmed();
    if (name.isEmpty() || name.contains(u'/')) return;
    const QFileInfo monitor(QDir(QCoreApplication::applicationDirPath()).filePath(name));
    if (monitor.isFile() && monitor.isExecutable())
        QProcess::startDetached(monitor.absoluteFilePath(), {});
}

void program::start_library() {
    const QByteArray module = window_->module_name().toUtf8();
    if (api_->init_pkcs11(module.constData()) != 0) {
        library_failed();
        return;
    }
    library_ready_ = true;
    window_->enumerate();
}

void program::library_failed() {
    QTimer::singleShot(close_after_failure_ms, window_.get(), [this] {
        window_->messages().inform(texts_->text(u"K_pkcs11Init_Error"));
        window_->close();
    });
    if (!options_.screenshot.isEmpty() || !options_.dump_folder.isEmpty())
        QTimer::singleShot(capture_after_ms, this, [this] { finish_capture(); });
}

void program::enumerated(bool) {
    if (captured_) return;
    captured_ = true;  // the start-up's enumeration only
    QTimer::singleShot(init_check_ms, window_.get(), [this] {
        if (window_->first_uninitialised() >= 0) window_->messages().inform(texts_->text(u"Init_Info"));
    });
    if (!options_.screenshot.isEmpty() || !options_.dump_folder.isEmpty())
        QTimer::singleShot(capture_after_ms, this, [this] { finish_capture(); });
}

void program::finish_capture() {
    bool ok = true;
    if (!options_.screenshot.isEmpty()) ok = save_screenshot(*window_, options_.screenshot) && ok;
    if (!options_.dump_folder.isEmpty()) ok = dump_pages(*window_, options_.dump_folder) && ok;
    QCoreApplication::exit(ok ? 0 : 1);
}

}  // namespace halvesta::manager
