#pragma once
// Where the manager's language and settings files live, and loading the language at start-up.
//
//   user folder        $HALVESTA_MANAGER_HOME, else the XDG config folder + "Quorvex/HalvestaE"
//                      (created when missing; an unwritable one only means nothing is saved)
//                      - UserConfig.ini               the user settings
//                      - Languages/LanguageConfig.ini the language the user picked
//   languages folder   "Languages" beside the program, else the installed
//                      <prefix>/share/halvesta/manager/Languages (read-only)
//                      - LanguageInfo.ini             the catalogue
//                      - *.lng                        the language files
//                      - LanguageConfig.ini           a pick shipped with the program (optional)
//
// The language id at start-up: the user's pick (LanguageConfig.ini, section "Language", key
// "LanguageID"; the user folder's copy first, then the languages folder's), else "LanguageID"
// of UserConfig.ini (default 1033). The catalogue names its file; no entry: "EN_1033.lng".

#include <QString>
#include <vector>

#include "manager/lang/language_catalogue.h"
#include "manager/lang/text_table.h"
#include "manager/lang/user_settings.h"

namespace halvesta::manager {

inline constexpr const char* manager_home_env = "HALVESTA_MANAGER_HOME";
inline constexpr const char* languages_subfolder = "Languages";
inline constexpr const char* catalogue_file = "LanguageInfo.ini";
inline constexpr const char* language_choice_file = "LanguageConfig.ini";

// The user folder; tries to create it and carries on when that fails.
QString user_folder();
// The languages folder for a program in `program_folder` (see above); when neither exists, the
// one beside the program.
QString languages_folder(const QString& program_folder);

// The user's pick, or nothing when neither choice file names one.
std::optional<int> stored_language_choice(const QString& languages_dir, const QString& user_dir);
// Writes the pick to the user folder's choice file; false when it cannot be written.
bool store_language_choice(const QString& user_dir, int id);

// What a load did: the id it went by, the file it chose and whether that file was taken.
struct language_state {
    user_settings settings;
    std::vector<language_entry> catalogue;
    int language_id = default_language_id;
    QString file;  // the language file's full path
    text_table::load_result result = text_table::load_result::missing;
    bool choice_stored = true;  // pick_language: whether the pick was saved
};

// Start-up: reads the settings, the pick and the catalogue and loads the chosen file into
// `table` (which keeps its texts when the file is not taken).
language_state load_language(text_table& table, const QString& languages_dir,
                             const QString& user_dir);
// The user picks `id`: saves the pick and loads that language's file.
language_state pick_language(text_table& table, const QString& languages_dir,
                             const QString& user_dir, int id);

}  // namespace halvesta::manager
