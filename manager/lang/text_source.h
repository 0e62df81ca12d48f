#pragma once
// Where the manager's visible texts come from: one text per language key, and the few integer
// switches of the language file. The loaded text table is the program's; tests give a map.

#include <QString>
#include <QStringView>

namespace halvesta::manager {

class text_source {
public:
    virtual ~text_source() = default;
    // The text of `key` in the current language ("Caption" section), as the table holds it.
    virtual QString text(QStringView key) const = 0;
    // An integer switch of the language file (e.g. "config_Cert_Del").
    virtual int number(QStringView key) const = 0;
};

}  // namespace halvesta::manager
