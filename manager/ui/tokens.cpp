/*
 * Reads tokens through token_api into token_record values. enumerate_tokens finds the indices,
 * connects every token first, then reads each one with read_token_info. read_token_info turns the
 * fixed character buffers into UTF-8 strings.
 */
#include "manager/ui/tokens.h"

#include "manager/core/token_api.h"

namespace halvesta::manager {

namespace {

QString from_buffer(const char* buffer, std::size_t size) {
    // The text stops at the first zero byte or at the buffer's end, so a field filled right to the
    // end without a terminator is still read within its bounds.
    return QString::fromUtf8(buffer, static_cast<qsizetype>(qstrnlen(buffer, size)));
}

}  // namespace

bool read_token_info(token_api& api, int index, token_record& record) {
    char serial[HMGR_SERIAL_SIZE] = {};
    char label[HMGR_LABEL_SIZE] = {};
    char manufacturer[HMGR_MANUFACTURER_SIZE] = {};
    char model[HMGR_MODEL_SIZE] = {};
    std::array<int, HMGR_TOKEN_INFO_INTS> info{};
    if (api.token_get_info(index, serial, label, manufacturer, model, info.data()) != HMGR_OK)
        return false;
    record.index = index;
    record.serial = from_buffer(serial, sizeof serial);
    record.label = from_buffer(label, sizeof label);
    record.manufacturer = from_buffer(manufacturer, sizeof manufacturer);
    record.model = from_buffer(model, sizeof model);
    record.info = info;
    return true;
}

bool enumerate_tokens(token_api& api, std::vector<token_record>& out) {
    out.clear();
    int indices[HMGR_TOKEN_LIST_MAX] = {};
    // count goes in as the array's capacity and comes back as the number found; a larger answer is
    // cut to the capacity below.
    int count = HMGR_TOKEN_LIST_MAX;
    if (api.token_find(indices, &count) != HMGR_OK || count <= 0) return false;
    if (count > HMGR_TOKEN_LIST_MAX) count = HMGR_TOKEN_LIST_MAX;
    for (int i = 0; i < count; ++i) api.token_connect(indices[i]);
    for (int i = 0; i < count; ++i) {
        token_record record;
        if (!read_token_info(api, indices[i], record)) return false;
        out.push_back(record);
    }
    return true;
}

}  // namespace halvesta::manager
