// The program's update against web servers on loopback started here: python3's http.server for
// the files, and a small server of our own for the answers it cannot give (a body shorter than
// its Content-Length, a redirect to a file: address). Every case ends in its message and its log
// lines; the setup program (a shell script that records its arguments) runs only after its
// SHA-256 matched and the user said Yes.
#include "fakes.h"
#include "web_server.h"

#include "manager/core/update_check.h"
#include "manager/core/update_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace halvesta::manager;
using namespace halvesta::manager::testing;

namespace {

// An upper bound for waiting on an update to finish or on the setup's marker file, not a measure
// of time.
constexpr int wait_ms = 20000;

// Fails the running test if the file cannot be opened or not every byte is written.
void write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Returns an empty array when the file cannot be opened, so an absent file compares equal to empty
// content.
QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Answers http.server cannot give: a truncated body, redirects (to another scheme, to the file
// server) and a body that stops coming.
const QByteArray odd_server = R"(import http.server, time
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == '/short':
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            self.wfile.write(b'#!/bin/sh\n')
            self.close_connection = True
        elif self.path == '/redirect':
            self.send_response(302)
            self.send_header('Location', 'file:///etc/passwd')
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif self.path.startswith('/hop?to='):
            self.send_response(302)
            self.send_header('Location', 'http://127.0.0.1:' + self.path[8:] + '/setup.sh')
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif self.path == '/stall':
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            self.wfile.write(b'#!/bin/sh\n')
            self.wfile.flush()
            time.sleep(60)
        else:
            self.send_error(404)
    def log_message(self, *args):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print('port', s.server_address[1], flush=True)
s.serve_forever()
)";

// Where the client's VersionFile address points: the file server, a 404 path on it, a port nothing
// listens on, or a file: URL. no_client_config writes no ClientConfig.txt at all.
enum class version_at { served, missing_on_server, server_down, file_scheme, no_client_config };
// Where UpdateFile points. truncated, redirect_to_file, redirect_to_http and stalled use the odd
// server's /short, /redirect, /hop?to= and /stall paths. over_bound serves the normal file under a
// 16-byte limit.
enum class setup_at {
    served,
    missing_on_server,
    truncated,
    redirect_to_file,
    redirect_to_http,
    stalled,
    over_bound,
};
// right writes the real SHA-256 of the served setup, wrong writes 64 zeros, and absent leaves out
// the UpdateSha256 line.
enum class hash_is { right, wrong, absent };
// What the setup path must hold at the end: the previous program written before the run, or the
// downloaded script.
enum class setup_after { previous, downloaded };

// One row of the table. answers are the yes/no replies queued for the prompter in order. outcome
// is the value the finished signal must carry.
struct update_case {
    const char* name;
    const char* client_version;
    const char* server_version;
    version_at version = version_at::served;
    setup_at setup = setup_at::served;
    hash_is hash = hash_is::right;
    QList<bool> answers;
    update_check::outcome outcome;
    QStringList asked;  // keys of the questions, in order
    QString told;       // the key the message starts with, or empty for none
    QStringList log;    // log messages that must be there, in this order
    setup_after file = setup_after::previous;
};

using o = update_check::outcome;
// The message key every failure to reach the server or to download must start with.
const QString conn_error = QStringLiteral("U_ConnServer_Error");

// clang-format off
const update_case cases[] = {
    {"same version", "1.0.1", "1.0.1", version_at::served, setup_at::served, hash_is::right, {},
     o::up_to_date, {}, QStringLiteral("U_NewVersion"),
     {"Server Ver = 1.0.1  Client Ver = 1.0.1", "未检测到新版本"}},
    {"ordinal: 1.10 is older than 1.9", "1.9", "1.10", version_at::served, setup_at::served,
     hash_is::right, {}, o::up_to_date, {}, QStringLiteral("U_NewVersion"),
     {"Server Ver = 1.10  Client Ver = 1.9", "未检测到新版本"}},
    {"no client configuration", "1.0.0", "1.0.1", version_at::no_client_config, setup_at::served,
     hash_is::right, {}, o::no_client_config, {}, conn_error, {"客户端配置文件不存在"}},
    {"server down", "1.0.0", "1.0.1", version_at::server_down, setup_at::served, hash_is::right,
     {}, o::server_unreachable, {}, conn_error, {"服务端版本更新失败"}},
    {"version file 404", "1.0.0", "1.0.1", version_at::missing_on_server, setup_at::served,
     hash_is::right, {}, o::server_unreachable, {}, conn_error,
     {"服务端版本更新失败", "VersionFile: HTTP status 404"}},
    {"version file not http", "1.0.0", "1.0.1", version_at::file_scheme, setup_at::served,
     hash_is::right, {}, o::server_unreachable, {}, conn_error, {"服务端版本更新失败"}},
    {"update declined", "1.0.0", "1.0.1", version_at::served, setup_at::served, hash_is::right,
     {false}, o::declined, {"Update_Info"}, {},
     {"Server Ver = 1.0.1  Client Ver = 1.0.0", "服务器版本高于客户端版本", "放弃更新"}},
    {"setup 404", "1.0.0", "1.0.1", version_at::served, setup_at::missing_on_server,
     hash_is::right, {true}, o::download_failed, {"Update_Info"}, conn_error,
     {"开始更新...", "失败更新，返回值 = 3", "UpdateFile: HTTP status 404"}},
    {"setup truncated", "1.0.0", "1.0.1", version_at::served, setup_at::truncated,
     hash_is::right, {true}, o::download_failed, {"Update_Info"}, conn_error,
     {"开始更新...", "失败更新，返回值 = 4"}},
    {"setup redirected to a file", "1.0.0", "1.0.1", version_at::served,
     setup_at::redirect_to_file, hash_is::right, {true}, o::download_failed, {"Update_Info"},
     conn_error, {"开始更新...", "失败更新，返回值 = 1"}},
    {"setup redirected to http", "1.0.0", "1.0.1", version_at::served,
     setup_at::redirect_to_http, hash_is::right, {true, false}, o::install_declined,
     {"Update_Info", "Update_Down_OK"}, {}, {"开始更新...", "放弃安装"}, setup_after::downloaded},
    {"setup stalls", "1.0.0", "1.0.1", version_at::served, setup_at::stalled, hash_is::right,
     {true}, o::download_failed, {"Update_Info"}, conn_error,
     {"开始更新...", "失败更新，返回值 = 6", "UpdateFile: timed out"}},
    {"setup over the size bound", "1.0.0", "1.0.1", version_at::served, setup_at::over_bound,
     hash_is::right, {true}, o::download_failed, {"Update_Info"}, conn_error,
     {"开始更新...", "失败更新，返回值 = 5"}},
    {"wrong hash", "1.0.0", "1.0.1", version_at::served, setup_at::served, hash_is::wrong,
     {true}, o::not_verified, {"Update_Info"}, QStringLiteral("U_Updateend"),
     {"开始更新..."}, setup_after::downloaded},
    {"no hash", "1.0.0", "1.0.1", version_at::served, setup_at::served, hash_is::absent, {true},
     o::not_verified, {"Update_Info"}, QStringLiteral("U_Updateend"), {"开始更新..."},
     setup_after::downloaded},
    {"install declined", "1.0.0", "1.0.1", version_at::served, setup_at::served, hash_is::right,
     {true, false}, o::install_declined, {"Update_Info", "Update_Down_OK"}, {},
     {"开始更新...", "放弃安装"}, setup_after::downloaded},
};
// clang-format on

// A user folder, a web folder served by http.server, the update model over a recording prompter.
struct update_rig {
    QTemporaryDir home;
    QTemporaryDir web;
    // Members initialise in declaration order, so folder and marker must follow home, setup must
    // follow marker, and check must follow folder, texts and ask.
    QString folder = update::folder_in(home.path());
    QString marker = home.filePath(QStringLiteral("setup-ran"));
    // The script writes its arguments one per line into the marker file. A marker holding
    // "/upgrade\n" therefore means it ran with that single argument.
    QByteArray setup = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.toUtf8() + "'\n";
    std::unique_ptr<web_server> files;
    std::unique_ptr<web_server> odd;
    recording_prompter ask;
    map_text_source texts;
    update_check check{folder, texts, ask};

