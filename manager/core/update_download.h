#pragma once
// One download of an http(s) address into a file, for the update. The bytes go to a temporary
// file beside the target (owner read/write only) and are hashed (SHA-256) as they come; only a
// whole answer (status 200, as many bytes as Content-Length says) replaces the target, by a
// rename, so a failed or truncated download never replaces a good file. Redirects are followed
// only to http(s) addresses; the size is bounded and a transfer that stalls for the timeout ends.
// No compression is asked for, so the bytes counted are the bytes sent.

#include <QByteArray>
#include <QCryptographicHash>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>

class QNetworkAccessManager;
class QTemporaryFile;

namespace halvesta::manager {

class update_download : public QObject {
    Q_OBJECT

public:
    // Numbered as the update log shows them ("返回值 = N").
    enum class fault {
        none = 0,
        bad_address = 1,   // not http(s), or a redirect to anything else
        unreachable = 2,   // connection refused, name not found, any network error
        http_status = 3,   // an answer other than 200 (detail: the status)
        truncated = 4,     // fewer or more bytes than Content-Length
        too_large = 5,     // over the bound
        timed_out = 6,     // nothing came for the timeout
        not_writable = 7,  // the file could not be written or put in place
        cancelled = 8,
    };
    struct result {
        fault failure = fault::none;
        int detail = 0;  // the HTTP status, or the network error's number
        QByteArray sha256;
        qint64 bytes = 0;
    };
    struct limits {
        qint64 max_bytes = qint64{512} << 20;
        int timeout_ms = 30000;
    };

    update_download(QNetworkAccessManager& network, QObject* parent = nullptr);
    ~update_download() override;

    // Starts; `done` follows exactly once, never from within this call.
    void start(const QUrl& url, const QString& target, const limits& bounds);
    void cancel();

signals:
    // After each piece written: bytes so far and Content-Length (-1 without one).
    void progress(qint64 bytes, qint64 total);
    void done(const halvesta::manager::update_download::result& r);

private:
    void take_bytes();
    void fail(fault f, int detail = 0);
    void finish();
    void end(fault f, int detail);

    QNetworkAccessManager& network_;
    QPointer<QNetworkReply> reply_;  // the network manager may go first
    std::unique_ptr<QTemporaryFile> file_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    QString target_;
    limits bounds_;
    qint64 bytes_ = 0;
    fault fault_ = fault::none;
    int detail_ = 0;
    bool ended_ = false;
};

// A short English reason for the log.
QString describe(const update_download::result& r);

}  // namespace halvesta::manager
