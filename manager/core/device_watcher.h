#pragma once
// Token arrival and removal from PC/SC reader events. A thread of its own waits in
// SCardGetStatusChange on the plug-and-play pseudo-reader and on every reader whose name holds
// the reader filter; a card that appears in such a reader (also a new reader with its card, as a
// token plugged in shows itself) is an arrival, a card that leaves or a reader that goes with its
// card is a removal. The signals are queued to the thread the watcher lives in (the window's).
// When the PC/SC service stops, every present token counts as removed and the watcher tries again
// after a pause that doubles up to a limit; stop() ends the wait at once (SCardCancel).

#include "platform/pcsc_api.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace halvesta::manager {

// The part of the reader name that marks our tokens.
inline constexpr const char* default_reader_filter = "PylcorTessivar";

// The reader filter setting: "ReaderFilter" in section "APPConfig" of the user settings file at
// `user_config_path` ("UserConfig.ini"); default_reader_filter when the file, the key or its
// value is missing.
QString reader_filter_setting(const QString& user_config_path);

class device_watcher : public QObject {
    Q_OBJECT

public:
    explicit device_watcher(QString reader_filter = QString::fromLatin1(default_reader_filter),
                            QObject* parent = nullptr);
    ~device_watcher() override;

    // Starts the thread (no effect while it runs).
    void start();
    // Ends the wait and the thread; returns when it has ended.
    void stop();
    bool running() const { return thread_.joinable(); }
    QString reader_filter() const { return filter_; }

    // The pause after a failure, doubling up to `limit` (defaults 250 ms and 5 s).
    void set_retry_pauses(std::chrono::milliseconds first, std::chrono::milliseconds limit);

signals:
    void arrival(const QString& reader);
    void removal(const QString& reader);

private:
    LONG watch();  // one context's life; the result that ended it
    void report(bool arrived, const std::string& reader);
    void pause(std::chrono::milliseconds length);
    void publish_context(SCARDCONTEXT context);

    QString filter_;
    std::string filter_utf8_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::chrono::milliseconds first_pause_{250};
    std::chrono::milliseconds pause_limit_{5000};

    std::mutex mutex_;  // the published context and the pause
    std::condition_variable wake_;
    SCARDCONTEXT context_ = 0;

    std::map<std::string, bool> present_;  // watcher thread only: readers with a card
};

}  // namespace halvesta::manager
