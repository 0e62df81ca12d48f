/*
 * Gathers the Linux facts the system page shows and turns them into rows and a saved text.
 * probe_system runs its checks in order: the system version, a connection test on pcscd's socket,
 * the module lookup through library_folders and find_library, its p11-kit registration, and then
 * the minidriver. system_rows turns the facts into rows in which the flag 2 marks something
 * missing or stopped, and save_system_info writes those rows through system_info_text.
 */
#include "manager/ui/system_info.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSaveFile>
#include <QSysInfo>
#include <QTextStream>

#include "manager/lang/text_source.h"

namespace halvesta::manager {

namespace {

QString key_text(const text_source& texts, const char* key) {
    return texts.text(QString::fromLatin1(key));
}

QString library_value(const library_file& file, const text_source& texts) {
    if (file.path.isEmpty())
        return file.name + QStringLiteral(": ") + key_text(texts, "S_CSP_NullInstall").trimmed();
    // For example, path /usr/lib/libx.so with version 2.1 gives "/usr/lib/libx.so  V2.1", with two
    // spaces before the V.
    return file.path + QStringLiteral("  V") + file.version;
}

}  // namespace

QStringList library_folders() {
    QStringList folders;
    for (const QString& dir :
         qEnvironmentVariable("LD_LIBRARY_PATH").split(u':', Qt::SkipEmptyParts))
        folders << dir;
    // LD_LIBRARY_PATH folders come first, in their own order, then the prefix's library folder and
    // the fixed system folders; removeDuplicates keeps the first copy of each, so this order
    // decides which match wins.
    folders << QDir::cleanPath(QStringLiteral(HALVESTA_MANAGER_PREFIX "/" HALVESTA_MANAGER_LIBDIR))
            << QStringLiteral("/usr/local/" HALVESTA_MANAGER_LIBDIR)
            << QStringLiteral("/usr/" HALVESTA_MANAGER_LIBDIR) << QStringLiteral("/usr/lib")
            << QStringLiteral("/" HALVESTA_MANAGER_LIBDIR) << QStringLiteral("/lib");
    folders.removeDuplicates();
    return folders;
}

library_file find_library(const QString& name, const QStringList& folders) {
    library_file file{name, {}, {}};
    QStringList candidates;
    if (name.contains(u'/')) {
        candidates << name;
    } else {
        for (const QString& folder : folders) candidates << QDir(folder).filePath(name);
    }
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (!info.isFile()) continue;
        file.path = info.absoluteFilePath();
        // The version is read from the file the path resolves to after symlinks, so libx.so
        // pointing at libx.so.1.2.3 gives "1.2.3"; a name without ".so." gets the build's version.
        const QString real = QFileInfo(info.canonicalFilePath()).fileName();
        const qsizetype at = real.indexOf(QStringLiteral(".so."));
        file.version = at >= 0 ? real.mid(at + 4) : QStringLiteral(HALVESTA_MANAGER_VERSION);
        break;
    }
    return file;
}

QString p11kit_registration(const library_file& module, const QStringList& folders) {
    if (module.path.isEmpty()) return {};
    const QString file_name = QFileInfo(module.path).fileName();
    const QString canonical = QFileInfo(module.path).canonicalFilePath();
    for (const QString& folder : folders) {
        const QDir dir(folder);
        for (const QString& entry : dir.entryList({QStringLiteral("*.module")}, QDir::Files)) {
            QFile f(dir.filePath(entry));
            if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
            while (!f.atEnd()) {
                // Each read is capped near 4096 bytes, so an overlong line is split into pieces,
                // and each piece is checked on its own.
                const QString line = QString::fromUtf8(f.readLine(4096)).trimmed();
                if (!line.startsWith(QStringLiteral("module:"))) continue;
                const QString named = line.mid(7).trimmed();
                // A value containing a slash must resolve to the same file as the found module,
                // while a bare name only has to equal its file name; for example, "module:
                // libx.so" matches /usr/lib/libx.so.
                const bool same = named.contains(u'/')
                                      ? QFileInfo(named).canonicalFilePath() == canonical
                                      : named == file_name;
                if (same) return dir.filePath(entry);
            }
        }
    }
    return {};
}

