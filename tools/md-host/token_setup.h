// Host-side preparation of a token, outside the minidriver: formatting it as the manager does
// (SO PIN, user PIN, the minidriver files), so that scenarios start from a formatted token.
#pragma once

#include <string>

namespace halvesta::mdhost {

// Formats the token in `reader` (or the first token reader with a card). 0 on success.
unsigned format_token(const std::string& reader, const std::string& so_pin,
                      const std::string& user_pin);

}  // namespace halvesta::mdhost
