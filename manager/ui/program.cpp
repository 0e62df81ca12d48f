/*
 * Assembles and runs the application. program holds the options, texts and token API; start claims
 * the single instance, then builds the window, prompter, actions, optional updater and device
 * controller in that order, connects their signals, and defers the library start to the event
 * loop. Device changes reach tokens_changed, which redraws the tokens and may save the tree. When
 * a screenshot or dump is requested, a delayed capture writes it and ends the application with
 * exit code 0 or 1.
 */
#include "manager/ui/program.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include "manager/core/device_controller.h"
#include "manager/core/device_watcher.h"
#include "manager/core/init_config_file.h"
#include "manager/core/prompter.h"
#include "manager/core/token_actions.h"
#include "manager/core/token_api.h"
#include "manager/core/update_check.h"
#include "manager/core/update_files.h"
#include "manager/lang/text_source.h"
#include "manager/lang/user_settings.h"
#include "manager/ui/cert_import_flow.h"
#include "manager/ui/main_window.h"
#include "manager/ui/single_instance.h"
#include "manager/ui/window_dump.h"

namespace halvesta::manager {

namespace {

// A capture waits for the initialisation check (400 ms) and a failure's message (500 ms).
constexpr int capture_after_ms = 800;

// The model's questions go to whatever prompter the window has (tests give it theirs).
class window_prompter : public prompter {
public:
    // Each question is forwarded to the window's messages() at the time of the call.
    explicit window_prompter(main_window& window) : window_(window) {}
    void inform(const QString& text) override { window_.messages().inform(text); }
    void inform_with_caption(const QString& caption, const QString& text) override {
        window_.messages().inform_with_caption(caption, text);
    }
    bool ask_yes_no(const QString& text) override { return window_.messages().ask_yes_no(text); }
    bool ask_so_pin(QString& pin) override { return window_.messages().ask_so_pin(pin); }
    void focus(const QString& field) override { window_.messages().focus(field); }

private:
    main_window& window_;
};

}  // namespace

// Only stores its inputs; nothing is built until start.
program::program(program_options options, std::unique_ptr<text_source> texts,
                 std::unique_ptr<token_api> api)
    : options_(std::move(options)), texts_(std::move(texts)), api_(std::move(api)) {}

program::~program() {
    // The watcher is stopped and the window destroyed here, ahead of the other members, because
    // the window holds references to the API, texts and actions.
    if (watcher_) watcher_->stop();
    window_.reset();
}

void program::set_language_picker(std::function<void(int)> pick,
                                  QList<QPair<int, QString>> languages, int current) {
    pick_language_ = std::move(pick);
    languages_ = std::move(languages);
    language_ = current;
}

bool program::start() {
    QDir().mkpath(options_.user_folder);  // an unwritable folder is not fatal
    instance_ = std::make_unique<single_instance>(options_.user_folder);
    // If another instance holds the claim, start returns false before any window exists.
    if (!instance_->claim()) return false;

    // Order matters: the prompter wraps the window, and the actions, updater and controller all
    // take the prompter, so each is built after what it uses.
    window_ = std::make_unique<main_window>(*api_, *texts_, tokens_, options_.program_folder,
                                            QCoreApplication::applicationVersion());
    if (!options_.module.isEmpty()) window_->set_module_name(options_.module);
    ask_ = std::make_unique<window_prompter>(*window_);
    init_config_ =
        std::make_unique<init_config_file>(options_.program_folder, options_.user_folder);
    actions_ = std::make_unique<token_actions>(*api_, *ask_, *texts_, tokens_);
    // The provider name is trimmed and is set again in language_picked after a language change.
    actions_->set_provider(texts_->text(u"PROVIDER_NAME").trimmed());
    actions_->set_init_config_file(init_config_.get());
    window_->set_actions(actions_.get(), init_config_.get());
    if (options_.show_update) {
        updater_ =
            std::make_unique<update_check>(update::folder_in(options_.user_folder), *texts_, *ask_);
        window_->set_updater(updater_.get());
    }
    controller_ = std::make_unique<device_controller>(*api_, tokens_, *ask_, *texts_);
    // The refresh button enumerates through the controller, like a device event.
    window_->set_refresh([this] { controller_->enumerate(); });

    connect(controller_.get(), &device_controller::tokens_changed, this,
            [this] { tokens_changed(); });
    connect(controller_.get(), &device_controller::close_requested, window_.get(), &QWidget::close);
    connect(controller_.get(), &device_controller::close_import_dialog, &window_->importer(),
            &cert_import_flow::close_dialog);
    connect(instance_.get(), &single_instance::restore_requested, window_.get(), [this] {
        // Only the minimized bit is cleared, so a maximized or full-screen state survives the
        // restore.
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        window_->show();
        window_->raise();
        window_->activateWindow();
    });
    connect(instance_.get(), &single_instance::close_requested, window_.get(), &QWidget::close);
    window_->set_languages(languages_, language_);
    connect(window_.get(), &main_window::language_picked, this,
            [this](int id) { language_picked(id); });
    connect(instance_.get(), &single_instance::load_cert_requested, window_.get(),
            [this] { window_->load_cert_message(); });

    start_monitor();
    window_->show();
    // The zero-delay timer starts the library only after the window is shown and the event loop is
    // running.
    QTimer::singleShot(0, this, [this] { start_library(); });
    return true;
}

void program::start_monitor() {
    const QString name = texts_->text(u"MonName").trimmed();
    // The monitor's name comes from the language file. An empty name, or one containing '/', is
    // skipped, so only a file directly in the application folder can run. It starts detached and
    // is not waited for.
    if (name.isEmpty() || name.contains(u'/')) return;
    const QFileInfo monitor(QDir(QCoreApplication::applicationDirPath()).filePath(name));
    if (monitor.isFile() && monitor.isExecutable())
        QProcess::startDetached(monitor.absoluteFilePath(), {});
}

// A new language: its file loaded, every caption again, the tree rebuilt by enumerating anew.
void program::language_picked(int id) {
    // Without a picker, language choices are ignored.
    if (!pick_language_) return;
    pick_language_(id);
    language_ = id;
    window_->apply_texts();
    actions_->set_provider(texts_->text(u"PROVIDER_NAME").trimmed());
    // With the library up, enumerating rebuilds the tree through tokens_changed; otherwise the
    // window only redraws its current tokens.
    if (tokens_.library_initialised())
        controller_->enumerate();
    else
        window_->show_tokens();
}

void program::start_library() {
    // A failed start still plans the capture, so a capture run ends instead of waiting forever.
    if (!controller_->start_library(window_->module_name())) {
        capture_later();
        return;
    }
    // With watching off there is no watcher, and tokens change only through refresh.
    if (!options_.watch_devices) return;
    // The readers that stand for our tokens: "ReaderFilter" of the user settings, if set.
    watcher_ = std::make_unique<device_watcher>(reader_filter_setting(
        QDir(options_.user_folder).filePath(QString::fromLatin1(user_settings_file))));
    connect(watcher_.get(), &device_watcher::arrival, controller_.get(),
            [this](const QString& reader) { controller_->on_arrival(reader); });
    connect(watcher_.get(), &device_watcher::removal, controller_.get(),
            [this](const QString& reader) { controller_->on_removal(reader); });
    watcher_->start();
}

void program::tokens_changed() {
    window_->show_tokens();
    ++enumerations_;
    // The enumeration count is passed along, so each saved tree is tied to the enumeration that
    // produced it.
    if (!options_.tree_file.isEmpty()) save_tree(*window_, options_.tree_file, enumerations_);
    capture_later();
}

void program::capture_later() {
    // Only the first call plans a capture; later enumerations do not reschedule it, and nothing
    // happens when neither a screenshot nor a dump was asked for.
    if (capture_planned_ || (options_.screenshot.isEmpty() && options_.dump_folder.isEmpty()))
        return;
    capture_planned_ = true;
    QTimer::singleShot(capture_after_ms, this, [this] { finish_capture(); });
}

void program::finish_capture() {
    bool ok = true;
    // The save is evaluated before `ok`, so both captures are attempted even after a failure, and
    // the exit code is 1 if either failed.
    if (!options_.screenshot.isEmpty()) ok = save_screenshot(*window_, options_.screenshot) && ok;
    if (!options_.dump_folder.isEmpty()) ok = dump_pages(*window_, options_.dump_folder) && ok;
    QCoreApplication::exit(ok ? 0 : 1);
}

}  // namespace halvesta::manager
