/*
 * Owns the timers that pace library start-up and token discovery. A failed start arms the close
 * timer. A good start enumerates and arms the delayed initialisation check. Device events start
 * the find timer, which re-enumerates on each tick until a list is read or the countdown runs out.
 * The table's initialised flag gates device events and makes stop_library release the library only
 * once.
 */
#include "manager/core/device_controller.h"

#include "manager/core/messages.h"

namespace halvesta::manager {

device_controller::device_controller(token_api& api, token_table& tokens, prompter& ask,
                                     const text_source& texts, QObject* parent)
    : QObject(parent), api_(api), tokens_(tokens), ask_(ask), texts_(texts) {
    // Precise timers: Qt's default coarse ones may fire up to 5 % late, which a plugged token's
    // first tick would wait out on top of the 100 ms delay and the 1 s tick.
    for (QTimer* t : {&find_timer_, &arrival_delay_, &init_check_timer_, &close_timer_})
        t->setTimerType(Qt::PreciseTimer);
    find_timer_.setInterval(find_interval_ms);
    arrival_delay_.setSingleShot(true);
    arrival_delay_.setInterval(arrival_delay_ms);
    init_check_timer_.setSingleShot(true);
    init_check_timer_.setInterval(init_check_delay_ms);
    close_timer_.setSingleShot(true);
    close_timer_.setInterval(close_delay_ms);
    connect(&find_timer_, &QTimer::timeout, this, &device_controller::tick);
    connect(&arrival_delay_, &QTimer::timeout, this, &device_controller::start_finding);
    connect(&init_check_timer_, &QTimer::timeout, this, &device_controller::check_initialisation);
    connect(&close_timer_, &QTimer::timeout, this, &device_controller::library_failed);
}

device_controller::~device_controller() {
    stop_library();
}

bool device_controller::start_library(const QString& module) {
    const QByteArray name = module.toUtf8();
    if (api_.init_pkcs11(name.constData()) != HMGR_OK) {
        // The failure is reported only when close_timer_ fires, close_delay_ms later, through
        // library_failed.
        close_timer_.start();
        return false;
    }
    tokens_.set_library_initialised(true);
    enumerate();
    init_check_timer_.start();
    return true;
}

void device_controller::stop_library() {
    find_timer_.stop();
    arrival_delay_.stop();
    init_check_timer_.stop();
    // The timers stop in any case. uninit_pkcs11 runs only while the table says the library is
    // loaded, so the destructor after a failed start, or a second call, skips it.
    if (!tokens_.library_initialised()) return;
    tokens_.set_library_initialised(false);
    tokens_.clear();
    api_.uninit_pkcs11();
}

void device_controller::library_failed() {
    ask_.inform(text(texts_, "K_pkcs11Init_Error"));
    emit close_requested();
}

enumeration_result device_controller::enumerate() {
    const enumeration_result result = tokens_.enumerate(api_);
    emit tokens_changed(result.ok);
    return result;
}

void device_controller::check_initialisation() {
    if (tokens_.any_uninitialised()) ask_.inform(text(texts_, "Init_Info"));
}

void device_controller::on_arrival(const QString&) {
    if (!tokens_.library_initialised()) return;
    countdown_ = arrival_countdown;
    arrival_delay_.start();
}

void device_controller::start_finding() {
    if (!tokens_.library_initialised()) return;
    find_timer_.start();
}

void device_controller::on_removal(const QString&) {
    if (!tokens_.library_initialised()) return;
    tokens_.set_replug_pending(false);
    // The loop stops at the first token that fails token_get_info, and only such a failure starts
    // polling.
    bool all_there = true;
    for (int i = 0; i < tokens_.count() && all_there; ++i) {
        char serial[HMGR_SERIAL_SIZE] = {};
        char label[HMGR_LABEL_SIZE] = {};
        char manufacturer[HMGR_MANUFACTURER_SIZE] = {};
        char model[HMGR_MODEL_SIZE] = {};
        int info[HMGR_TOKEN_INFO_INTS] = {};
        all_there = api_.token_get_info(tokens_.at(i).index, serial, label, manufacturer, model,
                                        info) == HMGR_OK;
    }
    if (all_there) return;
    // With a countdown of 2, the first tick takes it to 1 and the second takes it to 0 and stops
    // the timer, so there are at most two enumerations.
    countdown_ = removal_countdown;
    find_timer_.start();
}

void device_controller::tick() {
    if (countdown_ > 0) --countdown_;
    // Stopping at zero does not skip this tick's enumeration; an arrival's 300 allows up to 300
    // tries, one per second.
    if (countdown_ == 0) find_timer_.stop();
    if (enumerate().ok) {
        find_timer_.stop();
        check_initialisation();
    } else {
        // On failure the timer keeps running unless the countdown has just reached zero.
        emit close_import_dialog();
    }
}

}  // namespace halvesta::manager
