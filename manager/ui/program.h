#pragma once
// The program's start-up, in order: the language; the single-instance rule; the window (caption,
// font, action switches) with core's model behind it; the monitor program; once the window is
// shown, the library with the module of "PKCS11Name" through the device controller (failure:
// "K_pkcs11Init_Error" after 500 ms, then the program ends by itself; success: the tokens
// enumerated, 400 ms later "Init_Info" if one is not initialised), then the device watcher.

#include <functional>
#include <memory>

#include <QList>
#include <QObject>
#include <QPair>

#include "manager/core/token_table.h"
#include "manager/ui/program_options.h"

namespace halvesta::manager {

class device_controller;
class device_watcher;
class init_config_file;
class main_window;
class prompter;
class single_instance;
class text_source;
class token_actions;
class token_api;
class update_check;

class program : public QObject {
public:
    // `texts` and `api` are the program's; the program keeps them.
    program(program_options options, std::unique_ptr<text_source> texts,
            std::unique_ptr<token_api> api);
    ~program() override;

    // How a language chosen in the window is loaded into the program's texts (lang's
    // pick_language), the catalogue's languages and the one loaded. Without it the language box
    // stays empty. Call before start().
    void set_language_picker(std::function<void(int id)> pick, QList<QPair<int, QString>> languages,
                             int current);

    // False when another instance runs (it was asked to show itself): end at once.
    bool start();
    main_window& window() { return *window_; }
    device_controller& controller() { return *controller_; }

private:
    void start_monitor();
    void language_picked(int id);
    void start_library();
    void tokens_changed();
    void capture_later();
    void finish_capture();

    program_options options_;
    std::unique_ptr<text_source> texts_;
    std::unique_ptr<token_api> api_;
    token_table tokens_;
    std::unique_ptr<init_config_file> init_config_;
    std::unique_ptr<prompter> ask_;  // the window's message boxes
    std::unique_ptr<token_actions> actions_;
    std::unique_ptr<device_controller> controller_;
    std::unique_ptr<device_watcher> watcher_;
    std::unique_ptr<single_instance> instance_;
    std::unique_ptr<update_check> updater_;  // only when the update button is shown
    std::unique_ptr<main_window> window_;
    bool capture_planned_ = false;
    int enumerations_ = 0;  // shown since the start
    std::function<void(int)> pick_language_;
    QList<QPair<int, QString>> languages_;
    int language_ = 0;
};

// main(): the language and library of the build, then `program`.
int run_manager(int argc, char** argv);

}  // namespace halvesta::manager
