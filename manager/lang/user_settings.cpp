/*
 * Reads the "APPConfig" section of the user folder's settings file into a user_settings value, one
 * key per field.
 */
#include "manager/lang/user_settings.h"

#include <QDir>

#include "manager/lang/ini_file.h"

namespace halvesta::manager {

user_settings read_user_settings(const QString& user_folder) {
    const ini_file file =
        ini_file::load(QDir(user_folder).filePath(QString::fromLatin1(user_settings_file)));
    constexpr QStringView section = u"APPConfig";
    // Every key not found falls back to this default-constructed value, so the defaults live only
    // in the struct's initialisers.
    const user_settings d;
    user_settings s;
    s.url_open_mode = file.integer(section, u"URLOpenMode", d.url_open_mode);
    s.url = file.value_or(section, u"URL", d.url);
    s.browser_mode = file.integer(section, u"BrowserMode", d.browser_mode);
    s.cert_tips = file.integer(section, u"CertTips", d.cert_tips);
    s.cert_day = file.integer(section, u"CertDay", d.cert_day);
    s.language_id = file.integer(section, u"LanguageID", d.language_id);
    s.default_pin_mode = file.integer(section, u"DefaultPINMode", d.default_pin_mode);
    return s;
}

}  // namespace halvesta::manager
