// A raw pcsc-lite connection to one virtual token, for tests and benchmarks run under
// tools/vtoken.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvesta::token::testing {

inline constexpr char first_reader[] = "PylcorTessivar Token 00 00";

class pcsc_link {
public:
    pcsc_link();
    ~pcsc_link();
    pcsc_link(const pcsc_link&) = delete;
    pcsc_link& operator=(const pcsc_link&) = delete;

    // Connects (T=1, shared) once a card is in the reader; false after about 20 s without one.
    bool connect(const std::string& reader = first_reader);
    void disconnect();
    // Resets the card (its volatile state goes) and stays connected; false when that fails.
    bool reset();
    // Data + SW; empty when the exchange failed (card gone).
    std::vector<uint8_t> transmit(std::span<const uint8_t> apdu);

private:
    long context_ = 0;
    long card_ = 0;
    bool connected_ = false;
};

}  // namespace halvesta::token::testing
