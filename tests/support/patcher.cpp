/*
 * Supplies what tests compare the patcher against: its exit codes and file names, taken from the
 * source header when the test program starts, and the text it should print, put together from
 * small pieces. It also builds the patch executables. The texts end their lines with '\n' alone;
 * dos_text() turns a finished one into its DOS form.
 */
#include "support/patcher.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "maker/patch_executable.h"

namespace vorn::test {

long constant_from_source(const fs::path& header, std::string_view name)
{
    std::ifstream in(header);
    std::string line;
    // regex_match must cover the whole line, so the final ".*" admits a trailing comment.
    std::regex define("^#define " + std::string(name) + "\\s+(0x[0-9A-Fa-f]+|[0-9]+)L?\\b.*");
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_match(line, match, define))
            return std::stol(match[1].str(), nullptr, 0);
    throw std::runtime_error("no #define " + std::string(name) + " in " + header.string());
}

std::string text_constant_from_source(const fs::path& header, std::string_view name)
{
    std::ifstream in(header);
    std::string line;
    std::regex define("^#define " + std::string(name) + "\\s+\"([^\"]*)\".*");
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_match(line, match, define))
            return match[1].str();
    throw std::runtime_error("no #define " + std::string(name) + " in " + header.string());
}

// These are set before main, so a missing #define ends the test program at once. Initialisers in
// other source files must not use them, as the order between files is not fixed.
const int exit_fatal = static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_FATAL"));
const int exit_incomplete =
    static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_INCOMPLETE"));
const std::string stamp_file_name = text_constant_from_source(VORN_CONSTANTS_H, "STAMP_FILE_NAME");
const std::string stamp_temp_name = text_constant_from_source(VORN_CONSTANTS_H, "STAMP_TEMP_NAME");
const std::string temp_file_name = text_constant_from_source(VORN_CONSTANTS_H, "TEMP_FILE_NAME");

fs::path make_patch_executable(const fs::path& dir, const Bytes& archive, std::string_view name,
                               const fs::path& stub)
{
    const fs::path out = dir / name;
    maker::write_patch_executable(stub, archive, out);
    return out;
}

std::string run_opening(std::string_view target)
{
    return "Vorn Self Extracting Patcher 1.0 - (c) 2026 the Vorn developers\n"
           "Patching Directory: '" +
           std::string(target) + "'\n";
}

const std::string completion_line = "VORN Self Extraction Complete." + std::string(32, ' ') + "\n";

std::string progress(long figure)
{
    // Exactly enough for the longest 64-bit figure: 10 characters of text, 20 of number, the '\r'
    // and the terminator.
    char line[32];
    std::snprintf(line, sizeof line, "Writing...%8ld\r", figure);
    return line;
}

// 79 blanks, not 80, so that the cursor does not wrap to the next line of an 80-column screen.
const std::string progress_wipe = "\r" + std::string(79, ' ') + "\r";

std::string one_chunk(long origin)
{
    return progress(origin) + progress_wipe;
}

std::string added(const std::string& name)
{
    return "Add   : " + name + "\n" + one_chunk(0);
}

std::string question(const std::string& message)
{
    return "*ERROR: " + message + "\nDo you wish to continue anyway?";
}

Bytes stamp_of(std::uint16_t number)
{
    // Low byte first: 0x1234 gives 34 12.
    return {static_cast<std::uint8_t>(number & 0xFF), static_cast<std::uint8_t>(number >> 8)};
}

std::string dos_text(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // The lone '\r' of a progress line passes unchanged. Convert a text only once, since a
        // second pass would give "\r\r\n".
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace vorn::test
