/*
 * Runs the update as a chain of asynchronous steps on the caller's event loop. start() reads the
 * client configuration and starts the version file's download. version_file_done() compares the
 * versions and starts the setup program's download, and setup_done() passes that file's hash to
 * check_and_start(), which verifies it and runs the program. Each step creates one update_download
 * through download(), keeps it in current_ so cancel() can reach it, and deletes it later from its
 * done slot. Every path ends in end(), which clears busy_ and emits finished.
 */
#include "manager/core/update_check.h"

#include "manager/core/update_files.h"
#include "manager/lang/ini_file.h"
#include "manager/lang/ini_syntax.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <utility>

namespace halvesta::manager {

namespace {

constexpr QStringView section_mgr = u"Mgr";
constexpr QStringView section_url = u"URL";

}  // namespace

update_check::update_check(QString folder, const text_source& texts, prompter& ask, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), texts_(texts), ask_(ask) {}

update_check::~update_check() = default;

QString update_check::path(const char* name) const {
    return QDir(folder_).filePath(QLatin1String(name));
}

QString update_check::setup_path() const {
    return path(update::setup_file);
}

void update_check::log(const QString& message) const {
    update::append_log(folder_, message);
}

void update_check::start() {
    // A second press while busy_ is set returns here, so only one chain of downloads runs at a
    // time.
    if (busy_) return;
    busy_ = true;
    emit busy_changed(true);
    QDir().mkpath(folder_);
    const ini_file client = ini_file::load(path(update::client_config));
    // A missing file and an unreadable file both end here, before anything is deleted or
    // downloaded.
    if (client.state() != ini_file::file_state::read) {
        log(QStringLiteral("客户端配置文件不存在"));
        end(outcome::no_client_config, texts_.text(u"U_ConnServer_Error"));
        return;
    }
    // Removing the old copy first means a failed download leaves no ServerConfig.txt from an
    // earlier check, since update_download puts a file in place only after a whole answer.
    QFile::remove(path(update::server_config));
    // The version file is bounded by the INI reader's size limit rather than by bounds_. An absent
    // VersionFile gives an empty address, which the download refuses as bad_address, and that ends
    // as server_unreachable.
    update_download* d =
        download(client.value_or(section_url, u"VersionFile", {}), path(update::server_config),
                 static_cast<qint64>(ini::max_file_size));
    connect(d, &update_download::done, this, &update_check::version_file_done);
}

void update_check::cancel() {
    // Once a download has been deleted, the QPointer is null and this does nothing. Otherwise the
    // download reports the cancel through its done signal, so end() runs from the usual slot.
    if (current_ != nullptr) current_->cancel();
}

update_download* update_check::download(const QString& url, const QString& target,
                                        qint64 max_bytes) {
    // Parented to this object, so a download still running when update_check is destroyed goes
    // with it.
    auto* d = new update_download(network_, this);
    current_ = d;
    // Only the size bound differs between the two downloads; the timeout always comes from
    // bounds_.
    update_download::limits bounds = bounds_;
    bounds.max_bytes = max_bytes;
    // Strict parsing turns a malformed address into an invalid QUrl, which update_download
    // refuses.
    d->start(QUrl(url, QUrl::StrictMode), target, bounds);
    return d;
}

void update_check::version_file_done(const update_download::result& r) {
    // sender() is the finished update_download; deleteLater keeps it alive until this slot has
    // returned.
    sender()->deleteLater();
    if (r.failure == update_download::fault::cancelled) {
        end(outcome::cancelled);
        return;
    }
    if (r.failure != update_download::fault::none) {
        log(QStringLiteral("服务端版本更新失败"));
        log(QStringLiteral("VersionFile: ") + describe(r));
        end(outcome::server_unreachable, texts_.text(u"U_ConnServer_Error"));
        return;
    }
    // Both files are read again here, and the server's file has just been replaced by the
    // download.
    const ini_file client = ini_file::load(path(update::client_config));
    const ini_file server = ini_file::load(path(update::server_config));
    const QString client_version = client.value_or(section_mgr, u"Version", {});
    const QString server_version = server.value_or(section_mgr, u"Version", {});
    log(QStringLiteral("Server Ver = %1  Client Ver = %2").arg(server_version, client_version));
    // The comparison is ordinal. Server "1.10" against client "1.9" first differs at '1' versus
    // '9', so it counts as not newer and ends as up_to_date.
    if (!update::server_is_newer(server_version, client_version)) {
        ask_.inform(texts_.text(u"U_NewVersion"));
        log(QStringLiteral("未检测到新版本"));
        end(outcome::up_to_date);
        return;
    }
    log(QStringLiteral("服务器版本高于客户端版本"));
    if (!ask_.ask_yes_no(texts_.text(u"Update_Info"))) {
        log(QStringLiteral("放弃更新"));
        end(outcome::declined);
        return;
    }
    log(QStringLiteral("开始更新..."));
    update_download* d =
        download(server.value_or(section_url, u"UpdateFile", {}), setup_path(), bounds_.max_bytes);
    // Only the setup program's download forwards progress.
    connect(d, &update_download::progress, this, &update_check::progress);
    connect(d, &update_download::done, this, &update_check::setup_done);
}

void update_check::setup_done(const update_download::result& r) {
    sender()->deleteLater();
    if (r.failure == update_download::fault::cancelled) {
        end(outcome::cancelled);
        return;
    }
    if (r.failure != update_download::fault::none) {
        // The log shows the fault's enum number, for example 5 for too_large.
        log(QStringLiteral("失败更新，返回值 = ") + QString::number(static_cast<int>(r.failure)));
        log(QStringLiteral("UpdateFile: ") + describe(r));
        end(outcome::download_failed, texts_.text(u"U_ConnServer_Error"));
        return;
    }
    // Only a complete download reaches here, so r.sha256 is the hash of exactly the bytes now at
    // setup_path().
    check_and_start(r.sha256);
}

// The setup program runs only when the server named its SHA-256 and the file has it.
void update_check::check_and_start(const QByteArray& sha256) {
    const QString file = setup_path();
    // The computed hash as hex is used only in the log and in messages. The comparison below is on
    // raw bytes, so the server may write its digits in either case.
    const QString got = QString::fromLatin1(sha256.toHex());
    const ini_file server = ini_file::load(path(update::server_config));
    const std::optional<QString> named =
        server.value(section_url, QString::fromLatin1(update::sha256_key));
    // A missing key and a malformed value both leave expected empty, and both take the first
    // reason.
    const std::optional<QByteArray> expected = named ? update::parse_sha256(*named) : std::nullopt;
    QString reason;
    if (!expected) {
        reason =
            QStringLiteral("SHA-256 %1: %2 gives no [URL] %3 of 64 hexadecimal digits")
                .arg(got, QLatin1String(update::server_config), QLatin1String(update::sha256_key));
    } else if (*expected != sha256) {
        reason = QStringLiteral("SHA-256 %1 differs from %2 given by %3")
                     .arg(got, QString::fromLatin1(expected->toHex()),
                          QLatin1String(update::server_config));
    }
    if (!reason.isEmpty()) {
        // The permissions are set to owner read and write only, so the unverified file is left
        // without execute permission.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        log(reason + QStringLiteral("; not started, kept as ") + file);
        end(outcome::not_verified, texts_.text(u"U_Updateend") + u'\n' + reason + u'\n' + file);
        return;
    }
    log(QStringLiteral("SHA-256 %1 verified").arg(got));
    // Execute permission is granted only after the hash has matched.
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!ask_.ask_yes_no(texts_.text(u"Update_Down_OK"))) {
        log(QStringLiteral("放弃安装"));
        end(outcome::install_declined);
        return;
    }
    // The program is started detached, with the update folder as its working directory.
    if (!QProcess::startDetached(file, {QStringLiteral("/upgrade")}, folder_)) {
        const QString why = QStringLiteral("the setup program could not be started: ") + file;
        log(why);
        end(outcome::start_failed, texts_.text(u"U_Updateend") + u'\n' + why);
        return;
    }
    log(QStringLiteral("setup started: ") + file + QStringLiteral(" /upgrade"));
    end(outcome::started);
}

void update_check::end(outcome how, const QString& message) {
    // The message goes to the prompter before busy_changed(false) and finished are emitted.
    if (!message.isEmpty()) ask_.inform(message);
    busy_ = false;
    emit busy_changed(false);
    emit finished(how);
}

}  // namespace halvesta::manager
