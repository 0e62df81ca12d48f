/*
 * Stores each widget's language key as a property and sets texts from it later. apply_captions
 * visits the root and all its descendants. apply_one sets the text of a label, button or group
 * box, then the accessible names.
 */
#include "manager/ui/texts.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QVariant>

#include "manager/lang/text_source.h"

namespace halvesta::manager {

namespace {

void apply_one(QWidget* widget, const text_source& texts) {
    const QVariant key = widget->property(caption_key_property);
    // A widget never passed to caption keeps its text and names unchanged.
    if (!key.isValid()) return;
    const QString text = texts.text(key.toString());
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
        // The buddy field takes the label's trimmed text, replacing the name that named gave it.
        if (QWidget* field = label->buddy()) field->setAccessibleName(text.trimmed());
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(text);
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        box->setTitle(text);
    }
    widget->setAccessibleName(text.trimmed());
}

}  // namespace

void caption(QWidget* widget, const char* key) {
    widget->setProperty(caption_key_property, QString::fromLatin1(key));
}

void caption_field(QLabel* label, const char* key, QWidget* field) {
    caption(label, key);
    label->setBuddy(field);
}

void apply_captions(QWidget* root, const text_source& texts) {
    apply_one(root, texts);
    for (QWidget* child : root->findChildren<QWidget*>()) apply_one(child, texts);
}

}  // namespace halvesta::manager
