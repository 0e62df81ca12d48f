#pragma once
// One manager per user: the first start takes a lock file in the user folder and listens on a
// local socket there; a later start finds the lock taken, sends "RESTORE" and ends. The same
// socket takes "CLOSE" and "LoadCert" from other programs. A message is the UTF-8 text of one
// connection (64 bytes at most), compared exactly; anything else is ignored.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>

namespace halvesta::manager {

class single_instance : public QObject {
    Q_OBJECT
public:
    explicit single_instance(const QString& user_folder);
    ~single_instance() override;

    // True when this process is the one instance (it listens now); false when another runs,
    // which has been sent "RESTORE". A lock that cannot be taken for another reason (an
    // unwritable folder) lets the program run without the rule.
    bool claim();

    // Sends `message` to the instance of `user_folder`; false when none answers.
    static bool send(const QString& user_folder, const QByteArray& message);
    // The socket's name (a path in the user folder when it fits).
    static QString socket_name(const QString& user_folder);

signals:
    void restore_requested();
    void close_requested();
    void load_cert_requested();

private:
    void accept_connection();
    void dispatch(const QByteArray& message);

    QString folder_;
    QLockFile lock_;
    QLocalServer server_;
};

}  // namespace halvesta::manager
