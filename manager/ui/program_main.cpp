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
    const program_options options = parse_program_options(QApplication::arguments());

    auto texts = std::make_unique<text_table>();
    load_language(*texts, languages_folder(options.program_folder), options.user_folder);
    program manager(options, std::move(texts), std::make_unique<mgrlib_token_api>());
    if (!manager.start()) return 0;
    return QApplication::exec();
}

}  // namespace halvesta::manager
