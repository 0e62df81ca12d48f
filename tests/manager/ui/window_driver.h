#pragma once
// Driving the window through its widgets in end-to-end tests: widgets found by object name (a
// missing one ends the test run), text typed into a field, buttons clicked, the log-in through
// the login page.

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "manager/core/fields.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"

namespace halvesta::manager::test {

template <class W>
W* find_widget(QWidget* root, const char* name) {
    auto* widget = root->findChild<W*>(QString::fromLatin1(name));
    if (widget == nullptr) qFatal("no widget %s", name);
    return widget;
}

// `text` typed into the field `name`, emptied first.
inline void type_into(QWidget* root, const char* name, const QString& text) {
    auto* field = find_widget<QLineEdit>(root, name);
    field->clear();
    QTest::keyClicks(field, text);
}

inline void click_button(QWidget* root, const char* name) {
    QTest::mouseClick(find_widget<QPushButton>(root, name), Qt::LeftButton);
}

// The first token's login node selected: whether its certificate page shows (it does when the
// token is logged in).
inline bool show_certificate_page(main_window& w) {
    w.select(token_node(w.tv, 0)->child(2));
    return w.RPC->currentIndex() == int(page_certs);
}

// `pin` typed into the login page shown and Enter pressed: the certificate page shows.
inline void log_in_on_login_page(main_window& w, const QString& pin) {
    type_into(&w, fields::user_pin, pin);
    QTest::keyClick(find_widget<QLineEdit>(&w, fields::user_pin), Qt::Key_Return);
    QCOMPARE(w.RPC->currentIndex(), int(page_certs));
}

}  // namespace halvesta::manager::test
