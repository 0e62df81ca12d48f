#pragma once
// The user's settings, "UserConfig.ini" in the user folder, section "APPConfig". A missing file
// or key gives the default; integers are read by their leading digits. Only the language id is
// used by the program today; the rest is kept for the settings page.

#include <QString>

namespace halvesta::manager {

inline constexpr const char* user_settings_file = "UserConfig.ini";

struct user_settings {
    int url_open_mode = 0;     // URLOpenMode
    QString url;               // URL
    int browser_mode = 0;      // BrowserMode
    int cert_tips = 0;         // CertTips
    int cert_day = 0;          // CertDay
    int language_id = 1033;    // LanguageID
    int default_pin_mode = 1;  // DefaultPINMode
};

user_settings read_user_settings(const QString& user_folder);

}  // namespace halvesta::manager
