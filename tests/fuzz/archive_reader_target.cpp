// fuzz_archive_reader: the toolkit's reader on arbitrary bytes, and `vorn
// list` on them as a file, as text and as JSON.  Besides running clean under
// the sanitizers:
//   - what a complete entry points at lies inside the file (vorn apply
//     takes an add's data and an insert's bytes from there unchecked);
//   - a problem lies at most at the file's end;
//   - an archive behind a stub reads as the same archive bare, offsets
//     moved by the stub's length.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "common/constants.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/quiet_stdout.h"
#include "maker/archive_reader.h"
#include "support/support.h"
#include "tool/commands.h"

namespace {

using vorn::fuzz::check;
using vorn::maker::Archive;
using vorn::maker::ArchiveEntry;
using vorn::maker::PatchStep;

void check_inside(const Archive& archive, std::uint64_t file_size)
{
    for (const ArchiveEntry& entry : archive.entries) {
        if (!entry.complete)
            continue;
        if (entry.length)
            check(entry.data_offset + *entry.length <= file_size,
                  "an add's data runs past the end at " + std::to_string(entry.offset));
        if (entry.patch)
            for (const PatchStep& step : entry.patch->steps)
                check(step.kind == PatchStep::Kind::copy || step.offset + step.length <= file_size,
                      "an insert's data runs past the end at " + std::to_string(entry.offset));
    }
    if (archive.problem)
        check(archive.problem->offset <= file_size, "a problem beyond the end of the file");
}

// Everything the reader found, as text, with offsets from base.
std::string described(const Archive& archive, std::uint64_t base)
{
    std::string text;
    const auto add = [&](const auto& value) {
        text += std::to_string(value);
        text += ' ';
    };
    add(archive.magic_ok), add(archive.patch_number.value_or(0)), add(archive.end_command);
    add(archive.trailing_bytes);
    text += archive.first_path.value_or("-") + '|' + archive.second_path.value_or("-") + '|';
    for (const ArchiveEntry& entry : archive.entries) {
        add(entry.offset - base), add(entry.code), add(entry.complete);
        add(entry.time.value_or(0)), add(entry.length.value_or(0));
        if (entry.length)
            add(entry.data_offset - base);
        text += entry.name + '|';
        if (const auto& body = entry.patch) {
            add(body->new_time), add(body->old_length), add(body->extra_time);
            add(body->stored_crc.value_or(0)), add(body->stored_crc.has_value());
            for (const PatchStep& step : body->steps) {
                const bool copy = step.kind == PatchStep::Kind::copy;
                add(copy), add(copy ? step.offset : step.offset - base), add(step.length);
            }
        }
        text += '\n';
    }
    if (archive.problem) {
        add(archive.problem->offset - base);
        text += archive.problem->what;
    }
    return text;
}

}  // namespace

int fuzz_archive_reader_one(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> file(data, size);
    const Archive bare = vorn::maker::read_archive(file);
    check_inside(bare, size);

    if (!bare.has_stub()) {
        vorn::test::Bytes behind_stub(ARCHIVE_OFFSET + size, 0);
        std::ranges::copy(file, behind_stub.begin() + ARCHIVE_OFFSET);
        const Archive stubbed = vorn::maker::read_archive(behind_stub);
        check_inside(stubbed, behind_stub.size());
        check(stubbed.has_stub() && described(stubbed, ARCHIVE_OFFSET) == described(bare, 0),
              "the archive reads otherwise behind a stub:\n" + described(stubbed, ARCHIVE_OFFSET) +
                  "\nbare:\n" + described(bare, 0));
    }

    static const vorn::test::TempDir dir;
    const std::string path = (dir / "PATCH.EXE").string();
    vorn::test::write_file(path, vorn::test::Bytes(file.begin(), file.end()));
    vorn::fuzz::QuietStdout quiet;
    for (const bool json : {false, true}) {
        std::vector<std::string_view> args = {path};
        if (json)
            args.push_back("--json");
        const int status = vorn::tool::list_command.run(args);
        check(status == (bare.problem ? 1 : 0), "vorn list exit status " + std::to_string(status));
    }
    return 0;
}
