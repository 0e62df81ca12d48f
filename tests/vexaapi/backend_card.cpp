// The token for the scenarios: the card OS in this process, in memory, behind a fake PC/SC
// layer that carries every APDU to it.
#include <memory>

#include "platform/testing/fake_pcsc.h"
#include "tests/vexaapi/token_fixture.h"
#include "token/os/card_os.h"

namespace halvesta::vexaapi::test {

void start_backend() {
    struct backend {
        platform::testing::fake_pcsc pcsc;
        platform::pcsc_override installed{pcsc};
        std::unique_ptr<token::card_os> card;
    };
    static backend* b = [] {
        auto* made = new backend;
        std::string why;
        made->card = token::open_card({}, &why);
        made->pcsc.add_reader(token_reader, true);
        made->pcsc.set_responder([made](const std::string&, std::span<const uint8_t> apdu) {
            return made->card->process(apdu);
        });
        return made;
    }();
    ASSERT_NE(b->card, nullptr);
}

}  // namespace halvesta::vexaapi::test