    // setup.sh is written with the same bytes as setup, so setup_sha() is the hash of what the
    // server hands out.
    update_rig() {
        files = std::make_unique<web_server>(web_server::serving(web.path()));
        write_file(web.filePath(QStringLiteral("setup.sh")), setup);
    }
    // The odd server's script goes into the user folder and runs under Python with -u for
    // unbuffered output. Its first printed line carries the port it bound.
    void start_odd_server() {
        const QString script = home.filePath(QStringLiteral("odd_server.py"));
        write_file(script, odd_server);
        odd = std::make_unique<web_server>(QStringList{QStringLiteral("-u"), script});
    }
    // CRLF line endings, with the version under [Mgr] and the version-file address under [URL].
    void client_config(const QString& version, const QString& version_file) {
        QDir().mkpath(folder);
        write_file(
            QDir(folder).filePath(QStringLiteral("ClientConfig.txt")),
            ("[Mgr]\r\nVersion=" + version + "\r\n[URL]\r\nVersionFile=" + version_file + "\r\n")
                .toUtf8());
    }
    // LF line endings. A null sha leaves out the UpdateSha256 line, but an empty non-null string
    // would still write the key.
    void server_config(const QString& version, const QString& update_file, const QString& sha) {
        QByteArray text =
            ("[Mgr]\nVersion=" + version + "\n[URL]\nUpdateFile=" + update_file + "\n").toUtf8();
        if (!sha.isNull()) text += "UpdateSha256=" + sha.toLatin1() + "\n";
        write_file(web.filePath(QStringLiteral("server.txt")), text);
    }
    // toHex gives lower case, which is what the log line checked in the first test expects, even
    // when the configuration holds upper case.
    QString setup_sha() const {
        return QString::fromLatin1(
            QCryptographicHash::hash(setup, QCryptographicHash::Sha256).toHex());
    }
    // Runs one update to its end (bounded wait).
    std::optional<update_check::outcome> run() {
        // The spy exists before start(), so a finished signal emitted inside start() is still
        // caught.
        QSignalSpy finished(&check, &update_check::finished);
        check.start();
        // start() returned neither busy nor finished: give up at once instead of waiting the full
        // bound.
        if (!check.busy() && finished.isEmpty()) return std::nullopt;
        // Wait only if the run has not already finished.
        if (finished.isEmpty() && !finished.wait(wait_ms)) return std::nullopt;
        // First argument of the first emission.
        return finished.front().front().value<update_check::outcome>();
    }
    // The messages of the log, without their time.
    QStringList log() const {
        QStringList messages;
        const QString text =
            QString::fromUtf8(read_file(QDir(folder).filePath(QStringLiteral("Logs.txt"))));
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // Splits each line at the full-width colon '：' between time and message. A line
            // without one, or starting with it, gets a "(no time) " prefix, so it can never match
            // an expected message start.
            const qsizetype cut = line.indexOf(QChar(u'：'));
            messages << (cut > 0 ? line.mid(cut + 1) : QStringLiteral("(no time) ") + line);
        }
        return messages;
    }
    QString setup_path() const { return check.setup_path(); }
};

