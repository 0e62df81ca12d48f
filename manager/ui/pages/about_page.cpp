/*
 * Lays out the About page as a centred column between two stretches. The URL and email lines get
 * their captions by key. The language box is created but hidden, and the version line stays empty
 * until set_version fills it.
 */
#include "manager/ui/pages/about_page.h"

#include <QComboBox>
#include <QVBoxLayout>

#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

about_page::about_page()
    : lblVersion(named(new QLabel, "lblVersion")),
      lblURL(named(new QLabel, "lblURL")),
      lblEmail(named(new QLabel, "lblEmail")),
      cbLanguageID(named(new QComboBox, "cbLanguageID")) {
    named(this, "pageAbout");
    caption(lblURL, "About_Form_Label_URL");
    caption(lblEmail, "About_Form_Label_Email");
    cbLanguageID->setVisible(false);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(lblVersion, 0, Qt::AlignHCenter);
    layout->addWidget(lblURL, 0, Qt::AlignHCenter);
    layout->addWidget(lblEmail, 0, Qt::AlignHCenter);
    layout->addWidget(cbLanguageID, 0, Qt::AlignHCenter);
    layout->addStretch();
}

void about_page::set_version(const QString& caption_text, const QString& version) {
    // For example, the caption " X " and version "2.0" give "X  V2.0"; the accessible name is then
    // set to the same text.
    lblVersion->setText(caption_text.trimmed() + QStringLiteral("  V") + version);
    lblVersion->setAccessibleName(lblVersion->text());
}

}  // namespace halvesta::manager