bool pcscd_answers() {
    QString path = qEnvironmentVariable("PCSCLITE_CSOCK_NAME");
    if (path.isEmpty()) path = QStringLiteral("/run/pcscd/pcscd.comm");
    QLocalSocket socket;
    socket.connectToServer(path);
    // Only reachability is tested, with a wait of at most 200 ms; nothing is sent, and the
    // connection is dropped at once.
    const bool up = socket.waitForConnected(200);
    socket.abort();
    return up;
}

system_facts probe_system(const QString& module_name, const QString& minidriver_name) {
    system_facts facts;
    facts.system_version = QSysInfo::prettyProductName() + QStringLiteral(" (") +
                           QSysInfo::kernelType() + u' ' + QSysInfo::kernelVersion() +
                           QStringLiteral(", ") + QSysInfo::currentCpuArchitecture() + u')';
    facts.pcscd_running = pcscd_answers();
    const QStringList folders = library_folders();
    facts.module = find_library(module_name, folders);
    facts.p11kit_file =
        p11kit_registration(facts.module, {QStringLiteral(HALVESTA_MANAGER_P11KIT_DIR),
                                           QStringLiteral("/usr/share/p11-kit/modules"),
                                           QStringLiteral("/etc/pkcs11/modules")});
    // The minidriver is installed beside the module: look there first.
    QStringList minidriver_folders = folders;
    // When no module was found, the minidriver is looked up in the common folders only.
    if (!facts.module.path.isEmpty())
        minidriver_folders.prepend(QFileInfo(facts.module.path).absolutePath());
    facts.minidriver = find_library(minidriver_name, minidriver_folders);
    return facts;
}

QList<list_row> system_rows(const system_facts& f, const text_source& texts) {
    // The flag 2 marks a row as a problem and 0 as normal; the system version row passes no flag.
    auto bad_if = [](bool bad) { return bad ? 2 : 0; };
    return {
        {key_text(texts, "S_System_Ver"), f.system_version},
        {key_text(texts, "MS_SmartCard_Svr"),
         key_text(texts, f.pcscd_running ? "MS_Srv_Run" : "MS_Srv_Stop"), bad_if(!f.pcscd_running)},
        {key_text(texts, "S_PKCS11_Ver"), library_value(f.module, texts),
         bad_if(f.module.path.isEmpty())},
        {key_text(texts, "S_CSP_State"),
         f.p11kit_file.isEmpty() ? key_text(texts, "S_CSP_NullInstall")
                                 : key_text(texts, "S_CSP_Install").trimmed() +
                                       QStringLiteral(" (") + f.p11kit_file + u')',
         bad_if(f.p11kit_file.isEmpty())},
        {key_text(texts, "S_CCIDVer"), library_value(f.minidriver, texts),
         bad_if(f.minidriver.path.isEmpty())},
    };
}

list_row device_state_row(bool connected, const text_source& texts) {
    return {key_text(texts, "U_USBState"),
            key_text(texts, connected ? "S_Connect" : "S_DisConnect"), connected ? 0 : 2};
}

QString system_info_text(const QList<list_row>& rows, const QDateTime& when) {
    // For example, the row "Version" with value "5" becomes 13 spaces, then "Version : 5"; names
    // longer than 20 characters are not cut.
    QString text = when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral("\n\n");
    for (const list_row& row : rows)
        text += row.name.trimmed().rightJustified(20) + QStringLiteral(" : ") + row.value + u'\n';
    return text;
}

bool save_system_info(const QString& path, const QList<list_row>& rows, const QDateTime& when) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes = system_info_text(rows, when).toUtf8();
    // QSaveFile writes to a temporary file and replaces `path` only on commit, so a failed or
    // short write leaves any earlier file as it was.
    if (file.write(bytes) != bytes.size()) return false;
    return file.commit();
}

}  // namespace halvesta::manager
