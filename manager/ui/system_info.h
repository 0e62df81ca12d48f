#pragma once
// What the system information page shows on Linux, found on the machine: the system's version,
// whether pcscd answers on its socket, the PKCS#11 module file (its folder and version), its
// p11-kit registration (a module file naming it), the minidriver file; then the device state
// and the first token's rows. `system_info_text` is the saved file: the date and time, an empty
// line, one "%20s : %s" line per row.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include "manager/ui/list_rows.h"

namespace halvesta::manager {

class text_source;

struct library_file {
    QString name;  // as the language file names it
    QString path;  // where it was found; empty when not
    QString version;
};

struct system_facts {
    QString system_version;
    bool pcscd_running = false;
    library_file module;
    QString p11kit_file;  // the p11-kit module file that names the module; empty when none
    library_file minidriver;
};

// Where library files are looked for, first match wins.
QStringList library_folders();
// Finds `name` (a bare file name, or a path) in `folders`; version from the file name after
// ".so." of the file it resolves to, else the version this program was built with.
library_file find_library(const QString& name, const QStringList& folders);
// The p11-kit module file under `folders` whose "module:" line names `module`; empty when none.
QString p11kit_registration(const library_file& module, const QStringList& folders);
bool pcscd_answers();

// The module by its name ("PKCS11Name", or a path), the minidriver by "CSP11Name" (looked for
// beside the module first).
system_facts probe_system(const QString& module_name, const QString& minidriver_name);

// The machine's rows (before the device state and the token rows).
QList<list_row> system_rows(const system_facts& facts, const text_source& texts);
list_row device_state_row(bool connected, const text_source& texts);

QString system_info_text(const QList<list_row>& rows, const QDateTime& when);
bool save_system_info(const QString& path, const QList<list_row>& rows, const QDateTime& when);

}  // namespace halvesta::manager
