// The Windows stub under wine, where the scenarios (tests/scenarios/, their
// windows tier) cannot say it: the stub's own bytes, names in code page
// 437, the lock a run holds on its directory, a patch signed with
// Authenticode; and the Windows stub's command-line words, split as the C
// runtime splits them.  Runs are judged
// as the scenarios are, by the exact bytes printed (with the console's CR
// LF), the exit status, the tree left behind and the attributes as wine
// keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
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

// ---- a signed patch ----------------------------------------------------------------

// A vendor signs the finished patch executable with Authenticode
// (osslsigncode, as the README tells), with a throwaway certificate made
// here.  Signing writes the PE header's checksum and its certificate
// table's entry, and appends the table behind the archive's end command:
// the patcher reads none of these.
class SignedPatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        VORN_REQUIRE_WINDOWS_PROGRAMS();
        write_file(work_ / "old/A.TXT", kOld10);
        write_file(work_ / "old/B.DAT", sample(5000, 1));
        write_file(work_ / "new/A.TXT", "abcdefXYZghij");
        write_file(work_ / "new/SUB/C.DAT", sample(3000, 2));
        for (const char* file : {"old/A.TXT", "old/B.DAT", "new/A.TXT", "new/SUB/C.DAT"})
            set_time(work_ / file, kTime);
        const std::vector<std::vector<std::string>> steps = {
            {VORN_TOOL, "make", "old", "new", "-o", "P.EXE", "--number", "2", "--stub", "windows",
             "--quiet"},
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=vorn test vendor"},
            {"/usr/bin/osslsigncode", "sign", "-certs", "cert.pem", "-key", "key.pem", "-n",
             "vorn test", "-in", "P.EXE", "-out", "S.EXE"},
        };
        for (const auto& step : steps)
            ASSERT_EQ(run_program(step, work_.path()).status, 0)
                << step[0] << " (scripts/setup.sh installs it)";
    }

    // The signature checked as Windows checks it, but against the test's
    // own certificate, since no one else trusts it.
    int verify(const std::string& exe) const
    {
        return run_program({"/usr/bin/osslsigncode", "verify", "-CAfile", "cert.pem", "-in", exe},
                           work_.path())
            .status;
    }

    TempDir work_;
};

TEST_F(SignedPatch, VerifiesAndChangesNothingThePatcherReads)
{
    EXPECT_EQ(verify("S.EXE"), 0);
    EXPECT_NE(verify("P.EXE"), 0);  // unsigned
    const Bytes made = read_file(work_ / "P.EXE");
    const Bytes signed_exe = read_file(work_ / "S.EXE");
    const std::size_t offset =
        static_cast<std::size_t>(constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET"));
    ASSERT_GT(signed_exe.size(), made.size());

    // The archive is the same, to its last byte.
    EXPECT_TRUE(std::equal(made.begin() + static_cast<std::ptrdiff_t>(offset), made.end(),
                           signed_exe.begin() + static_cast<std::ptrdiff_t>(offset)));
    // In the stub, only the checksum and the certificate table's entry
    // (data directory 4 of the PE32+ header) differ.
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(signed_exe[at] | signed_exe[at + 1] << 8 | signed_exe[at + 2] << 16 |
                             signed_exe[at + 3] << 24);
    };
    const std::size_t optional = u32(0x3C) + 24;
    const std::size_t checksum = optional + 64;
    const std::size_t entry = optional + 112 + 4 * 8;
    for (std::size_t at = 0; at < offset; at++)
        if (made[at] != signed_exe[at]) {
            EXPECT_TRUE((at >= checksum && at < checksum + 4) || (at >= entry && at < entry + 8))
                << at;
        }
    const std::uint32_t table = u32(entry);
    const std::uint32_t table_size = u32(entry + 4);
    EXPECT_GE(table, made.size());
    EXPECT_EQ(table + table_size, signed_exe.size());

    // The signature covers the archive: a byte of it changed, and the
    // check fails.
    Bytes tampered = signed_exe;
    tampered[offset + 300] ^= 1;
    write_file(work_ / "T.EXE", tampered);
    EXPECT_NE(verify("T.EXE"), 0);

    // vorn list still knows the stub and names the table.
    const RunResult listed = run_program({VORN_TOOL, "list", "S.EXE"}, work_.path());
    EXPECT_EQ(listed.status, 0);
    const std::string padding = table > made.size()
                                    ? std::to_string(table - made.size()) +
                                          (table - made.size() == 1 ? " byte and " : " bytes and ")
                                    : "";
    EXPECT_TRUE(listed.output.starts_with(
        "S.EXE: a patch executable with the Windows stub, archive at offset 19004\n"))
        << listed.output;
    EXPECT_TRUE(listed.output.ends_with("end: the end command, then " + padding +
                                        "a certificate table (an Authenticode signature) of " +
                                        std::to_string(table_size) + " bytes at offset " +
                                        std::to_string(table) + ", never read\n"))
        << listed.output;
    const RunResult json = run_program({VORN_TOOL, "list", "S.EXE", "--json"}, work_.path());
    const RunResult parsed = run_python("import json, sys\n"
                                        "d = json.load(sys.stdin)\n"
                                        "print(d['stub_name'], d['certificate_table'], "
                                        "d['trailing_bytes'])\n",
                                        json.output);
    EXPECT_EQ(parsed.output, "windows {'offset': " + std::to_string(table) +
                                 ", 'size': " + std::to_string(table_size) + "} " +
                                 std::to_string(signed_exe.size() - made.size()) + "\n");
}

TEST_F(SignedPatch, AppliesUnderWine)
{
    VORN_REQUIRE_WINE();
    put_tree(work_ / "G", snapshot(work_ / "old"));
    for (const char* file : {"A.TXT", "B.DAT"})
        set_time(work_ / "G" / file, kTime);
    const RunResult run = run_windows(work_ / "S.EXE", {"G"}, work_.path());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.output.ends_with(dos_text(completion_line))) << run.output;
    Tree expected = snapshot(work_ / "new");
    expected[stamp_file_name] = stamp_of(2);
    EXPECT_EQ(snapshot(work_ / "G"), expected);
    for (const char* file : {"A.TXT", "SUB/C.DAT"})
        EXPECT_EQ(time_of(work_ / "G" / file), kTime) << file;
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
