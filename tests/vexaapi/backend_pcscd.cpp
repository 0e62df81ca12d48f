// The token for the scenarios: halvesta-token in the virtual reader, through pcscd.
#include "tests/vexaapi/token_fixture.h"

namespace halvesta::vexaapi::test {

void start_backend() {}

}  // namespace halvesta::vexaapi::test
