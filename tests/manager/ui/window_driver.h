#pragma once
// Driving the window through its widgets in end-to-end tests: widgets found by object name (a
// missing one ends the test run), text typed into a field, buttons clicked.

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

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

}  // namespace halvesta::manager::test
