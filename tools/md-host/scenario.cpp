/*
 * Holds what every scenario shares: the process-wide list that registrar objects add their tables
 * to, the checker that prints each check and counts failures, and two helpers. One helper widens
 * text; the other computes the administrator's answer to a challenge.
 */
#include "tools/md-host/scenario.h"

#include <cstdarg>

#include "crypto/cipher.h"
#include "crypto/digest.h"

namespace halvesta::mdhost {

// A function-local static, so tables registered from static initialisers in other files find the
// vector built, whatever order the files are initialised in.
std::vector<scenario>& scenario_registry() {
    static std::vector<scenario> all;
    return all;
}

bool checker::expect(bool ok, const char* what, ...) {
    std::printf("  %s: ", ok ? "ok  " : "FAIL");
    va_list args;
    va_start(args, what);
    std::vprintf(what, args);
    va_end(args);
    std::printf("\n");
    if (!ok) ++failures_;
    return ok;
}

// Prints the description and then the result's name, adding the expected name only on a mismatch,
// so a passing line shows just the one result.
bool checker::expect_rc(DWORD rc, DWORD expected, const char* what, ...) {
    const bool ok = rc == expected;
    std::printf("  %s: ", ok ? "ok  " : "FAIL");
    va_list args;
    va_start(args, what);
    std::vprintf(what, args);
    va_end(args);
    std::printf(" -> %s", result_name(rc).c_str());
    if (!ok) std::printf(" (expected %s)", result_name(expected).c_str());
    std::printf("\n");
    if (!ok) ++failures_;
    return ok;
}

// Each byte becomes one UTF-16 code unit unchanged, so only ASCII text comes out as the same
// characters.
std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::vector<uint8_t> admin_response(const std::string& so_pin, std::span<const uint8_t> challenge) {
    const std::span<const uint8_t> pin(reinterpret_cast<const uint8_t*>(so_pin.data()),
                                       so_pin.size());
    auto hash = crypto::digest(crypto::digest_alg::sha256, pin);
    // A failure of either the digest or the encryption gives an empty vector, and callers see
    // nothing beyond that empty result.
    if (!hash) return {};
    // The key is the first 16 of SHA-256's 32 bytes, so the cipher is AES-128; ECB takes no IV,
    // hence the empty span.
    auto out = crypto::aes_crypt(crypto::aes_mode::ecb, crypto::direction::encrypt,
                                 std::span(*hash).first(16), {}, challenge);
    return out ? *out : std::vector<uint8_t>{};
}

}  // namespace halvesta::mdhost
