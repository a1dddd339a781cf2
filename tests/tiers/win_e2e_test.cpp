// The Windows stub under wine, where the scenarios (tests/scenarios/, their
// windows tier) cannot say it: the stub's own bytes, names in code page
// 437, and the lock a run holds on its directory; and the Windows stub's
// command-line words, split as the C runtime splits them.  Runs are judged
// as the scenarios are, by the exact bytes printed (with the console's CR
// LF), the exit status, the tree left behind and the attributes as wine
// keeps them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "maker/code_page.h"
#include "platform/windows_words.h"
#include "support/wine.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

constexpr std::uint16_t kNumber = 7;
// Odd seconds: Windows keeps them, as the archive does.
constexpr std::int32_t kTime = 1700000001;
const Bytes kOld10 = bytes_of("abcdefghij");

// ---- the stub itself ---------------------------------------------------------

TEST(WindowsStub, IsAConsoleProgramOfKernel32WhoseSectionsEndBeforeTheArchive)
{
    VORN_REQUIRE_WINDOWS_PROGRAMS();
    const Bytes stub = read_file(VORN_WINDOWS_STUB);
    const long offset = constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET");
    ASSERT_EQ(static_cast<long>(stub.size()), offset);
    auto u16 = [&](std::size_t at) { return std::uint32_t(stub[at] | stub[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    ASSERT_EQ(stub[0], 'M');
    ASSERT_EQ(stub[1], 'Z');
    const std::size_t pe = u32(0x3C);
    ASSERT_EQ(u32(pe), 0x4550u);      // "PE\0\0"
    EXPECT_EQ(u16(pe + 4), 0x8664u);  // x86-64
    const std::size_t optional = pe + 24;
    EXPECT_EQ(u16(optional), 0x20Bu);   // PE32+
    EXPECT_EQ(u16(optional + 68), 3u);  // the console subsystem
    // Every section's bytes lie inside the stub, so the loader never maps
    // the archive behind it.
    const std::size_t sections = optional + u16(pe + 20);
    for (std::uint32_t i = 0; i < u16(pe + 6); i++) {
        const std::size_t header = sections + 40 * i;
        EXPECT_LE(u32(header + 20) + u32(header + 16), static_cast<std::uint32_t>(offset));
    }
    // The one library it names.
    std::vector<std::string> libraries;
    const std::string text(stub.begin(), stub.end());
    for (std::size_t at = text.find(".dll"); at != std::string::npos;
         at = text.find(".dll", at + 1)) {
        std::size_t start = at;
        while (start > 0 && std::isalnum(static_cast<unsigned char>(text[start - 1])))
            start--;
        libraries.push_back(text.substr(start, at + 4 - start));
    }
    EXPECT_EQ(libraries, std::vector<std::string>{"KERNEL32.dll"});
}

// ---- names ---------------------------------------------------------------------

// The archive's names are DOS text: their bytes are read in code page 437
// (0x90 is É, 0x85 à, 0x8B ï), the disk's names are written back in it, and a
// name it cannot spell is never found.  Wine keeps the names on Linux in
// UTF-8.  Every run is from the scratch directory on its subdirectory T,
// named relatively.
TEST(WindowsNames, AreBytesOfCodePage437)
{
    VORN_REQUIRE_WINE();
    const Bytes x = bytes_of("x");
    struct Case {
        const char* label;
        Tree before;  // T's files
        Bytes archive;
        std::string body;  // between the opening and the completion line
        Tree after;        // T's files, the stamp but for its content
    };
    const std::vector<Case> cases = {
        {"an add and a purge",
         {{"na\xC3\xAFve.txt", x}, {"\xE6\x97\xA5\xE6\x9C\xAC.txt", x}},
         ArchiveWriter(kNumber).add("CAF\x90.TXT", kTime, x).purge("*.TXT").end().take(),
         added("CAF\x90.TXT") + "Delete: CAF\x90.TXT\nDelete: na\x8Bve.txt\n",
         {{"\xE6\x97\xA5\xE6\x9C\xAC.txt", x}}},
        {"a patch in a directory so named",
         {{"D\xC3\x89J\xC3\xA0/VU.DAT", kOld10}},
         ArchiveWriter(kNumber)
             .patch("D\x90J\x85\\VU.DAT", kTime, kOld10, Ops{PatchOp::copy(0, 3)})
             .end()
             .take(),
         "Patch : D\x90J\x85\\VU.DAT\n" + one_chunk(0),
         {{"D\xC3\x89J\xC3\xA0/", {}}, {"D\xC3\x89J\xC3\xA0/VU.DAT", bytes_of("abc")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene scene;
        for (const auto& [path, content] : c.before)
            scene.put(path, content);
        const fs::path exe = scene.write_patch(c.archive, VORN_WINDOWS_STUB);
        const RunResult result = run_windows(exe, {"T"}, scene.root());
        EXPECT_EQ(result.output, dos_text(run_opening("T") + c.body + completion_line));
        EXPECT_EQ(result.status, 0);
        Tree after = c.after;
        after[stamp_file_name] = stamp_of(kNumber);
        EXPECT_EQ(scene.target_tree(), after);
        for (const auto& [path, entry] : state_of(scene.dir())) {
            if (entry.kind == EntryState::Kind::file) {
                EXPECT_EQ(attribute_letters(entry), path == stamp_file_name ? "H" : "") << path;
            }
        }
    }
}

// What the toolkit says the DOS and Windows patchers make of a name (vorn
// make's warning for a name beyond ASCII) is what the Windows patcher
// makes of it: every byte of the code page's upper half, in the names of
// the files a run adds, comes out on the disk as code_page_437_text
// renders it.
TEST(WindowsNames, AreWhatTheToolkitSaysTheyAre)
{
    VORN_REQUIRE_WINE();
    const Bytes x = bytes_of("x");
    ArchiveWriter archive(kNumber);
    Tree after;
    for (int first = 0x80; first < 0x100; first += 32) {
        std::string name;
        for (int byte = first; byte < first + 32; byte++)
            name += static_cast<char>(byte);
        name += ".TXT";
        archive.add(name, kTime, x);
        after[maker::code_page_437_text(name)] = x;
    }
    after[stamp_file_name] = stamp_of(kNumber);
    Scene scene;
    const fs::path exe = scene.write_patch(archive.end().take(), VORN_WINDOWS_STUB);
    const RunResult result = run_windows(exe, {"T"}, scene.root());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(scene.target_tree(), after);
}

// ---- the lock --------------------------------------------------------------------

// A first run waiting at its question holds the directory; a second run,
// by another path to the same directory, stops at once.
TEST(WindowsRun, ASecondRunOnTheDirectoryStopsWhileTheFirstHoldsIt)
{
    VORN_REQUIRE_WINE();
    Scene scene;
    scene.put(stamp_file_name, stamp_of(1));
    const fs::path exe =
        scene.write_patch(ArchiveWriter(5).add("A.TXT", kTime, bytes_of("a")).end().take(),
                          VORN_WINDOWS_STUB);
    HeldProgram first(wine_command(exe, {"T"}), scene.root());
    const std::string asked =
        dos_text(question("Directory already patched, next patch will be xxxxx002\n"));
    // The first run holds the lock once it has asked.
    ASSERT_TRUE(first.wait_for(asked)) << first.output();
    ASSERT_EQ(first.output(), asked);

    const RunResult second = run_windows(exe, {windows_path(scene.dir())}, scene.root(), "y");
    EXPECT_EQ(second.output, dos_text("*ERROR: Directory '" + windows_path(scene.dir()) +
                                      "' is being patched by another run\n"));
    EXPECT_EQ(second.status, exit_fatal);
    first.send("y");
    EXPECT_EQ(first.finish().status, 0);
    EXPECT_EQ(read_file(scene.file("A.TXT")), bytes_of("a"));
}

// ---- the command line ----------------------------------------------------------

TEST(WindowsCommandLine, SplitsAsTheCRuntimeDoes)
{
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"PATCH.EXE C:\\GAME", {"PATCH.EXE", "C:\\GAME"}},
        {"\"C:\\Program Files\\P.EXE\"  \t \"C:\\My Game\\\"",
         {"C:\\Program Files\\P.EXE", "C:\\My Game\""}},
        {"P \"C:\\My Game\\\\\" x", {"P", "C:\\My Game\\", "x"}},
        {"P a\\\\\\\"b c\\d", {"P", "a\\\"b", "c\\d"}},
        {"P \"a\"\"b\" \"\"", {"P", "a\"b", ""}},
        {"P", {"P"}},
        {"P ", {"P"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        char* words[8];
        const int count = split_command_line(line.data(), words, 8);
        EXPECT_EQ(std::vector<std::string>(words, words + count), c.words);
    }
}

}  // namespace
}  // namespace vorn::test
