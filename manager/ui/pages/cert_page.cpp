#include "manager/ui/pages/cert_page.h"

#include <vector>

#include <QGridLayout>
#include <QHeaderView>
#include <QProgressBar>
#include <QVBoxLayout>

#include "manager/core/token_api.h"
#include "manager/core/token_certs.h"
#include "manager/lang/text_source.h"
#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

namespace {

// The certificate's subject (one line), or empty when it cannot be read.
QString subject_of(token_api& api, const std::vector<unsigned char>& der, int length) {
    halvesta_cert_info info{};
    if (api.helper_get_cert_info2(der.data(), length, &info) != HMGR_OK) return {};
    return QString::fromUtf8(info.subject,
                             static_cast<qsizetype>(qstrnlen(info.subject, sizeof info.subject)));
}

}  // namespace

cert_page::cert_page()
    : tvCert(named(new QTreeWidget, "tvCert")),
      AcDelCert(action_button("AcDelCert", "K_Cert_Del")),
      AcDel(action_button("AcDel", "Main_Form_btn_Del")),
      AcListCert(action_button("AcListCert", "btn_ViewCert")),
      AcOutput(action_button("AcOutput", "Main_Form_btn_Output")),
      AcInputCert(action_button("AcInputCert", "Main_Form_btn_Import")),
      AcUnRegCert(action_button("AcUnRegCert", "K_Cert_UnReg")),
      AcRegCert(action_button("AcRegCert", "K_Cert_Reg")),
      Aclogout(action_button("Aclogout", "K_Logout")),
      Acrefresh(action_button("Acrefresh", "Main_Form_btn_Refresh")),
      PBCert(named(new QProgressBar, "PBCert")) {
    named(this, "pageCerts");
    tvCert->setHeaderHidden(true);
    tvCert->setEditTriggers(QAbstractItemView::NoEditTriggers);
    PBCert->setVisible(false);
    // The certificate actions themselves come later; the buttons are there to be found.
    for (QPushButton* b :
         {AcDelCert, AcDel, AcListCert, AcOutput, AcInputCert, AcUnRegCert, AcRegCert})
        b->setEnabled(false);
    auto* buttons = new QGridLayout;
    QPushButton* const order[] = {AcListCert, AcInputCert, AcOutput,  AcDelCert, AcDel,
                                  AcRegCert,  AcUnRegCert, Acrefresh, Aclogout};
    int n = 0;
    for (QPushButton* b : order) {
        buttons->addWidget(b, n / 5, n % 5);
        ++n;
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tvCert);
    layout->addWidget(PBCert);
    layout->addLayout(buttons);
}

void cert_page::apply_switches(const text_source& texts) {
    AcDelCert->setVisible(texts.number(u"config_Cert_Del") != 0);
    AcInputCert->setVisible(texts.number(u"config_Cert_Input") != 0);
    AcOutput->setVisible(texts.number(u"config_Cert_Output") != 0);
    AcDel->setVisible(texts.number(u"config_Cont_Del") != 0);
}

QString cert_page::selected_container() const {
    const QTreeWidgetItem* item = tvCert->currentItem();
    while (item != nullptr && item->parent() != nullptr) item = item->parent();
    return item == nullptr ? QString() : item->data(0, container_role).toString();
}

void cert_page::load(token_api& api, int index, const text_source& texts) {
    tvCert->clear();
    std::vector<unsigned char> der(HMGR_CERT_BUFFER);
    const char* halves[] = {"K_spec_mode1", "K_spec_mode2"};
    for (const QString& name : container_names(api, index)) {
        auto* container = new QTreeWidgetItem({name});
        container->setData(0, container_role, name);
        const QByteArray utf8 = name.toUtf8();
        for (int key_spec = HMGR_SPEC_EXCHANGE; key_spec <= HMGR_SPEC_SIGNATURE; ++key_spec) {
            int length = HMGR_CERT_BUFFER;
            if (api.container_get_cert(index, utf8.constData(), key_spec, der.data(), &length) !=
                HMGR_OK)
                continue;
            const QString half = texts.text(QString::fromLatin1(halves[key_spec - 1])).trimmed();
            container->addChild(
                new QTreeWidgetItem({half + QStringLiteral(": ") + subject_of(api, der, length)}));
        }
        tvCert->addTopLevelItem(container);
    }
    int standalone = 0;
    if (api.token_find_standalone_certs(index, &standalone) == HMGR_OK) {
        for (int i = 0; i < standalone; ++i) {
            int length = HMGR_CERT_BUFFER;
            if (api.token_get_cert(index, i, der.data(), &length) != HMGR_OK) continue;
            tvCert->addTopLevelItem(new QTreeWidgetItem({subject_of(api, der, length)}));
        }
    }
    tvCert->expandAll();
}

}  // namespace halvesta::manager
