#pragma once
// PINs on their way from an edit field to the library: the UTF-8 bytes in a fixed buffer that is
// wiped when it goes out of scope, and the field's QString overwritten where Qt lets us. PINs are
// never logged.

#include <QString>

#include <array>
#include <cstddef>

namespace halvesta::manager {

class pin_text {
public:
    // Room for a 32-character field of any characters (at most 4 UTF-8 bytes each).
    static constexpr std::size_t capacity = 128;

    pin_text() = default;
    // Takes the UTF-8 form of `text`; a longer text keeps its length but no bytes (size() then
    // reports it, and every length check refuses it before the bytes are used).
    explicit pin_text(const QString& text);
    ~pin_text();
    pin_text(const pin_text&) = delete;
    pin_text& operator=(const pin_text&) = delete;

    // Zero-terminated UTF-8.
    const char* c_str() const { return bytes_.data(); }
    // Bytes of UTF-8, as the token counts a PIN's length.
    int size() const { return static_cast<int>(size_); }
    bool empty() const { return size_ == 0; }
    // The bytes, zero-padded to `width` (at most capacity), e.g. the library's 32-byte PIN fields.
    void copy_padded(char* out, std::size_t width) const;

private:
    std::array<char, capacity + 1> bytes_{};
    std::size_t size_ = 0;
};

// The three fields of a PIN change: the PIN that proves the right to change (the old PIN or the
// SO PIN) and the new PIN typed twice. Takes the PINs, then wipes all three fields.
struct pin_change {
    pin_change(QString& proof_field, QString& new1_field, QString& new2_field);
    const bool same;  // the new PIN was typed the same both times
    const pin_text proof;
    const pin_text fresh;
};

// Overwrites the characters of `text` with zeros when this copy is their only owner (a shared
// copy would detach first, so the wipe would miss the shared characters: those belong to their
// other owner, e.g. the edit field, which clears itself).
void overwrite_text(QString& text);
// overwrite_text, then empties it.
void wipe_text(QString& text);
void wipe_bytes(QByteArray& bytes);

}  // namespace halvesta::manager
