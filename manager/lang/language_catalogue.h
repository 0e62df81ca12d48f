#pragma once
// The language catalogue "LanguageInfo.ini" of the languages folder: one section per language,
// in file order (at most max_catalogue_entries are read; a repeated section name counts once,
// as only its first section is read). Keys and defaults:
//   LanguageID    1033            compared as an integer (its leading digits)
//   LnaguageName  English         (the name as the catalogue has always spelled it)
//   LanguageFile  EN_1033.lng     a file name in the languages folder
//   LanguageCSP   (empty)

#include <QString>
#include <vector>

namespace halvesta::manager {

class ini_file;

inline constexpr int default_language_id = 1033;
inline constexpr const char* default_language_file = "EN_1033.lng";
inline constexpr std::size_t max_catalogue_entries = 129;

struct language_entry {
    int id = default_language_id;
    QString name;
    QString file;  // a plain file name; anything else (a path, "..") reads as the default
    QString csp;
};

std::vector<language_entry> read_catalogue(const ini_file& catalogue);

// The language file for `id`: the first entry whose id equals it, else "EN_1033.lng".
QString language_file_for(const std::vector<language_entry>& catalogue, int id);

}  // namespace halvesta::manager
