// The token image loader on mutated images. Input: one mode byte, then the image. An even mode
// byte loads the bytes as they are (the header checks and the digest see every mutation); an
// odd one first sets the header's body length and digest to match the body, so the body's
// parser sees mutations a digest would otherwise stop. Every load must either be refused with
// a reason or be whole: the state loaded encodes back to exactly the bytes it came from (an
// image of the older version 1 to a version 2 image that does so).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "token/os/image.h"

using namespace halvesta::token;

namespace {

constexpr size_t version_at = 9;  // low byte of the version
constexpr size_t length_at = 12;
constexpr size_t digest_at = 16;

void match_header_to_body(std::vector<uint8_t>& image) {
    if (image.size() < image_header_size) return;
    const auto body = std::span(image).subspan(image_header_size);
    const auto length = static_cast<uint32_t>(body.size());
    for (size_t i = 0; i < 4; ++i)
        image[length_at + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    unsigned int len = 0;
    if (EVP_Digest(body.data(), body.size(), image.data() + digest_at, &len, EVP_sha256(),
                   nullptr) != 1 ||
        len != 32)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > max_image_size) return 0;
    std::vector<uint8_t> image(data + 1, data + size);
    if (data[0] & 1) match_header_to_body(image);

    std::string why;
    const auto loaded = decode_image(image, &why);
    if (!loaded) {
        if (why.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    const auto written = encode_image(*loaded);
    if (image[version_at] == image_version_fixed_cd) {
        // A version 1 image is written as version 2, which must load and write back exactly.
        const auto again = decode_image(written);
        if (!again || encode_image(*again) != written) std::abort();
        return 0;
    }
    if (written != image) std::abort();  // something was dropped or read loosely
    return 0;
}
