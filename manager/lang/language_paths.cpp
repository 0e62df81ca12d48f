/*
 * Locates the user and languages folders and reads and writes the language pick. It then loads the
 * chosen language file into a text table. load_language and pick_language both go through
 * load_for, which reads the catalogue, maps the id to a file and hands the path to
 * text_table::load. The resulting language_state records the settings, catalogue, id, file and
 * load outcome.
 */
#include "manager/lang/language_paths.h"

#include <QDir>
#include <QStandardPaths>

#include "manager/lang/ini_file.h"

namespace halvesta::manager {
namespace {

QString latin1(const char* s) {
    return QString::fromLatin1(s);
}

constexpr QStringView choice_section = u"Language";
constexpr QStringView choice_key = u"LanguageID";

QString choice_path(const QString& folder) {
    return QDir(folder).filePath(latin1(language_choice_file));
}

// Returns nothing both when the file or key is missing and when the value has no leading digits,
// so the caller moves on to the next source.
std::optional<int> choice_in(const QString& path) {
    const ini_file file = ini_file::load(path);
    const std::optional<QString> v = file.value(choice_section, choice_key);
    if (!v) return std::nullopt;
    return leading_integer(*v);
}

language_state load_for(text_table& table, const QString& languages_dir, int id,
                        user_settings settings) {
    language_state s;
    s.settings = std::move(settings);
    s.language_id = id;
    s.catalogue =
        read_catalogue(ini_file::load(QDir(languages_dir).filePath(latin1(catalogue_file))));
    s.file = QDir(languages_dir).filePath(language_file_for(s.catalogue, id));
    s.result = table.load(s.file);
    return s;
}

}  // namespace

QString user_folder() {
    // An empty variable counts as unset.
    QString folder = qEnvironmentVariable(manager_home_env);
    if (folder.isEmpty()) {
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                 QStringLiteral("/Quorvex/HalvestaE");
    }
    (void)QDir().mkpath(folder);
    return folder;
}

QString languages_folder(const QString& program_folder) {
    const QDir program(program_folder);
    const QString beside = program.filePath(latin1(languages_subfolder));
    // The folder beside the program wins over the installed one, and when neither exists the
    // folder beside the program is returned anyway.
    if (QDir(beside).exists()) return beside;
    const QString installed =
        QDir::cleanPath(program.filePath(QStringLiteral("../share/halvesta/manager/Languages")));
    if (QDir(installed).exists()) return installed;
    return beside;
}

std::optional<int> stored_language_choice(const QString& languages_dir, const QString& user_dir) {
    // The user folder's choice file comes first; the languages folder's copy is read only when the
    // user's copy gives no integer.
    if (auto id = choice_in(choice_path(QDir(user_dir).filePath(latin1(languages_subfolder)))))
        return id;
    return choice_in(choice_path(languages_dir));
}

bool store_language_choice(const QString& user_dir, int id) {
    return write_ini_value(choice_path(QDir(user_dir).filePath(latin1(languages_subfolder))),
                           choice_section, choice_key, QString::number(id));
}

language_state load_language(text_table& table, const QString& languages_dir,
                             const QString& user_dir) {
    user_settings settings = read_user_settings(user_dir);
    // The settings' language id is used only when neither choice file gives an integer.
    const int id = stored_language_choice(languages_dir, user_dir).value_or(settings.language_id);
    return load_for(table, languages_dir, id, std::move(settings));
}

language_state pick_language(text_table& table, const QString& languages_dir,
                             const QString& user_dir, int id) {
    // The pick is stored before loading, and loading goes ahead with id even when storing failed;
    // choice_stored reports the failure.
    const bool stored = store_language_choice(user_dir, id);
    language_state s = load_for(table, languages_dir, id, read_user_settings(user_dir));
    s.choice_stored = stored;
    return s;
}

}  // namespace halvesta::manager
