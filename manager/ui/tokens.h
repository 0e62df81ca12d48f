#pragma once
// The tokens the window shows: what enumeration read of each (token_get_info) and its session
// state. Enumeration runs as the start-up and the device events ask: token_find, token_connect
// for each index, token_get_info for each; the first failure stops it.

#include <array>
#include <vector>

#include <QString>

#include "mgrlib/halvesta_mgrlib.h"

namespace halvesta::manager {

class token_api;

struct token_record {
    int index = 0;  // the library's index (token_find)
    QString serial, label, manufacturer, model;
    std::array<int, HMGR_TOKEN_INFO_INTS> info{};
    int session = 1;            // 1 not logged in, 2 logged in
    bool reload_certs = false;  // a "LoadCert" came while another page was shown

    int info_at(int which) const { return info[static_cast<std::size_t>(which)]; }
    bool initialised() const { return info_at(HMGR_INFO_INITIALISED) == 1; }
    // The name of the token's tree node.
    QString node_name() const { return label.trimmed(); }
};

// Reads the tokens present into `out` (cleared first). False when none was found or a step
// failed; the tokens read before the failure stay in `out`.
bool enumerate_tokens(token_api& api, std::vector<token_record>& out);

// token_get_info of one token into `record`; false on failure (record unchanged).
bool read_token_info(token_api& api, int index, token_record& record);

}  // namespace halvesta::manager
