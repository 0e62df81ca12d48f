/*
 * Runs the steps of an import one at a time, each on its own worker thread. start stores the steps
 * and starts the progress ticker. run_next gives one step to a new thread, which writes its result
 * code into a shared atomic. step_ended is queued back to the owner's thread: it reclaims the
 * thread, then either runs the next step or stops the ticker and reports. The first failing step
 * ends the run.
 */
#include "manager/core/cert_import_run.h"

#include <QThread>

namespace halvesta::manager {

import_runner::import_runner(token_api& api, QObject* parent) : QObject(parent), api_(api) {
    ticker_.setInterval(tick_ms);
    connect(&ticker_, &QTimer::timeout, this, [this] {
        // The value wraps to 0 instead of passing maximum: with a step of 5 it goes 95, 100, then
        // 0; with 3 it goes 99, then 0.
        value_ = value_ + step_size_ > maximum ? 0 : value_ + step_size_;
        emit progress(value_);
    });
}

import_runner::~import_runner() {
    if (worker_ != nullptr) {
        worker_->wait();
        delete worker_;
    }
}

bool import_runner::start(int index, std::vector<import_step> steps, cert_file_kind kind) {
    if (busy() || steps.empty()) return false;
    index_ = index;
    steps_ = std::move(steps);
    done_ = 0;
    value_ = 0;
    step_size_ = kind == cert_file_kind::pkcs12 ? 5 : 3;
    emit progress(value_);
    ticker_.start();
    run_next();
    return true;
}

void import_runner::run_next() {
    // Each step gets a new result, preset to HMGR_E_FAILED so that a worker that never stores
    // reads as a failure. The lambda holds its own shared copy, so the worker never reads a
    // member.
    result_ = std::make_shared<std::atomic<int>>(HMGR_E_FAILED);
    const import_step step = steps_[static_cast<std::size_t>(done_)];
    token_api* api = &api_;
    const int index = index_;
    auto result = result_;
    worker_ = QThread::create(
        [api, index, step, result] { result->store(run_import_step(*api, index, step)); });
    connect(
        worker_, &QThread::finished, this, [this] { step_ended(); }, Qt::QueuedConnection);
    worker_->start();
}

void import_runner::step_ended() {
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
    const int code = result_->load();
    if (code == HMGR_OK) ++done_;
    if (code == HMGR_OK && done_ < static_cast<int>(steps_.size())) {
        run_next();
        return;
    }
    ticker_.stop();
    emit progress(maximum);
    // done_ counts only successes, so on failure it equals the position of the failing step;
    // failed is -1 when every step succeeded.
    emit finished(code, code == HMGR_OK ? -1 : done_, done_);
}

}  // namespace halvesta::manager
