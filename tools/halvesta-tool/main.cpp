// halvesta-tool: a command line over the management library. Parses, runs one handler, prints
// its result; failures exit 1 with the library's code, usage errors exit 2.
#include "tools/halvesta-tool/cli.h"
#include "tools/halvesta-tool/session.h"

#include <cstdio>
#include <string>

using namespace halvesta::tool;

int main(int argc, char** argv) {
    bool json = false;
    // The raw arguments are scanned for --json before parsing, stopping at "--", so a failure
    // thrown by parse itself can still be reported in JSON.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
        if (std::string(argv[i]) == "--json") json = true;
    try {
        const parsed p = parse(argc, argv);
        if (p.help) {
            std::fputs(usage_text(p.cmd).c_str(), stdout);
            return 0;
        }
        value out = value::make_object();
        p.cmd->run(p.args, out);
        // Normal output follows the parsed flag; usage errors always go to stderr as plain text.
        const std::string text = p.args.json ? to_json(out) : to_text(out);
        std::fputs(text.c_str(), stdout);
        // A failed flush, such as a closed pipe, turns a finished run into exit 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const usage_error& e) {
        std::fprintf(stderr, "halvesta-tool: %s\n(see halvesta-tool --help)\n", e.message.c_str());
        return 2;
    } catch (const failure& f) {
        const std::string sentence = code_sentence(f.code);
        // Cast to unsigned so a negative code prints as its 8 hex digits in two's complement.
        std::fprintf(stderr, "halvesta-tool: 0x%08X: %s (%s)\n", static_cast<unsigned>(f.code),
                     sentence.c_str(), f.doing.c_str());
        if (json) {
            value err = value::make_object();
            value& e = err.set("error", value::make_object());
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(f.code));
            e.set("code", code);
            e.set("message", sentence);
            e.set("doing", f.doing);
            std::fputs(to_json(err).c_str(), stdout);
        }
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "halvesta-tool: %s\n", e.what());
        return 1;
    }
}