bool contains_in_order(const QStringList& all, const QStringList& wanted) {
    qsizetype at = 0;
    for (const QString& w : wanted) {
        while (at < all.size() && !all[at].startsWith(w)) ++at;
        if (at == all.size()) return false;
        // Stepping past the match stops one line from satisfying two wanted entries.
        ++at;
    }
    return true;
}

}  // namespace

class test_update : public QObject {
    Q_OBJECT

private slots:
    void newer_version_is_downloaded_checked_and_started();
    void ends_in_its_message_data();
    void ends_in_its_message();
    void cancel_keeps_the_previous_file();
    void setup_that_cannot_start_is_told();
    void files_and_rules();
};

void test_update::newer_version_is_downloaded_checked_and_started() {
    update_rig r;
    // Port 0 means the file server did not come up.
    QVERIFY(r.files->port() != 0);
    r.client_config(QStringLiteral("1.0.0"), r.files->url(QStringLiteral("server.txt")));
    // The hash is given in upper case, yet the update still starts, so the comparison ignores
    // case.
    r.server_config(QStringLiteral("1.0.1"), r.files->url(QStringLiteral("setup.sh")),
                    r.setup_sha().toUpper());
    QSignalSpy progress(&r.check, &update_check::progress);
    QSignalSpy busy(&r.check, &update_check::busy_changed);

    QSignalSpy finished(&r.check, &update_check::finished);
    r.check.start();
    // start() returns with the download still running.
    QVERIFY(r.check.busy());  // start() returns while the download goes on
    r.check.start();          // a second press while busy does nothing
    QVERIFY(finished.wait(wait_ms));
    // Exactly one finished signal shows the second start() did not begin another run.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.front().front().value<update_check::outcome>(), o::started);

    // No answers are queued, yet both questions lead on to the start, so an unqueued answer lets
    // the update continue.
    QCOMPARE(r.ask.log, (QStringList{QStringLiteral("ask:Update_Info"),
                                     QStringLiteral("ask:Update_Down_OK")}));
    // busy_changed fires exactly twice: true at the start and false at the end.
    QCOMPARE(busy.size(), 2);
    QCOMPARE(busy[0][0].toBool(), true);
    QCOMPARE(busy[1][0].toBool(), false);
    QVERIFY(!progress.isEmpty());
    const qint64 size = r.setup.size();
    // The last progress report has bytes received and total both equal to the script's size.
    QCOMPARE(progress.back()[0].toLongLong(), size);
    QCOMPARE(progress.back()[1].toLongLong(), size);

    QCOMPARE(read_file(r.setup_path()), r.setup);
    // The verified download is made executable for its owner.
    QVERIFY(QFileInfo(r.setup_path()).permissions().testFlag(QFile::ExeOwner));
    // The setup runs on its own, so the test polls until the marker shows it ran with "/upgrade".
    QTRY_VERIFY_WITH_TIMEOUT(read_file(r.marker) == "/upgrade\n", wait_ms);

    const QStringList log = r.log();
    QVERIFY2(contains_in_order(
                 log, {QStringLiteral("Server Ver = 1.0.1  Client Ver = 1.0.0"),
                       QStringLiteral("服务器版本高于客户端版本"), QStringLiteral("开始更新..."),
                       QStringLiteral("SHA-256 ") + r.setup_sha() + " verified",
                       QStringLiteral("setup started: ")}),
             qPrintable(log.join(QLatin1Char('\n'))));
    // Every line is "<date> <time>：<message>".
    const QString text = QString::fromUtf8(read_file(QDir(r.folder).filePath("Logs.txt")));
    // A date that starts with a non-space and has no '：', a space, a time of H:MM:SS with any
    // non-digit separators, then the full-width colon and a message.
    const QRegularExpression line(QStringLiteral("^\\S[^：]* \\d{1,2}\\D\\d{2}\\D\\d{2}：\\S"));
    for (const QString& l : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QVERIFY2(line.match(l).hasMatch(), qPrintable(l));
    }
    // If the user folder keeps a ServerConfig.txt, it must hold the server's version.
    QVERIFY(!QFile::exists(QDir(r.folder).filePath("ServerConfig.txt")) ||
            read_file(QDir(r.folder).filePath("ServerConfig.txt")).contains("Version=1.0.1"));
}

