#pragma once
// The window as pictures and text, for the end-to-end tests and scripts/manager: a PNG of the
// window, and every page in turn (PNG each) with the texts of its widgets in one file, so tests
// compare texts, not pixels.

#include <QString>

namespace halvesta::manager {

class main_window;

bool save_screenshot(main_window& window, const QString& file);
// DIR/page-NN.png for the twelve pages and DIR/texts.txt: the title, a message box up at the
// time ("message: caption | text"), then one line per widget, "objectName: text"; a list's rows
// as "objectName[row]: first | second". The page shown before comes back.
bool dump_pages(main_window& window, const QString& folder);
// "enumerations: N" (how many the program has shown), then the navigation tree's lines as in
// texts.txt ("tv[row]: " and the node, indented), into `file` (replaced whole, never seen half
// written).
bool save_tree(main_window& window, const QString& file, int enumerations);

}  // namespace halvesta::manager
