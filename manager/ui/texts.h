#pragma once
// Captions by language key. A widget is given its key once (`caption`); `apply_captions` sets
// the text of every keyed widget under a root again, so a language change re-applies them all.
// Every widget also gets its object name (the name tests and the window's code look it up by)
// and an accessible name for screen readers: its caption when it has one, else the caption of
// the label that names it.

#include <QString>

class QWidget;
class QLabel;

namespace halvesta::manager {

class text_source;

// The property holding a widget's caption key (tests read it).
inline constexpr const char* caption_key_property = "halvestaTextKey";

// objectName = accessibleName = `name` (an edit field's accessible name follows its label).
template <class W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setAccessibleName(QString::fromLatin1(name));
    return widget;
}

// Marks `widget` (a label, a button, a check box or a group box) to show the text of `key`.
void caption(QWidget* widget, const char* key);
// `label` shows `key` and names `field` for screen readers (the label's buddy).
void caption_field(QLabel* label, const char* key, QWidget* field);
// Sets the caption of every marked widget under `root` (root included) from `texts`.
void apply_captions(QWidget* root, const text_source& texts);

}  // namespace halvesta::manager
