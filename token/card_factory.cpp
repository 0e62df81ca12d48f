#include <cstdio>
#include <string>

#include "token/card.h"
#include "token/os/card_os.h"

namespace halvesta::token {

// The card OS on the token's image: an existing image is loaded; when there is no such file a
// new factory token (or a raw blank card) is made and written. An image path that cannot be
// looked at (a dangling link, say), a corrupt image or an unwritable one stops the program.
std::unique_ptr<card> make_card(const card_options& options) {
    std::string why;
    auto c = open_card({options.image_path, options.blank, options.cd_sectors}, &why);
    if (!c) {
        std::fprintf(stderr, "halvesta-token: %s\n", why.c_str());
        return nullptr;
    }
    return c;
}

}  // namespace halvesta::token
