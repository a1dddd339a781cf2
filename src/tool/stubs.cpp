// Where vorn finds the programs that go with it (the stubs it puts in
// front of its archives, vorn-sim): beside itself in the build tree, in
// ../lib/vorn/ where it is installed.
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/constants.h"
#include "maker/archive_reader.h"
#include "maker/host.h"
#include "tool/commands.h"

namespace vorn::tool {

namespace fs = std::filesystem;

namespace {

// The order matters: stub_path takes the first directory that holds the file, so a program beside
// vorn wins over one in ../lib/vorn.
std::vector<fs::path> stub_directories()
{
    std::error_code ec;
    const fs::path self = maker::own_program(ec);
    // With no directories to search, stub_path finds nothing and stub_places gives its "nowhere"
    // text.
    if (ec)
        return {};
    const fs::path dir = self.parent_path();
    // The ".." is folded as text, without asking the file system: from /usr/bin this gives
    // /usr/lib/vorn.
    return {dir, (dir / ".." / "lib" / "vorn").lexically_normal()};
}

// Bytes of a stub with what signing writes set to zero.
std::vector<std::uint8_t> unsigned_view(std::span<const std::uint8_t> stub,
                                        const std::optional<maker::SigningFields>& fields)
{
    std::vector<std::uint8_t> bytes(stub.begin(), stub.end());
    if (fields) {
        // fill_n checks no bounds, so the stub passed in must reach past both fields. Callers pass
        // ARCHIVE_OFFSET bytes, the length of the stub the fields were read from.
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(fields->checksum_at), 4, 0);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(fields->certificate_entry_at), 8,
                    0);
    }
    return bytes;
}

struct KnownStub {
    std::string_view name;
    std::optional<maker::SigningFields> fields;
    std::vector<std::uint8_t> bytes;  // the unsigned view
};

// The installed stubs, read once.
const std::vector<KnownStub>& known_stubs()
{
    // Built on the first call and kept for the life of the process, so a stub installed or
    // replaced later is not noticed.
    static const std::vector<KnownStub> stubs = [] {
        std::vector<KnownStub> found;
        for (const std::string_view name : stub_names) {
            const std::optional<fs::path> path = stub_path(stub_file_name(name));
            if (!path)
                continue;
            try {
                const std::vector<std::uint8_t> bytes = maker::read_whole_file(*path);
                // Only a stub of exactly ARCHIVE_OFFSET bytes can equal the head that
                // installed_stub_of cuts from a file.
                if (bytes.size() != static_cast<std::size_t>(ARCHIVE_OFFSET))
                    continue;
                const auto fields = maker::signing_fields(bytes);
                found.push_back({name, fields, unsigned_view(bytes, fields)});
            } catch (const std::system_error&) {
                // A stub that cannot be read names no file.
            }
        }
        return found;
    }();
    return stubs;
}

}  // namespace

std::string_view stub_file_name(std::string_view stub)
{
    return stub == "native" ? "vornpatch" : stub == "dos" ? "vornpatch.exe" : "vornpatch-win.exe";
}

std::optional<std::string_view> installed_stub_of(std::span<const std::uint8_t> file)
{
    if (file.size() < static_cast<std::size_t>(ARCHIVE_OFFSET))
        return std::nullopt;
    const auto head = file.first(static_cast<std::size_t>(ARCHIVE_OFFSET));
    // The signing fields come from the installed stub, not from the file, so both sides have the
    // same bytes zeroed and a signature on either does not prevent a match.
    for (const KnownStub& stub : known_stubs())
        if (unsigned_view(head, stub.fields) == stub.bytes)
            return stub.name;
    return std::nullopt;
}

std::optional<fs::path> stub_path(std::string_view file_name)
{
    for (const fs::path& dir : stub_directories()) {
        // With the error code, a directory that is missing or cannot be read counts as not holding
        // the file instead of throwing.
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
    // The count guards against short files: an empty or unopenable one gives 0 and ends as none,
    // while two bytes are enough for MZ.
    if (in.gcount() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return ProgramHeader::elf;
    if (in.gcount() >= 2 &&
        ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M')))
        return ProgramHeader::mz;
    return ProgramHeader::none;
}

}  // namespace vorn::tool
