/*
 * Builds program_options from the command line, falling back to environment variables for the
 * program folder, the module and the update button. The parser declares the options and handles
 * help and version, then each field is filled in turn. The program folder goes through
 * default_program_folder when neither source gives one, and it always ends up absolute.
 */
#include "manager/ui/program_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include "manager/lang/language_paths.h"

namespace halvesta::manager {

namespace {

// A given option wins even when its value is empty text; the variable is read only when the option
// is absent, and an unset variable gives empty text.
QString option_or_environment(const QCommandLineParser& parser, const QString& name,
                              const char* variable) {
    if (parser.isSet(name)) return parser.value(name);
    return qEnvironmentVariable(variable);
}

// Beside the program when that holds "Languages" (the build tree), else the data folder of the
// prefix the program is installed under.
QString default_program_folder() {
    const QDir beside(QCoreApplication::applicationDirPath());
    if (beside.exists(QStringLiteral("Languages"))) return beside.path();
    // For example, a program in /opt/x/bin with the data folder share/halvesta/manager gives
    // /opt/x/share/halvesta/manager once ".." is cleaned away.
    return QDir::cleanPath(beside.filePath(QStringLiteral("../" HALVESTA_MANAGER_DATADIR)));
}

}  // namespace

program_options parse_program_options(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Halvesta token manager"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {QStringLiteral("program-dir"), QStringLiteral("Folder of Languages/ and res/."),
         QStringLiteral("DIR")},
        {QStringLiteral("module"), QStringLiteral("PKCS#11 module to load."),
         QStringLiteral("PATH")},
        {QStringLiteral("screenshot"), QStringLiteral("Save the window as PNG and end."),
         QStringLiteral("FILE")},
        {QStringLiteral("dump-pages"), QStringLiteral("Save every page and its texts, end."),
         QStringLiteral("DIR")},
        {QStringLiteral("tree-file"), QStringLiteral("Write the tree's texts after each change."),
         QStringLiteral("FILE")},
        {QStringLiteral("show-update"), QStringLiteral("Show the update button.")},
    });
    parser.process(arguments);
    program_options options;
    options.program_folder =
        option_or_environment(parser, QStringLiteral("program-dir"), "HALVESTA_MANAGER_DIR");
    if (options.program_folder.isEmpty()) options.program_folder = default_program_folder();
    // Relative folders are resolved against the current directory once, here, so later lookups do
    // not depend on it.
    options.program_folder = QDir(options.program_folder).absolutePath();
    options.module =
        option_or_environment(parser, QStringLiteral("module"), "HALVESTA_MANAGER_MODULE");
    options.screenshot = parser.value(QStringLiteral("screenshot"));
    options.dump_folder = parser.value(QStringLiteral("dump-pages"));
    options.tree_file = parser.value(QStringLiteral("tree-file"));
    // Through the environment, only the exact value "1" shows the button; any other value leaves
    // it hidden unless the option is given.
    options.show_update = parser.isSet(QStringLiteral("show-update")) ||
                          qEnvironmentVariable("HALVESTA_MANAGER_SHOW_UPDATE") == u"1";
    options.user_folder = user_folder();
    return options;
}

}  // namespace halvesta::manager
