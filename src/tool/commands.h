// The subcommands of vorn.  Each takes its own arguments (without the
// program and subcommand names), prints its own errors, and returns the
// process exit status.
#pragma once

#include <span>
#include <string_view>

namespace vorn::tool {

using Args = std::span<const std::string_view>;

struct Command {
    std::string_view name;
    std::string_view summary;  // one line, for `vorn --help`
    std::string_view help;     // the whole text, for `vorn help NAME`
    int (*run)(Args args);
};

// Defined in make_command.cpp, list_command.cpp and apply_command.cpp.
extern const Command make_command;
extern const Command list_command;
extern const Command apply_command;

}  // namespace vorn::tool
