#include "token/card.h"
#include "token/health_card.h"

namespace halvesta::token {

// Stage one: the liveness-probe card. The image and blank options are accepted and kept for
// the card OS, which takes over behind this factory.
std::unique_ptr<card> make_card(const card_options&)
{
    return std::make_unique<health_card>();
}

}  // namespace halvesta::token
