// The subcommands of vorn.  Each takes its own arguments (without the
// program and subcommand names), prints its own errors, and returns the
// process exit status.
#pragma once

#include <cstdint>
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

// The stubs installed with vorn, by the names --stub knows them by:
// native, dos, windows.
inline constexpr std::string_view stub_names[] = {"native", "dos", "windows"};
// The file of the stub of that name (vornpatch, vornpatch.exe,
// vornpatch-win.exe).
std::string_view stub_file_name(std::string_view stub);
// The stub file_name where vorn is installed: beside the vorn program (the
// build tree), else in ../lib/vorn/ from it.
std::optional<std::filesystem::path> stub_path(std::string_view file_name);
// The name of the installed stub whose bytes file starts with, or none.
// Signing a Windows patch rewrites the PE header's checksum and its
// certificate table's entry, inside the stub's bytes: those are left out
// of the comparison.
std::optional<std::string_view> installed_stub_of(std::span<const std::uint8_t> file);
// Those places, for messages.
std::string stub_places();
// How file starts: as a program does, with an ELF or an MZ header (a DOS
// or Windows program), or as neither.
enum class ProgramHeader { none, elf, mz };
ProgramHeader program_header(const std::filesystem::path& file);

}  // namespace vorn::tool
