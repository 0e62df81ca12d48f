// halvesta-token: plays the token's card to pcscd through vpcd until SIGTERM or SIGINT.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "token/card.h"
#include "token/vpcd_link.h"

namespace {

using halvesta::token::card_options;
using halvesta::token::link_options;

// 35963 and 0x8C7B are the same value as program_options' default port.
constexpr const char* usage =
    "usage: halvesta-token [--port N] [--image FILE] [--blank] [--cd-sectors N]\n"
    "  --port N          vpcd port on 127.0.0.1 (default 35963 = 0x8C7B; 0x... accepted)\n"
    "  --image FILE      the token's persistent image\n"
    "  --blank           start from a raw blank card\n"
    "  --cd-sectors N    CD area of a new image, in 2048-byte sectors (0-32768, default 8192)\n";

struct program_options {
    card_options card;
    uint16_t port = 0x8C7B;
};

// Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. Text starting with '-' is refused
// because strtoul would accept it and negate the value. Trailing characters, an empty string and
// out-of-range values all fail too.
bool parse_number(const char* text, unsigned long max, unsigned long& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtoul(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-' && value <= max;
}

// Works like parse_number but also refuses 0. For example, "0x8C7B" and "35963" both give port
// 35963.
bool parse_port(const char* text, uint16_t& port) {
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value == 0 || value > 0xFFFF)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Returns 0 on success, else the exit code (2 for bad use, 0 for --help).
int parse(int argc, char** argv, program_options& out, bool& help) {
    // An option that takes a value uses the next argument through ++i. When such an option is the
    // last argument, has_value is false and it falls into the unknown-option branch. A repeated
    // option overrides the earlier one. --help only sets a flag, so an error anywhere else on the
    // line still exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--blank") {
            out.card.blank = true;
        } else if (arg == "--port" && has_value) {
            if (!parse_port(argv[++i], out.port)) {
                std::fprintf(stderr, "halvesta-token: bad port '%s'\n", argv[i]);
                return 2;
            }
        } else if (arg == "--cd-sectors" && has_value) {
            unsigned long sectors = 0;
            if (!parse_number(argv[++i], 32768, sectors)) {
                std::fprintf(stderr, "halvesta-token: bad CD area size '%s'\n", argv[i]);
                return 2;
            }
            out.card.cd_sectors = static_cast<uint32_t>(sectors);
        } else if (arg == "--image" && has_value) {
            out.card.image_path = argv[++i];
        } else {
            std::fprintf(stderr, "halvesta-token: unknown or incomplete option '%s'\n%s", argv[i],
                         usage);
            return 2;
        }
    }
    return 0;
}

// SIGTERM and SIGINT are taken through a descriptor the link can wait on.
int stop_descriptor() {
    // The signals have to be blocked before signalfd is made, so that they stay pending and are
    // read from the descriptor instead of ending the process by their default action.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
    program_options options;
    bool help = false;
    if (const int rc = parse(argc, argv, options, help); rc != 0) return rc;
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }

    // Made before the card, so a SIGTERM or SIGINT that arrives during startup stays queued for
    // the link.
    const int stop_fd = stop_descriptor();
    if (stop_fd < 0) {
        std::perror("halvesta-token: signalfd");
        return 1;
    }
    auto card = halvesta::token::make_card(options.card);
    if (!card) {
        std::fprintf(stderr, "halvesta-token: cannot start the card (image '%s')\n",
                     options.card.image_path.c_str());
        return 1;
    }

    link_options link;
    link.port = options.port;
    // Each log line goes to stderr with the process id, and the line's length is passed explicitly
    // because a string_view need not end with a NUL.
    link.log = [](std::string_view line) {
        std::fprintf(stderr, "halvesta-token[%d]: %.*s\n", static_cast<int>(getpid()),
                     static_cast<int>(line.size()), line.data());
    };
    halvesta::token::run_vpcd_link(*card, stop_fd, link);
    close(stop_fd);
    return 0;
}
