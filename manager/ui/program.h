#pragma once
// The program's start-up, in order: the language; the single-instance rule; the window (caption,
// font, action switches); the monitor program; once the window is shown, the library with the
// module of "PKCS11Name" (failure: "K_pkcs11Init_Error" after 500 ms, then the program ends by
// itself), the tokens enumerated, and 400 ms later "Init_Info" if a token is not initialised.

#include <memory>

#include <QObject>

#include "manager/ui/program_options.h"

namespace halvesta::manager {

class main_window;
class single_instance;
class text_source;
class token_api;

class program : public QObject {
public:
    // `texts` and `api` are the program's; the program keeps them.
    program(program_options options, std::unique_ptr<text_source> texts,
            std::unique_ptr<token_api> api);
    ~program() override;

    // False when another instance runs (it was asked to show itself): end at once.
    bool start();
    main_window& window() { return *window_; }

private:
    void start_monitor();
    void start_library();
    void library_failed();
    void enumerated(bool found);
    void finish_capture();

    program_options options_;
    std::unique_ptr<text_source> texts_;
    std::unique_ptr<token_api> api_;
    std::unique_ptr<single_instance> instance_;
    std::unique_ptr<main_window> window_;
    bool library_ready_ = false;
    bool captured_ = false;
};

// main(): the language and library of the build, then `program`.
int run_manager(int argc, char** argv);

}  // namespace halvesta::manager