void test_update::ends_in_its_message_data() {
    QTest::addColumn<int>("row");
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        // Each row carries only an index into cases and is named after its case.
        QTest::newRow(cases[i].name) << i;
    }
}

void test_update::ends_in_its_message() {
    QFETCH(int, row);
    const update_case& c = cases[row];
    update_rig r;
    QVERIFY(r.files->port() != 0);
    // The odd server is started only for cases whose setup address uses it.
    if (c.setup == setup_at::truncated || c.setup == setup_at::redirect_to_file ||
        c.setup == setup_at::redirect_to_http || c.setup == setup_at::stalled) {
        r.start_odd_server();
        QVERIFY(r.odd->port() != 0);
    }
    QString version_file = r.files->url(QStringLiteral("server.txt"));
    if (c.version == version_at::missing_on_server) {
        version_file = r.files->url(QStringLiteral("nothing.txt"));
    } else if (c.version == version_at::server_down) {
        version_file = QStringLiteral("http://127.0.0.1:%1/server.txt").arg(closed_port());
    } else if (c.version == version_at::file_scheme) {
        // A file: URL to a server.txt that does exist. The case still expects server_unreachable,
        // so only the address's scheme rejects it.
        version_file = QUrl::fromLocalFile(r.web.filePath("server.txt")).toString();
    }
    if (c.version != version_at::no_client_config) {
        r.client_config(QLatin1String(c.client_version), version_file);
    }
    QString setup_file = r.files->url(QStringLiteral("setup.sh"));
    if (c.setup == setup_at::missing_on_server) setup_file = r.files->url("missing.sh");
    if (c.setup == setup_at::truncated) setup_file = r.odd->url(QStringLiteral("short"));
    if (c.setup == setup_at::redirect_to_file) setup_file = r.odd->url(QStringLiteral("redirect"));
    if (c.setup == setup_at::redirect_to_http) {
        // /hop?to=<port> redirects with 302 to setup.sh on the file server. That case downloads
        // the file, so an http-to-http redirect is followed.
        setup_file = r.odd->url(QStringLiteral("hop?to=%1").arg(r.files->port()));
    }
    if (c.setup == setup_at::stalled) setup_file = r.odd->url(QStringLiteral("stall"));
    // By these cases, the first limit bounds the size: 16 bytes is below the script's length,
    // which gives return code 5. The second limit bounds how long the stalled body is waited for
    // before "timed out". 512 << 20 is 536870912.
    if (c.setup == setup_at::stalled) r.check.set_limits({qint64{512} << 20, 300});
    if (c.setup == setup_at::over_bound) r.check.set_limits({16, 30000});
    // wrong is 64 zeros, which is valid hex but not the file's hash. absent is a null QString, so
    // server_config leaves out the line.
    const QString sha = c.hash == hash_is::right   ? r.setup_sha()
                        : c.hash == hash_is::wrong ? QString(64, QLatin1Char('0'))
                                                   : QString();
    r.server_config(QLatin1String(c.server_version), setup_file, sha);
    // A setup program from before: a failed download must leave it as it was.
    QDir().mkpath(r.folder);
    // Cases marked setup_after::previous require these bytes unchanged, so a failed download must
    // not overwrite the existing setup program.
    const QByteArray previous = "#!/bin/sh\n# the previous setup\n";
    write_file(r.setup_path(), previous);
    // Queued in order. The asked list checked below shows how many were actually used.
    for (bool a : c.answers) r.ask.yes_no_answers.push_back(a);

    const std::optional<update_check::outcome> how = r.run();
    QVERIFY(how.has_value());
    QCOMPARE(*how, c.outcome);
    QVERIFY(!r.check.busy());

    QStringList asked;
    for (const QString& l : r.ask.log) {
        // The prompter's log marks questions with "ask:" and messages with "inform:". Only the
        // question keys are compared.
        if (l.startsWith(QLatin1String("ask:"))) asked << l.mid(4);
    }
    QCOMPARE(asked, c.asked);
    const QStringList told = r.ask.informs();
    // An empty told means no message at all. Otherwise there is exactly one message, and it starts
    // with the expected key.
    if (c.told.isEmpty()) {
        QVERIFY2(told.isEmpty(), qPrintable(told.join(QLatin1Char('|'))));
    } else {
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.front().startsWith(c.told), qPrintable(told.front()));
    }
    const QStringList log = r.log();
    QVERIFY2(contains_in_order(log, c.log), qPrintable(log.join(QLatin1Char('\n'))));

    QCOMPARE(read_file(r.setup_path()), c.file == setup_after::previous ? previous : r.setup);
    // With the wrong-hash case, the log must carry the downloaded file's own hash, not the 64
    // zeros from the configuration.
    if (c.outcome == o::not_verified) {
        // Kept, not executable, the user told why and where it is; the log says why.
        QVERIFY(!QFileInfo(r.setup_path()).permissions().testFlag(QFile::ExeOwner));
        QVERIFY(told.front().contains(r.setup_path()));
        QVERIFY(told.front().contains(QLatin1String("SHA-256")));
        QVERIFY(contains_in_order(log, {QStringLiteral("SHA-256 ") + r.setup_sha()}));
    }
    // No temporary download is left behind.
    const QStringList left = QDir(r.folder).entryList({QStringLiteral("*.part")}, QDir::Files);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    // No case in the table ever runs the setup, not even the declined install or the unverified
    // download.
    QVERIFY(!QFile::exists(r.marker));
}

