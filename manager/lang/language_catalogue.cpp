/*
 * Turns a parsed LanguageInfo.ini into a list of language entries, one per distinct section name
 * in file order, and looks up the file for a language id. Each value that is missing falls back to
 * its default. A file name that could leave the languages folder is replaced by the default file.
 */
#include "manager/lang/language_catalogue.h"

#include "manager/lang/ini_file.h"

namespace halvesta::manager {
namespace {

// A file name that stays inside the languages folder.
bool plain_file_name(const QString& name) {
    // Rejecting separators, "." and ".." means that joining the name to the folder cannot climb
    // out or name the folder itself.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(QChar(0));
}

}  // namespace

std::vector<language_entry> read_catalogue(const ini_file& catalogue) {
    std::vector<language_entry> out;
    QStringList seen;  // a repeated section name reads as its first section: listed once
    for (const QString& section : catalogue.sections()) {
        // The cap is checked before each new section, so at most max_catalogue_entries entries are
        // returned, and later sections are ignored.
        if (out.size() == max_catalogue_entries) break;
        if (seen.contains(section, Qt::CaseInsensitive)) continue;
        seen.push_back(section);
        language_entry e;
        e.id = catalogue.integer(section, u"LanguageID", default_language_id);
        e.name = catalogue.value_or(section, u"LnaguageName", QStringLiteral("English"));
        const QString file = catalogue.value_or(section, u"LanguageFile",
                                                QString::fromLatin1(default_language_file));
        // A file name that is present but not plain also falls back, so "../x.lng" reads as
        // "EN_1033.lng".
        e.file = plain_file_name(file) ? file : QString::fromLatin1(default_language_file);
        e.csp = catalogue.value_or(section, u"LanguageCSP", QString());
        out.push_back(e);
    }
    return out;
}

QString language_file_for(const std::vector<language_entry>& catalogue, int id) {
    for (const language_entry& e : catalogue) {
        // When several entries share an id, the earliest one wins.
        if (e.id == id) return e.file;
    }
    return QString::fromLatin1(default_language_file);
}

}  // namespace halvesta::manager
