#pragma once
// The update folder and its files, the version rule and the update log.
//
//   <user folder>/update/
//     ClientConfig.txt  [Mgr] Version (installed), [URL] VersionFile (the server's version file)
//     ServerConfig.txt  downloaded: [Mgr] Version, [URL] UpdateFile (the setup program) and
//                       [URL] UpdateSha256 (its SHA-256, 64 hexadecimal digits)
//     Logs.txt          appended lines: date and time, "：", the message
//     Pylcor_Setup.exe  the downloaded setup program (a name the server cannot choose)
// Addresses come only from these two files; none is built in.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <optional>

namespace halvesta::manager::update {

inline constexpr const char* subfolder = "update";
inline constexpr const char* client_config = "ClientConfig.txt";
inline constexpr const char* server_config = "ServerConfig.txt";
inline constexpr const char* log_file = "Logs.txt";
inline constexpr const char* setup_file = "Pylcor_Setup.exe";
inline constexpr const char* sha256_key = "UpdateSha256";

// <user folder>/update
QString folder_in(const QString& user_folder);

// The server's version is newer when its text compares greater, code unit by code unit (an
// ordinal comparison: "1.10" is older than "1.9", "2.0" newer than "10.0").
bool server_is_newer(QStringView server, QStringView client);

// The 32 bytes of a SHA-256 written as 64 hexadecimal digits (either case, blanks around it
// allowed); nothing for any other text.
std::optional<QByteArray> parse_sha256(QStringView text);

// Only http and https addresses with a host are downloaded.
bool is_download_address(const QUrl& url);

// "<short date> <long time>" in the locale of the program, without the time zone.
QString log_time(const QDateTime& when);
// Appends "<time>：<message>" and a line break to <folder>/Logs.txt (UTF-8); a log that cannot be
// written is skipped, the update goes on.
void append_log(const QString& folder, const QString& message);

}  // namespace halvesta::manager::update
