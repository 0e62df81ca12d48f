#pragma once
// Web servers on loopback for the update's tests: a python3 program that says its port on
// standard output ("... port N ..."), ended by its PID when the fixture goes; and a port that
// nothing listens on.

#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>

namespace halvesta::manager::testing {

class web_server {
public:
    // python3 with these arguments.
    explicit web_server(const QStringList& arguments) {
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(QStringLiteral("python3"), arguments);
        const QRegularExpression port_line(QStringLiteral("port (\\d+)"));
        QByteArray said;
        for (int i = 0; i < 100 && port_ == 0; ++i) {  // at most 10 s
            process_.waitForReadyRead(100);
            said += process_.readAllStandardOutput();
            const QRegularExpressionMatch m = port_line.match(QString::fromUtf8(said));
            if (m.hasMatch()) port_ = m.captured(1).toInt();
        }
    }
    ~web_server() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    web_server(const web_server&) = delete;
    web_server& operator=(const web_server&) = delete;

    // python3's http.server on 127.0.0.1 over `folder`.
    static QStringList serving(const QString& folder) {
        return {QStringLiteral("-u"),          QStringLiteral("-m"),
                QStringLiteral("http.server"), QStringLiteral("0"),
                QStringLiteral("--bind"),      QStringLiteral("127.0.0.1"),
                QStringLiteral("--directory"), folder};
    }

    int port() const { return port_; }
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(path);
    }

private:
    QProcess process_;
    int port_ = 0;
};

// A loopback port that was free a moment ago: connecting to it is refused.
inline int closed_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    const int port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace halvesta::manager::testing
