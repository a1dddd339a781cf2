// The DOS stub in DOSBox where the scenarios (tests/scenarios/, their dos
// tier) cannot say it: the stub's own bytes, a plain 386 processor, the
// program started by a name DOS completes, and a FAT floppy image for what
// only a FAT file system shows.  Each run is judged as the scenarios are:
// the exact bytes the patcher printed (with DOS's CR LF line ends), its
// ERRORLEVEL, and the tree it left.  DOSBox ignores file times and
// read-only attributes; the DOS backend's time conversion is tested
// natively in dos_pure_test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "support/dos.h"
#include "support/scenario.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

constexpr std::uint16_t kNumber = 7;
constexpr std::int32_t kTime = 1700000000;
const Bytes kOld10 = bytes_of("abcdefghij");

// ---- the stub itself ---------------------------------------------------------

TEST(DosStub, IsAnMzExecutableWhoseDeclaredImageIsTheArchiveOffset)
{
    const Bytes stub = read_file(VORN_DOS_STUB);
    const long offset = constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET");
    ASSERT_EQ(static_cast<long>(stub.size()), offset);
    auto word = [&](std::size_t at) { return stub[at] | stub[at + 1] << 8; };
    EXPECT_EQ(stub[0], 'M');
    EXPECT_EQ(stub[1], 'Z');
    // Pages of 512 bytes, the last holding the remainder: DOS loads exactly
    // this much, so an appended archive is never loaded.
    EXPECT_EQ((word(4) - 1) * 512 + word(2), offset);
    EXPECT_EQ(word(6), 0);  // no relocations: the tiny model needs none
    // The load module and the minimum allocation give a whole 64 KiB
    // segment, where the stack lives at the top.
    const long module = offset - word(8) * 16;
    EXPECT_GE(module / 16 + word(10), 0x1000);
}

// ---- whole runs --------------------------------------------------------------

// Every command of a release on a plain 386, instruction by instruction, so
// that any newer instruction in the stub stops it: the scenario the dos
// tier runs on DOSBox's dynamic core.
TEST(DosRun, EveryCommandInOneRunOnAPlain386)
{
    const Scenario s = read_scenario(fs::path(VORN_SCENARIOS_DIR) /
                                     "every_command_through_new_directories_and_many_chunks");
    const TierRun run = run_in_dosbox(s, plain_386);
    EXPECT_EQ(run.output, dos_text(fill_placeholders(s.output_on(Tier::dos), run.target, run.exe)));
    EXPECT_EQ(run.status, s.status);
    EXPECT_EQ(contents(run.after), contents(s.after_on(Tier::dos)));
}

// Started by a relative name without its extension, the program finds
// itself by the path DOS gives it from behind the environment.
TEST(DosRun, StartedByANameWithoutItsExtensionFindsItself)
{
    DosDrive d;
    d.make_dir("T");
    d.put_patch(ArchiveWriter(1)
                    .magic({{'0', 'r', 'o', 'v'}})
                    .add("A.TXT", kTime, bytes_of("abc"))
                    .end()
                    .take());
    const DosResult result = d.run({.arguments = "C:\\T", .program = "PATCH"});
    EXPECT_EQ(result.output, dos_text("*ERROR: File 'C:\\PATCH.EXE' NOT a VORN Database\n"));
    EXPECT_EQ(result.status, exit_fatal);
    EXPECT_EQ(d.tree(), (Tree{{"T/", {}}}));
}

// ---- a FAT file system -----------------------------------------------------------

// A host mount shows no attributes; on a FAT floppy the stamp is made
// hidden, the purge's search passes over hidden and system files, and the
// gate still reads the hidden stamp.
TEST(DosFloppy, StampIsHiddenAndThePurgeSparesHiddenAndSystemFiles)
{
    FloppyImage floppy;
    floppy.make_dir("T");
    const Bytes x = bytes_of("x");
    // Created in this order, so that the directory holds them so.
    floppy.put("T\\N.DAT", x);
    floppy.put("T\\H.DAT", x, "h");
    floppy.put("T\\S.DAT", x, "s");
    floppy.put("T\\Z.DAT", x);
    DosDrive d;
    const std::string target = "A:\\T";

    d.put_patch(ArchiveWriter(kNumber).purge("*.DAT").end().take());
    DosResult result = d.run({.arguments = target, .floppy = &floppy});
    EXPECT_EQ(result.output,
              dos_text(run_opening(target) + "Delete: N.DAT\nDelete: Z.DAT\n" + completion_line));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(floppy.tree(), (Tree{{"T/", {}},
                                   {"T/H.DAT", x},
                                   {"T/S.DAT", x},
                                   {"T/" + stamp_file_name, stamp_of(kNumber)}}));
    EXPECT_EQ(floppy.attributes("T\\" + stamp_file_name), "H");

    // The next patch finds the hidden stamp: no question, and the stamp is
    // made anew, hidden again.
    d.put_patch(ArchiveWriter(kNumber + 1).purge("*.*").end().take());
    result = d.run({.arguments = target, .floppy = &floppy});
    EXPECT_EQ(result.output, dos_text(run_opening(target) + completion_line));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(floppy.tree(), (Tree{{"T/", {}},
                                   {"T/H.DAT", x},
                                   {"T/S.DAT", x},
                                   {"T/" + stamp_file_name, stamp_of(kNumber + 1)}}));
    EXPECT_EQ(floppy.attributes("T\\" + stamp_file_name), "H");
}

TEST(DosFloppy, AnAddedOrPatchedFileIsOrdinaryWhateverTheOldOneWas)
{
    FloppyImage floppy;
    floppy.make_dir("T");
    floppy.put("T\\H.DAT", bytes_of("old hidden"), "h");
    floppy.put("T\\P.DAT", kOld10, "h");
    DosDrive d;
    d.put_patch(ArchiveWriter(kNumber)
                    .add("H.DAT", kTime, bytes_of("new"))
                    .patch("P.DAT", kTime, kOld10, Ops{PatchOp::copy(0, 4)})
                    .end()
                    .take());
    const std::string target = "A:\\T";
    const DosResult result = d.run({.arguments = target, .floppy = &floppy});
    EXPECT_EQ(result.output, dos_text(run_opening(target) + added("H.DAT") + "Patch : P.DAT\n" +
                                      one_chunk(0) + completion_line));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(floppy.tree(), (Tree{{"T/", {}},
                                   {"T/H.DAT", bytes_of("new")},
                                   {"T/P.DAT", bytes_of("abcd")},
                                   {"T/" + stamp_file_name, stamp_of(kNumber)}}));
    EXPECT_EQ(floppy.attributes("T\\H.DAT"), "");
    EXPECT_EQ(floppy.attributes("T\\P.DAT"), "");
}

}  // namespace
}  // namespace vorn::test
