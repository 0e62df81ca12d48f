#pragma once
// What the window does about the library and the tokens over time: starting the library,
// enumerating, and the find countdown that device arrival and removal drive.
// - Start: init_pkcs11 with the module name. Failure: 500 ms later "K_pkcs11Init_Error" and a
//   request to close. Success: enumerate; 400 ms later the initialisation check.
// - Arrival: countdown 300; 100 ms later the find timer starts (1000 ms). Each tick takes one
//   off the countdown (the timer stops at 0) and enumerates: a failure asks to close the import
//   dialog and the polling goes on; a success stops the timer and runs the initialisation check.
// - Removal: clears the re-plug flag and asks token_get_info of every known token; if any fails,
//   countdown 2 and the find timer starts.
// Device events count only once the library is initialised.

#include "manager/core/prompter.h"
#include "manager/core/token_api.h"
#include "manager/core/token_table.h"
#include "manager/lang/text_source.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace halvesta::manager {

class device_controller : public QObject {
    Q_OBJECT

public:
    static constexpr int arrival_countdown = 300;
    static constexpr int removal_countdown = 2;
    static constexpr int find_interval_ms = 1000;
    static constexpr int arrival_delay_ms = 100;
    static constexpr int init_check_delay_ms = 400;
    static constexpr int close_delay_ms = 500;

    device_controller(token_api& api, token_table& tokens, prompter& ask, const text_source& texts,
                      QObject* parent = nullptr);
    ~device_controller() override;

    // init_pkcs11(module) and what follows it (see above). True when the library is loaded.
    bool start_library(const QString& module);
    // uninit_pkcs11 when it was initialised.
    void stop_library();

    int countdown() const { return countdown_; }
    const QTimer& find_timer() const { return find_timer_; }
    const QTimer& arrival_delay() const { return arrival_delay_; }
    const QTimer& init_check_timer() const { return init_check_timer_; }
    const QTimer& close_timer() const { return close_timer_; }

public slots:
    void on_arrival(const QString& reader = {});
    void on_removal(const QString& reader = {});
    // The find timer's tick, the end of the arrival delay (starts the find timer), the
    // initialisation check ("Init_Info" when a token is not initialised), the close after a
    // failed start; the timers call them, tests may too.
    void tick();
    void start_finding();
    void check_initialisation();
    void library_failed();
    // Enumerates now (also the refresh button) and says so by tokens_changed.
    enumeration_result enumerate();

signals:
    // After every enumeration: the tree and the information list are rebuilt from the table.
    void tokens_changed(bool found);
    // An enumeration found nothing while polling: an open import dialog closes.
    void close_import_dialog();
    // The library could not be loaded; the program closes.
    void close_requested();

private:
    token_api& api_;
    token_table& tokens_;
    prompter& ask_;
    const text_source& texts_;
    int countdown_ = 0;
    QTimer find_timer_;
    QTimer arrival_delay_;
    QTimer init_check_timer_;
    QTimer close_timer_;
};

}  // namespace halvesta::manager
