/*
 * Small helpers for the update: the folder's path, the version comparison, the SHA-256 text
 * parser, the address check and the timestamped log.
 */
#include "manager/core/update_files.h"

#include <QDir>
#include <QFile>
#include <QLocale>

namespace halvesta::manager::update {

QString folder_in(const QString& user_folder) {
    return QDir(user_folder).filePath(QLatin1String(subfolder));
}

bool server_is_newer(QStringView server, QStringView client) {
    return server.compare(client, Qt::CaseSensitive) > 0;
}

std::optional<QByteArray> parse_sha256(QStringView text) {
    const QStringView hex = text.trimmed();
    // Trimming first lets blanks around the digits pass; any length other than 64 fails.
    if (hex.size() != 64) return std::nullopt;
    // Each character is checked here because QByteArray::fromHex skips characters that are not hex
    // digits instead of failing.
    for (const QChar c : hex) {
        const char16_t u = c.unicode();
        const bool digit =
            (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (!digit) return std::nullopt;
    }
    return QByteArray::fromHex(hex.toLatin1());
}

bool is_download_address(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // Both the scheme and a non-empty host are required, so a valid URL without a host is refused.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

QString log_time(const QDateTime& when) {
    const QLocale locale;
    QString time_format = locale.timeFormat(QLocale::LongFormat);
    // Removing 't' drops the time zone from a format such as "HH:mm:ss t", and trimmed() below
    // removes the space it leaves.
    time_format.remove(QLatin1Char('t'));
    return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(when.time(), time_format.trimmed());
}

void append_log(const QString& folder, const QString& message) {
    QDir().mkpath(folder);
    QFile f(QDir(folder).filePath(QLatin1String(log_file)));
    // A log that cannot be opened is skipped without an error, so logging never stops the update.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    const QString line =
        log_time(QDateTime::currentDateTime()) + QChar(u'：') + message + QChar(u'\n');
    f.write(line.toUtf8());
}

}  // namespace halvesta::manager::update
