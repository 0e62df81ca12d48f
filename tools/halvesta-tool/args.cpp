// The one argument parser: `halvesta-tool [global options] NOUN VERB [options] [args]`, options
// as `--name value` or `--name=value`, anywhere after the program name.
#include "tools/halvesta-tool/cli.h"

#include <cstring>

namespace halvesta::tool {
namespace {

// Options accepted with every subcommand. An entry with a null value name is a flag. The help text
// lists them in this order.
constexpr option_spec globals[] = {
    {"--module", "PATH", "the PKCS#11 module (default: $HALVESTA_MODULE, else the built module)"},
    {"--token", "SERIAL|INDEX", "the token: its serial, or its index in `token list` (default 0)"},
    {"--json", nullptr, "print JSON instead of text"},
    {"--help", nullptr, "show help"},
};

// The global options are searched first, so a global name wins over a subcommand option of the
// same name. With a null cmd, only global options are found.
const option_spec* find_option(const command* cmd, const std::string& name) {
    for (const option_spec& o : globals)
        if (name == o.name) return &o;
    if (cmd != nullptr)
        for (const option_spec& o : cmd->options)
            if (name == o.name) return &o;
    return nullptr;
}

// Returns the first entry of commands() whose noun and verb both match.
const command* find_command(const std::string& noun, const std::string& verb) {
    for (const command& c : commands())
        if (noun == c.noun && verb == c.verb) return &c;
    return nullptr;
}

}  // namespace

std::span<const option_spec> global_options() { return globals; }

std::optional<std::string> arguments::get(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

// Works in two passes. The first splits argv into words and options as written. The second
// validates the options once the subcommand is known. For example, `token list --json` gives the
// words {token, list} and the option {--json, no value}.
parsed parse(int argc, char** argv) {
    parsed p;
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::optional<std::string>>> raw;  // options as written
    bool options_end = false;  // after "--" every word is an argument (a label like "--x")
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!options_end && a == "--") {
            options_end = true;
            continue;
        }
        // Any word not starting with "--" is a word, so a single-dash "-x" is kept as an argument.
        if (options_end || a.rfind("--", 0) != 0) {
            words.push_back(a);
            continue;
        }
        const auto eq = a.find('=');
        if (eq != std::string::npos)
            raw.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        else
            raw.emplace_back(a, std::nullopt);
        // An option that takes a value consumes the next word: global options anywhere, a
        // subcommand's options after its noun and verb.
        const command* known = words.size() >= 2 ? find_command(words[0], words[1]) : nullptr;
        // The subcommand is known only once its noun and verb have been seen. A subcommand option
        // written before them does not consume the next word, which then counts as a word itself.
        const option_spec* spec = find_option(known, raw.back().first);
        if (eq == std::string::npos && spec != nullptr && spec->value != nullptr) {
            // A value-taking option at the very end, written without "=", fails at once.
            if (i + 1 >= argc) throw usage_error{"option " + raw.back().first + " needs a value"};
            raw.back().second = argv[++i];
        }
    }
    // --help is looked for before any checks, so help is shown even with an unknown subcommand. In
    // that case cmd stays null.
    for (const auto& [name, val] : raw)
        if (name == "--help") p.help = true;
    if (words.size() >= 2) p.cmd = find_command(words[0], words[1]);
    if (p.cmd == nullptr) {
        if (p.help) return p;
        if (words.empty()) throw usage_error{"no subcommand given"};
        if (words.size() < 2) throw usage_error{"`" + words[0] + "` needs a verb"};
        throw usage_error{"unknown subcommand `" + words[0] + " " + words[1] + "`"};
    }
    if (p.help) return p;
    // Each option is checked against the subcommand. A repeated option keeps its last value,
    // because map assignment overwrites. Flags are stored as an empty string.
    for (const auto& [name, val] : raw) {
        const option_spec* spec = find_option(p.cmd, name);
        if (spec == nullptr)
            throw usage_error{"unknown option " + name + " for `" + std::string(p.cmd->noun) + " " +
                              p.cmd->verb + "`"};
        if (spec->value == nullptr && val.has_value())
            throw usage_error{"option " + name + " takes no value"};
        if (spec->value != nullptr && !val.has_value())
            throw usage_error{"option " + name + " needs a value"};
        p.args.options[name] = val.value_or("");
    }
    p.args.json = p.args.has("--json");
    // The words after the noun and verb must number exactly positional_count. For example, a
    // command taking one argument, given `a b c d`, gets 2 and fails.
    p.args.positionals.assign(words.begin() + 2, words.end());
    if (p.args.positionals.size() != p.cmd->positional_count)
        throw usage_error{"`" + std::string(p.cmd->noun) + " " + p.cmd->verb + "` takes " +
                          (p.cmd->positional_count == 0 ? std::string("no arguments")
                                                        : std::string(p.cmd->positionals)) +
                          ", got " + std::to_string(p.args.positionals.size())};
    return p;
}

// Builds the help text. Each option's left part is padded to 28 columns, and a longer left part
// gets two spaces before the help text instead.
std::string usage_text(const command* cmd) {
    std::string out;
    auto list = [&](std::span<const option_spec> opts) {
        for (const option_spec& o : opts) {
            std::string left = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
            if (left.size() < 28) left.resize(28, ' ');
            else left += "  ";
            out += left + o.help + "\n";
        }
    };
    // With no subcommand, prints the general usage: every subcommand with its help line, then the
    // global options.
    if (cmd == nullptr) {
        out += "usage: halvesta-tool [--module PATH] [--token SERIAL|INDEX] [--json] NOUN VERB "
               "[options]\n\nsubcommands:\n";
        for (const command& c : commands()) {
            std::string left = std::string("  ") + c.noun + " " + c.verb;
            if (left.size() < 28) left.resize(28, ' ');
            out += left + c.help + "\n";
        }
        out += "\noptions of every subcommand:\n";
        list(globals);
        out += "\n`halvesta-tool NOUN VERB --help` shows a subcommand's options.\n"
               "Exit status: 0 success, 1 failure (the library's code on standard error), "
               "2 usage error.\n";
        return out;
    }
    out += std::string("usage: halvesta-tool ") + cmd->noun + " " + cmd->verb + " [options]" +
           (cmd->positional_count ? std::string(" ") + cmd->positionals : "") + "\n\n" + cmd->help +
           "\n";
    if (!cmd->options.empty()) {
        out += "\noptions:\n";
        list(cmd->options);
    }
    out += "\noptions of every subcommand:\n";
    list(globals);
    return out;
}

}  // namespace halvesta::tool
