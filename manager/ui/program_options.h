#pragma once
// The program's command line and folders.
//   --program-dir DIR  where "Languages/", "res/" and "Initconfig.ini" are (also
//                      HALVESTA_MANAGER_DIR); default: the program's own folder when it holds
//                      "Languages" (the build tree), else ../share/halvesta/manager from it
//                      (installed)
//   --module PATH      the PKCS#11 module to load instead of the language file's "PKCS11Name"
//                      (also HALVESTA_MANAGER_MODULE)
//   --screenshot FILE  once the first token's information is shown (or the start failed), save
//                      the window as a PNG and end
//   --dump-pages DIR   likewise, every page as DIR/page-NN.png and the widgets' texts in
//                      DIR/texts.txt, then end
//   --tree-file FILE   after every enumeration shown, its number and the tree's texts into
//                      FILE (replaced whole), so a script can follow tokens coming and going
//   --show-update      show the system page's update button (`AcUpdate`, hidden at start-up;
//                      also HALVESTA_MANAGER_SHOW_UPDATE=1)

#include <QString>
#include <QStringList>

namespace halvesta::manager {

struct program_options {
    QString program_folder;
    QString module;  // empty: the language file's
    QString screenshot;
    QString dump_folder;
    QString tree_file;
    bool show_update = false;
    QString user_folder;  // $HALVESTA_MANAGER_HOME, else XDG config folder + "Quorvex/HalvestaE"
    bool watch_devices = true;  // PC/SC reader events (tests of the window alone: off)
};

program_options parse_program_options(const QStringList& arguments);

}  // namespace halvesta::manager
