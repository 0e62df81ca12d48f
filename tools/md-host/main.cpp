// md-host: plays the smart card base provider for the minidriver library.
//
//   md-host [--library PATH] [--reader NAME] [--pin PIN] [--so-pin PIN] [--new-pin PIN]
//           [--format] SCENARIO...
//   md-host --list
//
// --format first formats the token (outside the minidriver) with the SO and user PINs. Each
// scenario runs on a fresh connection and context, prints its calls and checks; the exit code
// is 1 when a check failed, 2 for bad use.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/md-host/scenario.h"
#include "tools/md-host/token_setup.h"

#ifndef HALVESTA_MD_DEFAULT_LIBRARY
#define HALVESTA_MD_DEFAULT_LIBRARY "libhalvesta_minidriver.so"
#endif

using namespace halvesta::mdhost;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: md-host [--library PATH] [--reader NAME] [--pin PIN] [--so-pin PIN]\n"
                 "               [--new-pin PIN] [--format] SCENARIO...\n"
                 "       md-host --list\n");
    return 2;
}

const scenario* find(const std::string& name) {
    for (const scenario& s : scenario_registry()) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered: lines in order with the library's and tools' output (Windows' C library has no
    // line buffering).
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    options opts;
    opts.library = HALVESTA_MD_DEFAULT_LIBRARY;
    bool format = false;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (a == "--list") {
            for (const scenario& s : scenario_registry()) std::printf("%-16s %s\n", s.name, s.summary);
            return 0;
        }
        if (a == "--format") {
            format = true;
        } else if (a == "--library" || a == "--reader" || a == "--pin" || a == "--so-pin" ||
                   a == "--new-pin") {
            std::string& field = a == "--library" ? opts.library
                                 : a == "--reader" ? opts.reader
                                 : a == "--pin"    ? opts.user_pin
                                 : a == "--so-pin" ? opts.so_pin
                                                   : opts.new_pin;
            if (!value(field)) return usage();
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            if (!find(a)) {
                std::fprintf(stderr, "md-host: no scenario \"%s\" (--list)\n", a.c_str());
                return 2;
            }
            names.push_back(a);
        }
    }
    if (names.empty() && !format) return usage();
    if (format && format_token(opts.reader, opts.so_pin, opts.user_pin) != 0) return 1;

    int failures = 0;
    for (const std::string& name : names) {
        const scenario* s = find(name);
        std::printf("== %s: %s\n", s->name, s->summary);
        md_host host(opts.library);
        if (!host.ok() || !host.connect(opts.reader)) {
            std::printf("FAIL: cannot start the host\n");
            ++failures;
            continue;
        }
        checker check;
        run_context ctx{host, opts, check};
        s->run(ctx);
        failures += check.failures();
        std::printf("== %s: %s\n", s->name, check.failures() == 0 ? "passed" : "FAILED");
    }
    return failures == 0 ? 0 : 1;
}
