/*
 * Reads what the library reports about each token into token_record values and keeps them in a
 * token_table with a current position. enumerate rebuilds the table from scratch in a fixed order:
 * find the tokens, connect to all of them, then read every record. The first failure ends the
 * rebuild with the table empty and a result naming the failing call. After a success the first
 * token is current and every token is marked logged out.
 */
#include "manager/core/token_table.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace halvesta::manager {

namespace {

// A zero-terminated text from a fixed buffer that the library filled; never reads past it.
QString text_of(const char* buffer, std::size_t size) {
    // strnlen stops at the buffer's size, so a buffer filled without a terminating NUL still
    // yields at most `size` bytes.
    return QString::fromUtf8(buffer, static_cast<qsizetype>(strnlen(buffer, size)));
}

// The NUL-separated names of container_load_all, within the bytes it says it used.
QStringList container_names(const std::vector<char>& buffer, int used) {
    QStringList names;
    // `used` is clamped to the range from 0 to the buffer size, so a negative or oversized count
    // cannot read past the buffer.
    const std::size_t end = std::min(static_cast<std::size_t>(std::max(used, 0)), buffer.size());
    for (std::size_t pos = 0; pos < end;) {
        const std::size_t length = strnlen(&buffer[pos], end - pos);
        if (length > 0) names << QString::fromUtf8(&buffer[pos], static_cast<qsizetype>(length));
        // Skips the separator; a last name without a NUL is still kept, so "ab\0cd" with used 5
        // gives ["ab", "cd"].
        pos += length + 1;
    }
    return names;
}

}  // namespace

int read_token_record(token_api& api, int idx, token_record& out) {
    char serial[HMGR_SERIAL_SIZE] = {};
    char label[HMGR_LABEL_SIZE] = {};
    char manufacturer[HMGR_MANUFACTURER_SIZE] = {};
    char model[HMGR_MODEL_SIZE] = {};
    std::array<int, HMGR_TOKEN_INFO_INTS> info{};
    const int rv = api.token_get_info(idx, serial, label, manufacturer, model, info.data());
    // On failure `out` is left untouched.
    if (rv != HMGR_OK) return rv;
    out.index = idx;
    out.serial = text_of(serial, sizeof serial);
    out.label = text_of(label, sizeof label);
    out.manufacturer = text_of(manufacturer, sizeof manufacturer);
    out.model = text_of(model, sizeof model);
    out.info = info;

    std::vector<char> names(HMGR_CONTAINER_LIST_SIZE, '\0');
    int length = HMGR_CONTAINER_LIST_SIZE;
    // A failed container listing leaves the record with no containers but still counts as success.
    out.containers = api.container_load_all(idx, names.data(), &length) == HMGR_OK
                         ? container_names(names, length)
                         : QStringList{};
    return HMGR_OK;
}

void token_table::clear() {
    tokens_.clear();
    current_ = -1;
}

enumeration_result token_table::enumerate(token_api& api) {
    // Cleared first, so any failure below leaves an empty table with no current token.
    clear();
    std::array<int, max_tokens> indices{};
    // Passed in as the capacity of `indices`.
    int found = max_tokens;
    if (int rv = api.token_find(indices.data(), &found); rv != HMGR_OK)
        return {false, rv, "token_find"};
    // Clamped in case the library reports more than max_tokens or a negative count.
    found = std::clamp(found, 0, max_tokens);
    if (found == 0) return {false, HMGR_E_NO_TOKEN, "token_find"};

    const auto listed = std::span(indices).first(static_cast<std::size_t>(found));
    // Every token is connected before any is read; the first connect failure aborts the whole
    // rebuild.
    for (int idx : listed) {
        if (int rv = api.token_connect(idx); rv != HMGR_OK) return {false, rv, "token_connect"};
    }
    QList<token_record> read;
    for (int idx : listed) {
        token_record record;
        if (int rv = read_token_record(api, idx, record); rv != HMGR_OK)
            return {false, rv, "token_get_info"};
        read << record;
    }
    // The table is replaced only after every record has been read, so a partial read never shows
    // up in it.
    tokens_ = std::move(read);
    current_ = 0;
    mark_all_logged_out();
    return {true, HMGR_OK, ""};
}

const token_record* token_table::current() const {
    // Null when the table is empty or nothing is selected.
    return current_ >= 0 && current_ < count() ? &tokens_[current_] : nullptr;
}

token_record* token_table::current() {
    return current_ >= 0 && current_ < count() ? &tokens_[current_] : nullptr;
}

bool token_table::select(int position) {
    // An out-of-range position leaves the current selection unchanged.
    if (position < 0 || position >= count()) return false;
    current_ = position;
    return true;
}

void token_table::mark_all_logged_out() {
    for (token_record& t : tokens_) t.state = session_state::logged_out;
}

bool token_table::any_uninitialised() const {
    return std::any_of(tokens_.begin(), tokens_.end(),
                       [](const token_record& t) { return !t.initialised(); });
}

}  // namespace halvesta::manager
