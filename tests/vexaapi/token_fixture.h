// Scenarios against a real token through the flat device API. The same tests run in two
// programs: over the card OS in this process under a fake PC/SC layer, and over
// halvesta-token through pcscd (tools/vtoken). Each test formats the token first.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "vexaapi/proofs.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::vexaapi::test {

inline constexpr const char* token_reader = "PylcorTessivar Token 00 00";
inline constexpr std::string_view so_pin = "12345678";
inline constexpr std::string_view user_pin = "87654321";
inline constexpr uint8_t so_tries = 15;
inline constexpr uint8_t user_tries = 10;

// Makes the token reachable under token_reader (the backend of the program).
void start_backend();

inline std::vector<uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

class token_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Formats the token: MF, "root" (2000) with the SO PIN (1), the user PIN (2, to be changed),
    // key credentials 3 to 10; leaves "root" current and the SO verified.
    void format();

    uint32_t verify(uint8_t id, std::string_view pin, uint32_t* tries = nullptr);

    device_base* dev = nullptr;
};

}  // namespace halvesta::vexaapi::test
