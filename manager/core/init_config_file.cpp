/*
 * Reads and writes the format page's defaults in an INI file, looking first in the user folder and
 * then in the program folder. config_of turns a loaded ini_file into an init_config and fills each
 * absent key with its default. write sends the keys one at a time to the user folder's file.
 * remember_format merges a finished format page into what read returns and writes the result back.
 */
#include "manager/core/init_config_file.h"

#include "manager/lang/ini_file.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

namespace halvesta::manager {

namespace {

// Retry count used for either PIN when its key is absent from the section.
constexpr int default_tries = 10;

init_config config_of(const ini_file& file) {
    const QString section = QString::fromLatin1(init_config_file::section);
    init_config c;
    c.label = file.value_or(section, u"LabelName", {});
    c.default_so_pin = file.value_or(section, u"default_sopin", {});
    c.default_user_pin = file.value_or(section, u"default_upin", {});
    c.user_pin_tries = file.integer(section, u"uPinRetryTimes", default_tries);
    c.so_pin_tries = file.integer(section, u"soPinRetryTimes", default_tries);
    c.disable_cd = file.integer(section, u"disableCD", 0);
    return c;
}

}  // namespace

init_config_file::init_config_file(QString program_folder, QString user_folder)
    : program_folder_(std::move(program_folder)), user_folder_(std::move(user_folder)) {}

QString init_config_file::program_path() const {
    return QDir(program_folder_).filePath(QString::fromLatin1(file_name));
}

QString init_config_file::user_path() const {
    return QDir(user_folder_).filePath(QString::fromLatin1(file_name));
}

std::optional<init_config> init_config_file::read() const {
    // The user copy is tried first, so once written it shadows the program folder's copy. A user
    // file that exists but does not load falls through to the program folder's copy instead of
    // ending the search.
    for (const QString& path : {user_path(), program_path()}) {
        if (!QFileInfo(path).isFile()) continue;
        const ini_file file = ini_file::load(path);
        if (file.state() == ini_file::file_state::read) return config_of(file);
    }
    return std::nullopt;
}

bool init_config_file::write(const init_config& c) const {
    const QString path = user_path();
    const QString name = QString::fromLatin1(section);
    const std::pair<const char16_t*, QString> entries[] = {
        {u"LabelName", c.label},
        {u"default_sopin", c.default_so_pin},
        {u"default_upin", c.default_user_pin},
        {u"uPinRetryTimes", QString::number(c.user_pin_tries)},
        {u"soPinRetryTimes", QString::number(c.so_pin_tries)},
        {u"disableCD", QString::number(c.disable_cd)},
    };
    bool ok = true;
    // The `&& ok` comes after the call so every key is still written after one fails; the result
    // is false if any single write failed.
    for (const auto& [key, value] : entries) ok = write_ini_value(path, name, key, value) && ok;
    return ok;
}

bool init_config_file::remember_format(const format_page& page) const {
    // With no readable file this starts from a default-constructed init_config, so the PIN
    // defaults keep whatever that gives rather than anything from disk.
    init_config c = read().value_or(init_config{});
    c.label = page.label.trimmed();
    // A page value outside the allowed range is pulled to the nearest bound before it is stored.
    c.user_pin_tries = std::clamp(page.user_pin_tries, tries_floor, tries_ceiling);
    c.so_pin_tries = std::clamp(page.so_pin_tries, tries_floor, tries_ceiling);
    c.disable_cd = page.disable_cd ? 1 : 0;
    const bool ok = write(c);
    // Clears the PINs held in the local copy before it goes out of scope; the write has already
    // happened.
    c.wipe_pins();
    return ok;
}

}  // namespace halvesta::manager
