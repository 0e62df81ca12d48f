/*
 * Renders the window as text and PNG files. tree_lines walks a tree depth-first into numbered
 * lines. widget_lines collects the texts of a page's named labels, buttons, line edits and trees.
 * dump_pages cycles the page stack through every page, grabbing one PNG and gathering the texts of
 * each, then restores the page that was shown. save_tree writes only the navigation tree, and
 * save_screenshot grabs the window as it is.
 */
#include "manager/ui/window_dump.h"

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSaveFile>
#include <QTabWidget>
#include <QTreeWidget>

#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"

namespace halvesta::manager {

namespace {

// The row counter is shared across the whole walk, so rows number all nodes in pre-order rather
// than per level. For example, a token at row 0 and its child give "tv[0]: A" and then "tv[1]:
// B", with two spaces of indent per level.
void tree_lines(const QTreeWidget* tree, QStringList& lines) {
    int row = 0;
    // A std::function is used because the lambda must call itself.
    std::function<void(const QTreeWidgetItem*, int)> walk = [&](const QTreeWidgetItem* item,
                                                                int depth) {
        QStringList columns;
        for (int c = 0; c < item->columnCount(); ++c) columns << item->text(c);
        lines << QStringLiteral("%1[%2]: %3%4")
                     .arg(tree->objectName())
                     .arg(row++)
                     .arg(QString(depth * 2, u' '), columns.join(QStringLiteral(" | ")));
        for (int i = 0; i < item->childCount(); ++i) walk(item->child(i), depth + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) walk(tree->topLevelItem(i), 0);
}

// findChildren returns all descendants, not only direct children. Widgets of any other type add no
// line.
QStringList widget_lines(const QWidget* root) {
    QStringList lines;
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        // Unnamed widgets and Qt's internal "qt_" children are skipped so that only the page's own
        // widgets appear.
        if (w->objectName().isEmpty() || w->objectName().startsWith(u"qt_")) continue;
        if (auto* tree = qobject_cast<const QTreeWidget*>(w))
            tree_lines(tree, lines);
        else if (auto* label = qobject_cast<const QLabel*>(w))
            lines << w->objectName() + QStringLiteral(": ") + label->text();
        else if (auto* button = qobject_cast<const QAbstractButton*>(w))
            lines << w->objectName() + QStringLiteral(": ") + button->text();
        else if (auto* edit = qobject_cast<const QLineEdit*>(w))
            lines << w->objectName() + QStringLiteral(": ") +
                         (edit->echoMode() == QLineEdit::Normal ? edit->text()
                                                                : QStringLiteral("(hidden)"));
    }
    return lines;
}

}  // namespace

bool save_tree(main_window& window, const QString& file, int enumerations) {
    QStringList lines{QStringLiteral("enumerations: %1").arg(enumerations)};
    tree_lines(window.tv, lines);
    // QSaveFile writes to a temporary file and replaces the target only on commit(). A failure at
    // open or commit returns false and leaves any old file as it was.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.write((lines.join(u'\n') + u'\n').toUtf8());
    return out.commit();
}

bool save_screenshot(main_window& window, const QString& file) {
    return window.grab().save(file, "PNG");
}

bool dump_pages(main_window& window, const QString& folder) {
    // mkpath also creates missing parent folders and succeeds if the folder already exists.
    if (!QDir().mkpath(folder)) return false;
    const QDir dir(folder);
    const int shown = window.RPC->currentIndex();
    QStringList lines{QStringLiteral("title: ") + window.windowTitle()};
    // A message box up at the time (the start-up's "Init_Info" or "K_pkcs11Init_Error").
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        lines << QStringLiteral("message: ") + box->windowTitle() + QStringLiteral(" | ") +
                     box->text();
    tree_lines(window.tv, lines);
    bool ok = true;
    for (int page = 0; page < window.RPC->count(); ++page) {
        window.RPC->setCurrentIndex(page);
        // The system page is refilled at once, without the slow reveal, so its rows are complete
        // before the grab.
        if (page == page_system) window.fill_system_page(false);
        // Zero-padded to two digits, so page 3 becomes page-03.png.
        const QString name = QStringLiteral("page-%1.png").arg(page, 2, 10, QChar(u'0'));
        // The grab comes first in the expression, so every page is still saved after an earlier
        // failure.
        ok = window.grab().save(dir.filePath(name), "PNG") && ok;
        lines
            << QStringLiteral("page %1: %2").arg(page).arg(window.RPC->widget(page)->objectName());
        lines += widget_lines(window.RPC->widget(page));
    }
    // The page that was shown is restored before texts.txt is written.
    window.RPC->setCurrentIndex(shown);
    QFile texts(dir.filePath(QStringLiteral("texts.txt")));
    if (!texts.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    texts.write((lines.join(u'\n') + u'\n').toUtf8());
    // Only a failure to open texts.txt or to save a picture is reported. The result of the text
    // write itself is not checked.
    return ok;
}

}  // namespace halvesta::manager
