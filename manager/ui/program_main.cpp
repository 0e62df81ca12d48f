// The program as built: the language files and the management library, then `program`.
#include <QApplication>

#include "manager/core/mgrlib_token_api.h"
#include "manager/lang/language_paths.h"
#include "manager/lang/text_table.h"
#include "manager/ui/program.h"

namespace halvesta::manager {

int run_manager(int argc, char** argv) {
    QApplication app(argc, argv);
    // The window class other programs know the manager by (X11 WM_CLASS).
    QApplication::setApplicationName(QStringLiteral("TQuorvexHalvestaE_Mgr"));
    QApplication::setApplicationVersion(QStringLiteral(HALVESTA_MANAGER_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("halvesta-manager"));
    // Parsed only after the application exists, because the default folder comes from the
    // application's own directory; --help and --version end the process inside this call.
    const program_options options = parse_program_options(QApplication::arguments());

    auto texts = std::make_unique<text_table>();
    // A plain pointer is kept before the table moves into `program`, so the language picker can
    // still reload texts into it for as long as `manager` lives.
    text_table* table = texts.get();
    const QString languages = languages_folder(options.program_folder);
    const language_state loaded = load_language(*table, languages, options.user_folder);
    QList<QPair<int, QString>> catalogue;
    for (const language_entry& entry : loaded.catalogue) catalogue.append({entry.id, entry.name});

    program manager(options, std::move(texts), std::make_unique<mgrlib_token_api>());
    manager.set_language_picker([table, languages, user = options.user_folder](
                                    int id) { pick_language(*table, languages, user, id); },
                                catalogue, loaded.language_id);
    // A false start means another instance was asked to show itself, so this process ends with
    // status 0 and never enters the event loop.
    if (!manager.start()) return 0;
    return QApplication::exec();
}

}  // namespace halvesta::manager
