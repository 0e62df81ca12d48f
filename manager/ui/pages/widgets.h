#pragma once
// Small makers for the pages' widgets: each named (object and accessible name) and captioned by
// language key.

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "manager/ui/texts.h"

namespace halvesta::manager {

// The longest PIN any edit takes.
constexpr int pin_max_length = 32;

inline QLineEdit* pin_edit(const char* name) {
    auto* edit = named(new QLineEdit, name);
    edit->setMaxLength(pin_max_length);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

inline QLineEdit* text_edit(const char* name, int max_length) {
    auto* edit = named(new QLineEdit, name);
    edit->setMaxLength(max_length);
    return edit;
}

// A button standing for the action `name`, showing `key`.
inline QPushButton* action_button(const char* name, const char* key) {
    auto* button = named(new QPushButton, name);
    caption(button, key);
    return button;
}

// A form row: the label (its own object name `label_name`) showing `key`, naming `field`.
inline void add_row(QFormLayout* form, const char* label_name, const char* key, QWidget* field) {
    auto* label = named(new QLabel, label_name);
    caption_field(label, key, field);
    form->addRow(label, field);
}

// A two-column list (name, value) with its header captions.
QTreeWidget* value_list(const char* name);
void set_list_header(QTreeWidget* list, const QString& first, const QString& second);

}  // namespace halvesta::manager