// The window closing during the download: the update ends, quietly, and the file is untouched.
void test_update::cancel_keeps_the_previous_file() {
    update_rig r;
    r.start_odd_server();
    QVERIFY(r.files->port() != 0 && r.odd->port() != 0);
    r.client_config(QStringLiteral("1.0.0"), r.files->url(QStringLiteral("server.txt")));
    // /stall sends 10 of 1000 bytes and then sleeps for 60 seconds, which keeps the download open.
    r.server_config(QStringLiteral("1.0.1"), r.odd->url(QStringLiteral("stall")), r.setup_sha());
    QDir().mkpath(r.folder);
    write_file(r.setup_path(), "previous");
    QSignalSpy finished(&r.check, &update_check::finished);
    // Both ends live in this thread, so cancel() runs inside the first progress emission.
    connect(&r.check, &update_check::progress, &r.check, &update_check::cancel);
    r.check.start();
    QVERIFY(finished.wait(wait_ms));
    // Cancelling ends in o::cancelled with no message to the user.
    QCOMPARE(finished.front().front().value<update_check::outcome>(), o::cancelled);
    QVERIFY(r.ask.informs().isEmpty());
    QCOMPARE(read_file(r.setup_path()), QByteArray("previous"));
    QVERIFY(QDir(r.folder).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
}

// A verified file that the system cannot run (its interpreter is missing): told, not hidden.
void test_update::setup_that_cannot_start_is_told() {
    update_rig r;
    QVERIFY(r.files->port() != 0);
    // r.setup is replaced before it is served, so setup_sha() matches and verification passes.
    // Only starting the program fails.
    r.setup = "#!/nonexistent/interpreter\n";
    write_file(r.web.filePath(QStringLiteral("setup.sh")), r.setup);
    r.client_config(QStringLiteral("1.0.0"), r.files->url(QStringLiteral("server.txt")));
    r.server_config(QStringLiteral("1.0.1"), r.files->url(QStringLiteral("setup.sh")),
                    r.setup_sha());
    QCOMPARE(r.run(), std::optional(o::start_failed));
    // Both questions are answered yes, then one message follows.
    QCOMPARE(r.ask.log.size(), 3);  // both questions, then the message
    QVERIFY(r.ask.log.back().startsWith(QLatin1String("inform:U_Updateend")));
    QVERIFY(contains_in_order(r.log(), {QStringLiteral("the setup program could not be started")}));
}

void test_update::files_and_rules() {
    // Ordinal comparison of the strings. For "1.10" against "1.9", '1' < '9' at index 2, so it is
    // not newer. For "2.0" against "10.0", '2' > '1', so it is newer. An empty server version is
    // never newer.
    QVERIFY(update::server_is_newer(u"1.0.1", u"1.0.0"));
    QVERIFY(!update::server_is_newer(u"1.0.0", u"1.0.0"));
    QVERIFY(!update::server_is_newer(u"1.10", u"1.9"));  // ordinal, kept
    QVERIFY(update::server_is_newer(u"2.0", u"10.0"));
    QVERIFY(!update::server_is_newer(u"", u"1.0"));
    // 62 'a' plus "F0" makes 64 hex digits in mixed case. Space and tab around them are trimmed,
    // and the result is 32 bytes. 63 digits, a non-hex 'g', 65 digits and an empty string are all
    // rejected.
    const QString sha = QString(62, QLatin1Char('a')) + QStringLiteral("F0");
    QCOMPARE(update::parse_sha256(QStringLiteral(" ") + sha + QStringLiteral("\t"))->size(), 32);
    QVERIFY(!update::parse_sha256(sha.left(63)));
    QVERIFY(!update::parse_sha256(sha.left(63) + QStringLiteral("g")));
    QVERIFY(!update::parse_sha256(sha + QStringLiteral("0")));
    QVERIFY(!update::parse_sha256(u""));
    // Only http and https addresses with a host count, and the scheme is matched
    // case-insensitively. file, ftp, a missing host, an empty address, a relative path and data:
    // are refused.
    QVERIFY(update::is_download_address(QUrl(QStringLiteral("https://example.org/a"))));
    QVERIFY(update::is_download_address(QUrl(QStringLiteral("HTTP://127.0.0.1:8/a"))));
    for (const char* bad : {"file:///etc/passwd", "ftp://example.org/a", "http:///a", "", "a/b",
                            "data:text/plain,x"}) {
        QVERIFY2(!update::is_download_address(QUrl(QLatin1String(bad))), bad);
    }
}

QTEST_GUILESS_MAIN(test_update)
#include "test_update.moc"
