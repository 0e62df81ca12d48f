#pragma once
// The program's update (the system page's update button), without widgets:
//  1. busy; reads "ClientConfig.txt" (missing: log, "U_ConnServer_Error"); deletes an old
//     "ServerConfig.txt" and downloads the client's "VersionFile" in its place (failure: log,
//     "U_ConnServer_Error");
//  2. logs both versions; a server version that compares greater (ordinal) asks "Update_Info",
//     otherwise "U_NewVersion";
//  3. Yes: downloads the server's "UpdateFile" to "Pylcor_Setup.exe" with progress (failure: log
//     with the fault's number, "U_ConnServer_Error");
//  4. the file's SHA-256 must equal the server's "UpdateSha256": otherwise the file is kept (not
//     executable), the log says why and the user is told ("U_Updateend" and the reason);
//  5. it matches: the file is made executable and "Update_Down_OK" asked; Yes starts it with
//     "/upgrade" (detached), No logs "放弃安装";
//  6. not busy; `finished` says how it ended.
// Everything runs on the caller's event loop; start() returns at once.

#include "manager/core/prompter.h"
#include "manager/core/update_download.h"
#include "manager/lang/text_source.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>

namespace halvesta::manager {

class update_check : public QObject {
    Q_OBJECT

public:
    enum class outcome {
        no_client_config,
        server_unreachable,
        up_to_date,
        declined,
        download_failed,
        not_verified,  // no SHA-256 from the server, or it differs: the setup is not started
        install_declined,
        started,
        start_failed,
        cancelled,
    };
    Q_ENUM(outcome)

    // `folder` is the update folder (update::folder_in(user_folder())).
    update_check(QString folder, const text_source& texts, prompter& ask,
                 QObject* parent = nullptr);
    ~update_check() override;

    // The setup program's bounds (the version file is bounded by the INI reader's size).
    void set_limits(const update_download::limits& bounds) { bounds_ = bounds; }
    bool busy() const { return busy_; }
    const QString& folder() const { return folder_; }
    QString setup_path() const;

public slots:
    // The update button; ignored while an update runs.
    void start();
    // Stops a download (the window closing); ends with `cancelled`.
    void cancel();

signals:
    // True when an update starts (disable the button), false when it has ended (enable it).
    void busy_changed(bool busy);
    // The setup program's download: bytes so far and the total (-1 when unknown).
    void progress(qint64 bytes, qint64 total);
    void finished(halvesta::manager::update_check::outcome how);

private:
    void version_file_done(const update_download::result& r);
    void setup_done(const update_download::result& r);
    void check_and_start(const QByteArray& sha256);
    update_download* download(const QString& url, const QString& target, qint64 max_bytes);
    QString path(const char* name) const;
    void log(const QString& message) const;
    void end(outcome how, const QString& message = {});

    QString folder_;
    const text_source& texts_;
    prompter& ask_;
    QNetworkAccessManager network_;
    QPointer<update_download> current_;
    update_download::limits bounds_;
    bool busy_ = false;
};

}  // namespace halvesta::manager
