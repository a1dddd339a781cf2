// The subcommands of vorn.  Each takes its own arguments (without the
// program and subcommand names), prints its own errors, and returns the
// process exit status.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The stub file_name (vornpatch, vornpatch.exe) where vorn is installed:
// beside the vorn program (the build tree), else in ../lib/vorn/ from it.
std::optional<std::filesystem::path> stub_path(std::string_view file_name);
// Those places, for messages.
std::string stub_places();
// How file starts: as a program does, with an ELF or an MZ header (a DOS
// or Windows program), or as neither.
enum class ProgramHeader { none, elf, mz };
ProgramHeader program_header(const std::filesystem::path& file);

}  // namespace vorn::tool
