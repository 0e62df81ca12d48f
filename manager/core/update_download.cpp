/*
 * Downloads one address into a file for the update checker. start() checks the address, opens a
 * temporary file and wires the reply's signals. Redirects and the declared length are vetted as
 * they arrive, take_bytes() writes and hashes each piece, and fail() records the first fault and
 * aborts. finish() decides the outcome from that fault, the status, the length and the network
 * error. end() is the single exit: guarded by ended_, it drops the temporary file unless it was
 * renamed onto the target, then emits done.
 */
#include "manager/core/update_download.h"

#include "manager/core/update_files.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QTimer>
#include <filesystem>
#include <system_error>

namespace halvesta::manager {

update_download::update_download(QNetworkAccessManager& network, QObject* parent)
    : QObject(parent), network_(network) {}

// Disconnecting first keeps the abort from calling finish() on an object being destroyed.
update_download::~update_download() {
    if (reply_ != nullptr) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
}

void update_download::start(const QUrl& url, const QString& target, const limits& bounds) {
    target_ = target;
    bounds_ = bounds;
    if (!update::is_download_address(url)) {
        // Deferred to the event loop, so done is never emitted inside start(), before the caller
        // has connected to it.
        QTimer::singleShot(0, this, [this] { end(fault::bad_address, 0); });
        return;
    }
    // The temporary file sits beside the target, so the final rename stays within one folder.
    file_ = std::make_unique<QTemporaryFile>(target + QStringLiteral(".XXXXXX.part"));
    if (!file_->open()) {
        QTimer::singleShot(0, this, [this] { end(fault::not_writable, 0); });
        return;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    // Asking for no compression keeps the counted bytes comparable with Content-Length, which
    // finish() checks.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(bounds.timeout_ms);
    reply_ = network_.get(request);
    connect(reply_, &QNetworkReply::redirected, this, [this](const QUrl& to) {
        if (update::is_download_address(to)) {
            // Emitting this reply signal tells Qt to follow the redirect; a refused one aborts
            // through fail() and records bad_address.
            emit reply_->redirectAllowed();
        } else {
            fail(fault::bad_address);
        }
    });
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        // A declared length over the bound stops the transfer before the body is stored; without a
        // declared length, take_bytes enforces the bound.
        if (length.isValid() && length.toLongLong() > bounds_.max_bytes) fail(fault::too_large);
    });
    connect(reply_, &QNetworkReply::readyRead, this, &update_download::take_bytes);
    connect(reply_, &QNetworkReply::finished, this, &update_download::finish);
}

void update_download::cancel() {
    if (reply_ != nullptr) fail(fault::cancelled);
}

void update_download::take_bytes() {
    // This also runs from finish(), after the reply has closed or a fault was recorded; those
    // calls then write nothing.
    if (reply_ == nullptr || !reply_->isOpen() || fault_ != fault::none) return;
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The body is always drained, even for a non-200 answer, so it does not pile up in the reply's
    // buffer.
    const QByteArray piece = reply_->readAll();
    if (status != 200) return;  // an error page is not the file; finish() tells the status
    // Checked before writing, so the file never holds more than max_bytes. With max_bytes 100 and
    // 90 bytes written, a 20-byte piece fails as too_large.
    if (bytes_ + piece.size() > bounds_.max_bytes) {
        fail(fault::too_large);
        return;
    }
    if (file_->write(piece) != piece.size()) {
        fail(fault::not_writable);
        return;
    }
    // Only bytes actually written are hashed, so the hash matches the file's content.
    hash_.addData(piece);
    bytes_ += piece.size();
    if (!piece.isEmpty()) {
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        emit progress(bytes_, length.isValid() ? length.toLongLong() : -1);
    }
}

// Records the first fault and stops the transfer; finish() reports it.
void update_download::fail(fault f, int detail) {
    if (fault_ == fault::none) {
        fault_ = f;
        detail_ = detail;
    }
    // A reply that is no longer running is not aborted; the recorded fault is reported when
    // finish() runs.
    if (reply_ != nullptr && reply_->isRunning()) reply_->abort();
}

void update_download::finish() {
    if (reply_ == nullptr) return;
    // Reads whatever arrived between the last readyRead and the end.
    take_bytes();
    QNetworkReply* reply = reply_;
    // Clearing reply_ before end() makes later calls to cancel() and the destructor leave this
    // reply alone.
    reply_ = nullptr;
    reply->deleteLater();
    // A recorded fault takes precedence over whatever status or error the abort left on the reply.
    if (fault_ != fault::none) {
        end(fault_, detail_);
        return;
    }
    const QVariant status_value = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = status_value.toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const QNetworkReply::NetworkError error = reply->error();
    if (status >= 300 && status < 400) {  // a redirect not followed (another scheme, too many)
        end(fault::bad_address, status);
        return;
    }
    // Qt reports a transfer timeout as one of these errors; aborts made by fail() were already
    // handled above as recorded faults.
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
        // The transfer timeout (our own aborts were recorded as faults above).
        end(fault::timed_out, static_cast<int>(error));
        return;
    }
    // With status 200, a Content-Length of 1000 and 900 bytes received, this ends as truncated
    // before the network error is looked at.
    if (status == 200 && length.isValid() && length.toLongLong() != bytes_) {
        end(fault::truncated, 0);
        return;
    }
    // For example, a 404 ends as http_status with detail 404.
    if (status_value.isValid() && status != 200) {
        end(fault::http_status, status);
        return;
    }
    // No status at all means no HTTP answer came, as with a refused connection.
    if (error != QNetworkReply::NoError || !status_value.isValid()) {
        end(fault::unreachable, static_cast<int>(error));
        return;
    }
    if (!file_->flush()) {
        end(fault::not_writable, 0);
        return;
    }
    file_->close();
    std::error_code ec;
    // std::filesystem::rename replaces an existing target, so the old file is swapped out only by
    // a complete download.
    std::filesystem::rename(QFile::encodeName(file_->fileName()).toStdString(),
                            QFile::encodeName(target_).toStdString(), ec);
    if (ec) {
        end(fault::not_writable, 0);
        return;
    }
    // After the rename the temporary name no longer exists, and turning auto-remove off keeps
    // file_.reset() in end() from acting on it.
    file_->setAutoRemove(false);
    end(fault::none, 0);
}

void update_download::end(fault f, int detail) {
    if (ended_) return;
    ended_ = true;
    // Until the rename auto-remove is on, so every failed end deletes the partial file.
    file_.reset();  // a temporary file still there is removed
    result r;
    r.failure = f;
    r.detail = detail;
    r.bytes = bytes_;
    // The hash is given out only for a successful download.
    if (f == fault::none) r.sha256 = hash_.result();
    emit done(r);
}

QString describe(const update_download::result& r) {
    using f = update_download::fault;
    switch (r.failure) {
        case f::none: return QStringLiteral("downloaded %1 bytes").arg(r.bytes);
        case f::bad_address: return QStringLiteral("not an http(s) address, or a redirect refused");
        case f::unreachable: return QStringLiteral("network error %1").arg(r.detail);
        case f::http_status: return QStringLiteral("HTTP status %1").arg(r.detail);
        case f::truncated: return QStringLiteral("length differs from Content-Length");
        case f::too_large: return QStringLiteral("larger than allowed");
        case f::timed_out: return QStringLiteral("timed out");
        case f::not_writable: return QStringLiteral("the file could not be written");
        case f::cancelled: return QStringLiteral("cancelled");
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

}  // namespace halvesta::manager
