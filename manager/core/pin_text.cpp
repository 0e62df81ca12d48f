/*
 * Holds PINs as UTF-8 in a fixed array that is wiped on destruction. It also overwrites the
 * QString and QByteArray copies the PINs came from, but only where those copies are not shared
 * with another owner.
 */
#include "manager/core/pin_text.h"

#include "crypto/secure.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

namespace halvesta::manager {

pin_text::pin_text(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    size_ = static_cast<std::size_t>(utf8.size());
    // Over capacity, bytes_ stays all zero, so c_str() gives "" while size() still reports the
    // true length. For example, 129 bytes gives size 129 and no stored bytes.
    if (size_ <= capacity) std::memcpy(bytes_.data(), utf8.constData(), size_);
    // The temporary UTF-8 copy is wiped as well, not just the stored one.
    wipe_bytes(utf8);
}

pin_text::~pin_text() {
    crypto::wipe(bytes_.data(), bytes_.size());
}

void pin_text::copy_padded(char* out, std::size_t width) const {
    std::memset(out, 0, width);
    // Taking the smallest of the three keeps both buffers in bounds. For example, size 6 and width
    // 32 gives six PIN bytes followed by 26 zeros.
    std::memcpy(out, bytes_.data(), std::min({size_, width, capacity}));
}

pin_change::pin_change(QString& proof_field, QString& new1_field, QString& new2_field)
    : same(new1_field == new2_field), proof(proof_field), fresh(new1_field) {
    wipe_text(proof_field);
    wipe_text(new1_field);
    wipe_text(new2_field);
}

void overwrite_text(QString& text) {
    // The isDetached test matters because data() on a shared string would detach it, and the wipe
    // would then clear only the new private copy.
    if (!text.isEmpty() && text.isDetached())
        crypto::wipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
}

void wipe_text(QString& text) {
    overwrite_text(text);
    text.clear();
}

void wipe_bytes(QByteArray& bytes) {
    if (!bytes.isEmpty() && bytes.isDetached())
        crypto::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    // The array is emptied even when it was shared and could not be overwritten.
    bytes.clear();
}

}  // namespace halvesta::manager
