/*
 * Keeps one manager running per user folder. claim tries the lock file without waiting, and when
 * it gets the lock it listens on the socket named by socket_name. A later process that finds the
 * lock held sends "RESTORE" through send and reports false. Each incoming connection is buffered
 * until the peer disconnects, and dispatch then turns an exact message into one of three signals.
 */
#include "manager/ui/single_instance.h"

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

namespace halvesta::manager {

namespace {

constexpr const char* class_name = "TQuorvexHalvestaE_Mgr";
constexpr qsizetype longest_message = 64;
constexpr qsizetype longest_socket_path = 100;  // sun_path holds 108 bytes
constexpr int connect_wait_ms = 500;
// A second start may come while the first has its lock but does not listen yet.
constexpr int send_attempts = 20;

}  // namespace

single_instance::single_instance(const QString& user_folder)
    : folder_(user_folder), lock_(QDir(user_folder).filePath(QStringLiteral("manager.lock"))) {
    lock_.setStaleLockTime(0);  // stale only when its process is gone
}

single_instance::~single_instance() {
    server_.close();
}

QString single_instance::socket_name(const QString& user_folder) {
    const QString path = QDir(user_folder).filePath(QString::fromLatin1(class_name) + ".socket");
    // The class name plus ".socket" and a slash add 29 bytes, so a folder longer than 71 bytes
    // gets a bare name made of the class name and the first 24 hex digits of the folder's SHA-256
    // instead.
    if (path.toLocal8Bit().size() <= longest_socket_path) return path;
    const QByteArray hash =
        QCryptographicHash::hash(user_folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(class_name) + u'-' + QString::fromLatin1(hash.left(24));
}

bool single_instance::claim() {
    if (!lock_.tryLock(0)) {
        if (lock_.error() != QLockFile::LockFailedError) return true;
        // Twenty tries 100 ms apart, each waiting up to 500 ms to connect, give a first instance
        // up to about 12 s to start listening; the result is false either way.
        for (int i = 0; i < send_attempts; ++i) {
            if (send(folder_, "RESTORE")) return false;
            QThread::msleep(100);
        }
        return false;
    }
    const QString name = socket_name(folder_);
    // An old socket file would make listen fail; it is removed only after the lock is held, so no
    // running instance can be using that name.
    QLocalServer::removeServer(name);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &single_instance::accept_connection);
    server_.listen(name);
    return true;
}

void single_instance::accept_connection() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        auto received = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, socket, [socket, received] {
            received->append(socket->readAll());
            if (received->size() > longest_message) socket->abort();
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket, received] {
            received->append(socket->readAll());
            // The message is read only on disconnect, so a sender must close its connection before
            // anything is dispatched, as send does.
            const QByteArray message = *received;
            socket->deleteLater();
            if (message.size() <= longest_message) dispatch(message);
        });
    }
}

void single_instance::dispatch(const QByteArray& message) {
    if (message == "RESTORE")
        emit restore_requested();
    else if (message == "CLOSE")
        emit close_requested();
    else if (message == "LoadCert")
        emit load_cert_requested();
}

bool single_instance::send(const QString& user_folder, const QByteArray& message) {
    QLocalSocket socket;
    socket.connectToServer(socket_name(user_folder));
    if (!socket.waitForConnected(connect_wait_ms)) return false;
    socket.write(message);
    socket.waitForBytesWritten(connect_wait_ms);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(connect_wait_ms);
    return true;
}

}  // namespace halvesta::manager
