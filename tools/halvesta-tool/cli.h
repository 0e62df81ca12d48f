#pragma once
// The command line's shared types: the table of subcommands (data), parsed arguments, the two
// errors a handler may raise (a usage error, exit 2; a library failure, exit 1).
#include "tools/halvesta-tool/output.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvesta::tool {

// One option of a subcommand: "--name" with a value (`value` names it in the help) or a flag.
struct option_spec {
    const char* name;
    const char* value;  // nullptr: a flag
    const char* help;
};

struct arguments {
    std::map<std::string, std::string> options;  // "--name" -> value ("" for flags)
    std::vector<std::string> positionals;
    bool json = false;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::optional<std::string> get(const std::string& name) const;
};

// Handlers fill `out` and return; failures are thrown.
using handler = void (*)(const arguments& args, value& out);

struct command {
    const char* noun;
    const char* verb;
    const char* positionals;  // shown in the usage line, e.g. "NAME"; "" for none
    size_t positional_count;
    std::vector<option_spec> options;
    handler run;
    const char* help;
};

std::span<const command> commands();

// A usage error (exit status 2): the sentence shown.
struct usage_error {
    std::string message;
};

// A failure reported by the library (exit status 1): its code and what was being done.
struct failure {
    int code;
    std::string doing;
};

// The options every subcommand takes.
std::span<const option_spec> global_options();

// Parses argv[1..]: the subcommand and its arguments. With `help` set, `cmd` names the command
// whose help was asked for, or is null for the overview.
struct parsed {
    const command* cmd = nullptr;
    arguments args;
    bool help = false;
};
parsed parse(int argc, char** argv);

std::string usage_text(const command* cmd);

}  // namespace halvesta::tool
