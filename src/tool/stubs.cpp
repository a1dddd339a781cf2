// Where vorn finds the programs that go with it (the stubs it puts in
// front of its archives, vorn-sim): beside itself in the build tree, in
// ../lib/vorn/ where it is installed.
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "maker/host.h"
#include "tool/commands.h"

namespace vorn::tool {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> stub_directories()
{
    std::error_code ec;
    const fs::path self = maker::own_program(ec);
    if (ec)
        return {};
    const fs::path dir = self.parent_path();
    return {dir, (dir / ".." / "lib" / "vorn").lexically_normal()};
}

}  // namespace

std::optional<fs::path> stub_path(std::string_view file_name)
{
    for (const fs::path& dir : stub_directories()) {
        std::error_code ec;
        if (fs::is_regular_file(dir / file_name, ec))
            return dir / file_name;
    }
    return std::nullopt;
}

std::string stub_places()
{
    std::string text;
    for (const fs::path& dir : stub_directories())
        text += (text.empty() ? "" : " and ") + dir.generic_string() + "/";
    return text.empty() ? "nowhere: vorn cannot tell where it is installed" : text;
}

ProgramHeader program_header(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    if (in.gcount() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return ProgramHeader::elf;
    if (in.gcount() >= 2 &&
        ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M')))
        return ProgramHeader::mz;
    return ProgramHeader::none;
}

}  // namespace vorn::tool
