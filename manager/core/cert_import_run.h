#pragma once
// Runs an import's library calls on a worker thread, one call at a time, while the interface
// thread stays free: the worker only makes the call; the progress (every 150 ms, by 5 for a
// PKCS #12 file, else 3) and the next step are driven from the thread that started it, by its
// event loop (no waiting, no nested loop). The first failure stops.

#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

#include "manager/core/cert_import.h"

class QThread;

namespace halvesta::manager {

class import_runner : public QObject {
    Q_OBJECT
public:
    static constexpr int tick_ms = 150;
    static constexpr int maximum = 100;

    explicit import_runner(token_api& api, QObject* parent = nullptr);
    // Waits for a call still running (the library call ends on its own).
    ~import_runner() override;

    // Starts the steps on the token `index`; false (nothing started) while one runs or when
    // there is nothing to do.
    bool start(int index, std::vector<import_step> steps, cert_file_kind kind);
    bool busy() const { return worker_ != nullptr; }
    // Steps done so far in the run going on or last ended.
    int done() const { return done_; }

signals:
    // The progress bar's value, 0..maximum (it starts again at 0 after the maximum).
    void progress(int value);
    // All steps ran (code 0) or step `failed` gave `code`; `done` steps went in.
    void finished(int code, int failed, int done);

private:
    void run_next();
    void step_ended();

    token_api& api_;
    int index_ = -1;
    std::vector<import_step> steps_;
    int done_ = 0;
    int step_size_ = 3;
    int value_ = 0;
    QTimer ticker_;
    QThread* worker_ = nullptr;
    std::shared_ptr<std::atomic<int>> result_;
};

}  // namespace halvesta::manager
