#pragma once
// Page 6: about: the program's name and version, the maker's address lines, and the language
// choice `cbLanguageID` (hidden).

#include <QWidget>

class QComboBox;
class QLabel;

namespace halvesta::manager {

class about_page : public QWidget {
public:
    about_page();
    void set_version(const QString& caption, const QString& version);

    QLabel* lblVersion;
    QLabel* lblURL;
    QLabel* lblEmail;
    QComboBox* cbLanguageID;
};

}  // namespace halvesta::manager
