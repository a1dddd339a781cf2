// `vorn apply` run as a process on real directories: the run must be the
// patch executable's own, byte for byte and status for status, leaving the
// same tree; the dry run must change nothing and tell what the run would do.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "support/support.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

// Comes from a macro set outside this file; it is the first word of the argument lists below that
// run vorn rather than a patch executable.
const std::string kTool = VORN_TOOL;
// The dry run's touch line spells this moment out in UTC, so a new value here needs a new expected
// line there.
constexpr std::int32_t kTime = 1700000000;  // 2023-11-14T22:13:20Z

// Replaces the occurrences of from, left to right. from must not be empty: an empty string is
// found at whatever position the search starts, and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Stepping over the inserted text keeps it from being searched again. With from "P.EXE" and to
    // "../P.EXE" the inserted name holds from itself, and a search from the same place would match
    // it forever.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// ---- the run is the patch executable's own --------------------------------

struct ApplyCase {
    // Goes to SCOPED_TRACE, so that a failure inside the shared loop tells which row it belongs
    // to.
    const char* label;
    // Called twice per case, once before each of the two runs, so it has to build the same tree
    // both times.
    std::function<void(const Scene&)> setup;
    // Called once per case; the native and the DOS executable both carry the bytes it leaves in
    // the writer.
    std::function<void(ArchiveWriter&)> write;
    // Standard input of both runs; empty for the cases that expect no question.
    std::string answers;
    // The two flags have defaults, but status and shows behind them have to be given, so the rows
    // spell out both flags in this order.
    bool from_inside = false;  // run without DIR, from inside T
    bool dos_stub = false;     // vorn applies it with a stub it cannot run
    int status;                // what the executable itself gives
    // Looked for as a substring. It proves that the case reached the branch it is meant for, which
    // two equal outputs alone would not show.
    std::string shows;         // a line the executable's output holds
};

// The executable's own run is the reference: it is checked against the row's status and line
// first, then vorn's run on a freshly built tree is compared with it in output, status and
// resulting tree.
TEST(VornApply, RunsExactlyAsThePatchExecutableItself)
{
    // A.TXT is touched below under the name a.txt, so the case also covers names that differ from
    // the disk in letter case. X.BAK is what the purge reports as deleted; KEEP.VOR is a match
    // that the purge spares.
    const auto old_tree = [](const Scene& s) {
        s.put("A.TXT", "alpha");
        s.put("GAME.EXE", "abcdef");
        s.put("OLD.DAT", "old");
        s.put("TMP/X.BAK", "x");
        s.put("TMP/KEEP.VOR", "keep");
    };
    // GAME.EXE is rebuilt from "abcdef" as "def", "-" and "abc", giving "def-abc". MISSING.DAT is
    // in no setup, so its entry fails while the entries behind it still run, and the status is
    // exit_incomplete instead of 0.
    const auto every_kind = [](ArchiveWriter& w) {
        w.add("NEW\\N.TXT", kTime, bytes_of("new file"))
            .patch("GAME.EXE", kTime + 1, bytes_of("abcdef"),
                   Ops{PatchOp::copy(3, 3), PatchOp::insert(bytes_of("-")), PatchOp::copy(0, 3)})
            .patch("MISSING.DAT", kTime, bytes_of("zz"), Ops{PatchOp::copy(0, 1)})
            .remove("OLD.DAT")
            .touch("a.txt", kTime + 2)
            .purge("TMP\\*.*")
            .end();
    };
    // Patch number 7 does not follow a stamp of 3, so the gate asks before this add. The answer y
    // lets the run end with 0, n ends it with exit_fatal.
    const auto one_add = [](ArchiveWriter& w) { w.add("B.TXT", kTime, bytes_of("b")).end(); };
    // In the fatal row the last entry announces 9 bytes and supplies the 5 of SHORT, so the
    // archive stops inside it. That message carries the program's path, which is why the
    // comparison below has to exchange names.
    const ApplyCase cases[] = {
        // MISSING.DAT cannot be patched: the run is incomplete.
        {"every kind of entry", old_tree, every_kind, "", false, false, exit_incomplete,
         "Delete: X.BAK\n"},
        {"the gate's question answered y", [](const Scene& s) { s.put_stamp(3); }, one_add, "y",
         false, false, 0, "Do you wish to continue anyway?"},
        {"the gate's question answered n", [](const Scene& s) { s.put_stamp(3); }, one_add, "n",
         false, false, exit_fatal, "Do you wish to continue anyway?\n"},
        {"a fatal stop that names the program", old_tree,
         [](ArchiveWriter& w) { w.remove("OLD.DAT").code(1).u16(9).raw(bytes_of("SHORT")); }, "",
         false, false, exit_fatal, "ends inside an entry\n"},
        {"no patch archive", old_tree,
         [](ArchiveWriter& w) {
             // One letter off the "0ROV" that the patcher looks for, so the archive stands in the
             // right place but is not recognised.
             w.magic({{'0', 'R', 'O', 'W'}});
         },
         "", false, false, exit_fatal, "NOT a VORN Database\n"},
        {"the current directory", old_tree, every_kind, "", true, false, exit_incomplete,
         "Delete: X.BAK\n"},
        {"a DOS stub", old_tree, every_kind, "", false, true, exit_incomplete, "Delete: X.BAK\n"},
    };

    Scene scene;
    // Times later than this count as the moment of the run, so files stamped by the clock compare
    // equal although the two runs happen seconds apart. Times set from the archive, such as kTime,
    // lie far before it and are still compared exactly. It is taken ahead of the loop so that it
    // precedes all the runs.
    const std::int64_t recent = std::time(nullptr) - 60;
    // Any file of the stub's length is a stub to the archive; this one holds
    // a DOS program's signature and nothing this machine can run.
    Bytes dos(fs::file_size(VORN_STUB), 0);
    // The remaining bytes stay zero; the size is what matters, since it puts the archive at the
    // same offset as behind the native stub.
    dos[0] = 'M', dos[1] = 'Z';
    // Written to the root, outside T, so it is no part of the trees being compared.
    write_file(scene.root() / "dos.stub", dos);

    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.label);
        // 7 is the patch number, which the gate compares with the stamp in T.
        ArchiveWriter writer(7);
        c.write(writer);
        // The native executable is made for the DOS case too, because it is the one that can run
        // here and supply the reference.
        const fs::path exe = make_patch_executable(scene.root(), writer.bytes(), "PATCH.EXE");
        // Both executables hold the same archive, so in the DOS case a difference between the runs
        // can come only from how vorn deals with the stub.
        const std::string name = c.dos_stub ? "DOSPATCH.EXE" : "PATCH.EXE";
        make_patch_executable(scene.root(), writer.bytes(), "DOSPATCH.EXE",
                              scene.root() / "dos.stub");
        // Run from inside T, the patch lies one directory up, hence the "../" in the name given to
        // vorn.
        const fs::path cwd = c.from_inside ? scene.dir() : scene.root();
        const std::string given = c.from_inside ? "../" + name : name;
        // The executable is started by its absolute path, while vorn gets the short name a user
        // would type.
        std::vector<std::string> own = {exe.string()};
        std::vector<std::string> applied = {kTool, "apply", given};
        // Without DIR both programs take the current directory as the target, so the argument is
        // left out of both lists together.
        if (!c.from_inside) {
            own.push_back("T");
            applied.push_back("T");
        }

        // The executables are already in the root, so clear() has to leave them there and empty
        // only what setup builds.
        scene.clear();
        c.setup(scene);
        const RunResult itself = run_program(own, cwd, c.answers);
        // Must be read before the next clear(), which wipes what this run left behind.
        const TreeState after_itself = state_of(scene.dir(), {.recent = recent});
        // Pinning the reference itself keeps two runs that are wrong in the same way from passing.
        EXPECT_EQ(itself.status, c.status) << itself.output;
        EXPECT_NE(itself.output.find(c.shows), std::string::npos) << itself.output;

        // The first run has changed the tree, so vorn gets a rebuilt one; otherwise it would meet
        // files already patched and a stamp already written.
        scene.clear();
        c.setup(scene);
        const RunResult by_vorn = run_program(applied, cwd, c.answers);
        // A message that names the program shows the absolute path in one run and the given name
        // in the other. Exchanging the first for the second leaves the rest to match byte for
        // byte.
        EXPECT_EQ(by_vorn.output, replaced(itself.output, exe.string(), given));
        EXPECT_EQ(by_vorn.status, itself.status);
        EXPECT_EQ(state_of(scene.dir(), {.recent = recent}), after_itself);
    }
}

// A patch that cannot be opened is reported in the patcher's words with exit_fatal, while a
// command line that makes no sense ends with 2, so a script can tell the two apart.
TEST(VornApply, NamesAPatchThatCannotBeOpenedAsThePatcherDoes)
{
    Scene scene;
    const RunResult result = run_program({kTool, "apply", "NOPE.EXE", "T"}, scene.root());
    EXPECT_EQ(result.output, "*ERROR (497): Cannot open database 'NOPE.EXE'\n");
    EXPECT_EQ(result.status, exit_fatal);
    // The three wrong command lines are no patch at all, one operand too many, and "--dry", which
    // is not accepted as short for --dry-run. The first element names its type because the braced
    // lists behind it cannot supply one.
    for (const std::vector<std::string>& args : {std::vector<std::string>{kTool, "apply"},
                                                 {kTool, "apply", "A", "B", "C"},
                                                 {kTool, "apply", "A", "--dry"}})
        EXPECT_EQ(run_program(args, scene.root()).status, 2) << args.back();
}

// ---- the dry run ------------------------------------------------------------

struct DryCase {
    const char* label;
    std::function<void(const Scene&)> setup;
    std::function<void(ArchiveWriter&)> write;
    // Compared in full and in order. The lines for entries are also counted to work out the
    // "archive:" line above them, so that line is not repeated in the cases.
    std::vector<std::string> lines;  // from the stamp line to the verdict
    // 0 for a patch that would apply cleanly, 1 where an entry would fail or the patcher would ask
    // first.
    int status;
};

// What the dry run says of a patch whose old file and rebuilt CRC check.
std::string checks(int old_length, int new_length)
{
    // Only the new length has a singular form, so callers pass old lengths of two or more:
    // checks(2, 1) gives "(2 bytes)" and then "(1 byte)".
    return "old file present with the right length (" + std::to_string(old_length) +
           " bytes); the rebuilt file's CRC checks (" + std::to_string(new_length) +
           (new_length == 1 ? " byte)" : " bytes)");
}

// Goes through the maker's own stored_crc, so the expected text follows the CRC as archives store
// it instead of a copied number.
std::string crc_of(std::string_view content)
{
    char crc[16];
    // Padded to eight digits, as the report prints it; with the terminating null that fits the
    // buffer.
    std::snprintf(crc, sizeof crc, "%08x", maker::stored_crc(bytes_of(content)));
    return crc;
}

// Used by the cases whose setup puts no stamp into T.
const std::string kNoStamp = "stamp: none; any patch number is accepted";
const std::string kClean = "verdict: would apply cleanly";
// Ends the "unchecked:" line that lists the added files: nothing in the archive can confirm their
// content, unlike a patch's.
const std::string kNoCrc = " (added whole, an add carries no CRC)";

// Each case expects the complete report, so a changed wording, order or count shows up here.
TEST(VornApplyDryRun, ChangesNothingAndTellsWhatEachEntryWouldDo)
{
    // Turns "abcdef" into "defabc", six bytes from six, so the length stays the same while the
    // content differs. The case lambdas hold it by reference, which is fine as they run within
    // this test.
    const Ops reversed = {PatchOp::copy(3, 3), PatchOp::copy(0, 3)};
    const DryCase cases[] = {
        {"every kind of entry, cleanly",
         [](const Scene& s) {
             // The TMP files sort out what a purge of *.* does: AB.VOR goes but KEEP.VOR stays,
             // vornpch0.ver stays whatever its letter case, and the hidden H.BAK is in neither
             // list.
             s.put("A.TXT", "alpha");
             s.put("GAME.EXE", "abcdef");
             s.put("OLD.DAT", "old");
             s.put("TMP/X.BAK", "x");
             s.put("TMP/KEEP.VOR", "keep");
             s.put("TMP/AB.VOR", "short stem");
             s.put("TMP/vornpch0.ver", "a stamp by name");
             s.put_hidden("TMP/H.BAK", "hidden");
         },
         [&](ArchiveWriter& w) {
             // The first add needs two directories that do not exist, NEW and NEW\SUB, and both
             // are announced. The report keeps the archive's spelling, so "a.txt" is shown
             // although the disk has A.TXT.
             w.add("NEW\\SUB\\N.TXT", kTime, bytes_of("new file"))
                 .add("a.txt", kTime, bytes_of("replaced"))
                 .patch("game.exe", kTime, bytes_of("abcdef"), reversed)
                 .remove("OLD.DAT")
                 .remove("GONE.DAT")
                 .touch("A.TXT", kTime)
                 .purge("TMP\\*.*")
                 .end();
         },
         {kNoStamp,
          "add    NEW\\SUB\\N.TXT: would be added (8 bytes), creating directory NEW, creating "
          "directory NEW\\SUB",
          "add    a.txt: would be added (8 bytes), replacing an existing file",
          "patch  game.exe: " + checks(6, 6) + "; would be patched",
          "delete OLD.DAT: present, would be deleted",
          "delete GONE.DAT: not present, nothing to delete",
          "touch  A.TXT: present, would be touched to 2023-11-14T22:13:20Z",
          "purge  TMP\\*.*: would delete AB.VOR, X.BAK; would spare KEEP.VOR, vornpch0.ver",
          "unchecked: NEW\\SUB\\N.TXT, a.txt" + kNoCrc, kClean},
         0},
        {"entries that see what earlier ones did",
         [](const Scene& s) {
             // Stands under another letter case than the add that follows its deletion; since the
             // delete is remembered, that add does not claim to replace a file.
             s.put("readme.txt", "old");
             s.put("TMP/OLD.BAK", "o");
         },
         [](ArchiveWriter& w) {
             // Later entries work on files that exist only in the dry run's picture. The first
             // patch makes "bc" from the added "abc", and the second expects those 2 bytes and
             // makes "c". NEW is created once though the next add spells it "new". After the purge
             // both .BAK files are gone, so the touch and the last patch fail: 2 of 10.
             w.remove("readme.txt")
                 .add("README.TXT", kTime, bytes_of("new"))
                 .add("NEW\\A.DAT", kTime, bytes_of("abc"))
                 .add("new\\B.DAT", kTime, bytes_of("b"))
                 .patch("NEW\\A.DAT", kTime, bytes_of("abc"), Ops{PatchOp::copy(1, 2)})
                 .patch("new\\a.dat", kTime, bytes_of("bc"), Ops{PatchOp::copy(1, 1)})
                 .add("TMP\\NEW.BAK", kTime, bytes_of("n"))
                 .purge("tmp\\*.bak")
                 .touch("TMP\\NEW.BAK", kTime)
                 .patch("TMP\\OLD.BAK", kTime, bytes_of("o"), Ops{});
         },
         {kNoStamp, "delete readme.txt: present, would be deleted",
          "add    README.TXT: would be added (3 bytes)",
          "add    NEW\\A.DAT: would be added (3 bytes), creating directory NEW",
          "add    new\\B.DAT: would be added (1 byte)",
          "patch  NEW\\A.DAT: " + checks(3, 2) + "; would be patched",
          "patch  new\\a.dat: " + checks(2, 1) + "; would be patched",
          "add    TMP\\NEW.BAK: would be added (1 byte)",
          "purge  tmp\\*.bak: would delete NEW.BAK, OLD.BAK",
          "touch  TMP\\NEW.BAK: would fail: not present as a file; nothing would be touched",
          "patch  TMP\\OLD.BAK: would fail: not present as a file; the patcher cannot open it for "
          "patching",
          "unchecked: README.TXT, NEW\\A.DAT, new\\B.DAT, TMP\\NEW.BAK" + kNoCrc,
          "verdict: 2 of 10 entries would fail"},
         1},
        {"entries that fail",
         [](const Scene& s) {
             // Read-only files stop entries in different ways: an add would ask, a delete and a
             // touch leave the file, and a patch can be checked but not put in place.
             s.put_read_only("RO.TXT", "ro");
             s.put("FILE", "a file, not a directory");
             s.put("SHORT.DAT", "abc");
             s.put("P.DAT", "abcdef");
             s.put_read_only("TMP/R.BAK", "r");
             s.put("TMP/W.BAK", "w");
         },
         [](ArchiveWriter& w) {
             // P.DAT is the one entry that succeeds, so 9 of 10 fail. The failed add leaves RO.TXT
             // at its old "ro", which is why the later patch still finds the 2 bytes it expects.
             // The purge counts as failed because of R.BAK, yet still deletes W.BAK.
             w.add("RO.TXT", kTime, bytes_of("new"))
                 .add("FILE\\X.TXT", kTime, bytes_of("x"))
                 .add("P.DAT", kTime, bytes_of("p"))
                 .remove("ro.txt")
                 .touch("RO.TXT", kTime)
                 .touch("NONE.TXT", kTime)
                 .patch("SHORT.DAT", kTime, bytes_of("abcd"), Ops{PatchOp::copy(0, 2)})
                 .patch("NONE.DAT", kTime, bytes_of("ab"), Ops{PatchOp::copy(0, 1)})
                 .patch("RO.TXT", kTime, bytes_of("ro"), Ops{PatchOp::copy(1, 1)})
                 .purge("TMP\\*.BAK");
         },
         {kNoStamp,
          "add    RO.TXT: would fail: the existing file is read-only; the patcher would ask "
          "whether to go on",
          "add    FILE\\X.TXT: would fail: FILE is no directory; the patcher would ask whether to "
          "go on",
          "add    P.DAT: would be added (1 byte), replacing an existing file",
          "delete ro.txt: would fail: present but read-only; the patcher leaves it",
          "touch  RO.TXT: would fail: present but read-only; its time would stay",
          "touch  NONE.TXT: would fail: not present as a file; nothing would be touched",
          "patch  SHORT.DAT: would fail: the old file has 3 bytes, the patch expects 4",
          "patch  NONE.DAT: would fail: not present as a file; the patcher cannot open it for "
          "patching",
          "patch  RO.TXT: would fail: " + checks(2, 1) +
              ", but the old file is read-only, so the patcher cannot replace it",
          "purge  TMP\\*.BAK: would fail: the patcher leaves read-only R.BAK; would delete W.BAK",
          "unchecked: RO.TXT, FILE\\X.TXT, P.DAT" + kNoCrc, "verdict: 9 of 10 entries would fail"},
         1},
        {"a failed check keeps later patches from replacing their files",
         [](const Scene& s) {
             // The order matters: the two failing patches come first, so that GOOD.DAT, which
             // would check on its own, shows the effect of an earlier failure.
             s.put("BAD.DAT", "abcd");
             s.put("PAST.DAT", "abcd");
             s.put("GOOD.DAT", "abcdef");
             s.put("NEW.DAT", "defabc");
         },
         [&](ArchiveWriter& w) {
             // Spelled out field by field because patch() takes no CRC to falsify. The copy
             // rebuilds "abcd" whole, so the stored 12345678 is the one thing that does not match.
             w.code(2).counted_name("BAD.DAT").patch_header(kTime, 4).patch_copy(0, 4);
             w.patch_end(0x12345678);
             // A copy of 3 bytes from offset 2 would end at 5, past the 4 bytes of the old file.
             w.code(2).counted_name("PAST.DAT").patch_header(kTime, 4).patch_copy(2, 3);
             w.patch_end(0);
             w.patch("GOOD.DAT", kTime, bytes_of("abcdef"), reversed);
             // The patch expects 7 old bytes, but NEW.DAT holds the 6 bytes "defabc" that it
             // makes. That counts as already done rather than as a wrong length, so the verdict is
             // 3 of 4.
             w.patch("NEW.DAT", kTime, bytes_of("abcdefg"), reversed);
         },
         {kNoStamp,
          "patch  BAD.DAT: would fail: old file present with the right length (4 bytes), but "
          "the rebuilt file's CRC does not check (" +
              crc_of("abcd") + " != 12345678)",
          "patch  PAST.DAT: would fail: old file present with the right length (4 bytes), but a "
          "copy reaches past its end",
          "patch  GOOD.DAT: would fail: " + checks(6, 6) +
              ", but an earlier entry failed, so the patcher keeps the old file",
          "patch  NEW.DAT: already at the new content (6 bytes); the patcher would only set its "
          "time",
          "verdict: 3 of 4 entries would fail"},
         1},
        // The rebuilt bytes do not check, but the file holds what the patch
        // makes: the run counts it as patched.
        {"a file already at its new content of the old length",
         [](const Scene& s) { s.put("SAME.DAT", "defabc"); },
         [&](ArchiveWriter& w) { w.patch("SAME.DAT", kTime, bytes_of("abcdef"), reversed); },
         {kNoStamp,
          "patch  SAME.DAT: already at the new content (6 bytes); the patcher would only set its "
          "time",
          kClean},
         0},
        {"a purge that finds nothing, and a stamp that the patch follows",
         [](const Scene& s) { s.put_stamp(6); },
         [](ArchiveWriter& w) { w.purge("*.TMP").purge("NOWHERE\\*.*"); },
         {"stamp: 6; patch 7 follows it", "purge  *.TMP: no file matches",
          "purge  NOWHERE\\*.*: no file matches", kClean},
         0},
        {"a stamp out of sequence",
         [](const Scene& s) { s.put_stamp(9); },
         [](ArchiveWriter& w) { w.remove("X"); },
         {"stamp: 9; the patcher would ask whether to go on: Directory already patched, next "
          "patch will be xxxxx010",
          "delete X: not present, nothing to delete",
          "verdict: the patcher would ask before the first entry; 0 of 1 entry would fail"},
         1},
        {"a broken archive",
         [](const Scene& s) { s.put("A.TXT", "a"); },
         [](ArchiveWriter& w) {
             // The add announces 10 bytes of content and 3 follow. The whole entry before it is
             // still reported, and the cut one counts as a failing entry: 1 of 2.
             w.remove("A.TXT").code(0).counted_name("CUT.TXT").i32(kTime).u32(10);
             w.raw(bytes_of("abc"));
         },
         {kNoStamp, "delete A.TXT: present, would be deleted",
          "add    CUT.TXT: would fail: the archive is broken inside this entry",
          "broken at offset 19302: cut short in an add's content: 3 of 10 bytes",
          "verdict: 1 of 2 entries would fail; the archive is broken at offset 19302"},
         1},
    };

    // A new Scene per case keeps files, stamps and read-only marks of one case out of the next.
    for (const DryCase& c : cases) {
        SCOPED_TRACE(c.label);
        Scene scene;
        c.setup(scene);
        ArchiveWriter writer(7);
        c.write(writer);
        make_patch_executable(scene.root(), writer.bytes(), "PATCH.EXE");
        // Taken after the executable is made and over the whole root, so a change to the patch
        // file or beside T would show too. No recent moment is given, as nothing may be re-timed.
        const TreeState before = state_of(scene.root());
        const RunResult result =
            run_program({kTool, "apply", "PATCH.EXE", "T", "--dry-run"}, scene.root());
        // The lines for the stamp, the unchecked files, a broken archive and the verdict start
        // otherwise and are not counted. A line adds at most one, since the five beginnings
        // exclude each other.
        std::size_t entries = 0;
        for (const std::string& line : c.lines)
            entries += line.starts_with("add ") || line.starts_with("delete ") ||
                       line.starts_with("patch ") || line.starts_with("touch ") ||
                       line.starts_with("purge ");
        // The heading repeats the patch and the target as typed, hence the literal names from the
        // command below.
        std::string expected = "dry run of PATCH.EXE on 'T'; nothing is changed\n"
                               "archive: patch 7, " +
                               std::to_string(entries) + (entries == 1 ? " entry\n" : " entries\n");
        for (const std::string& line : c.lines)
            expected += line + "\n";
        EXPECT_EQ(result.output, expected);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(state_of(scene.root()), before);
    }
}

// Covers what rules out the run as a whole: no target directory, an archive without a stub, a
// foreign magic and no file at all. These end with 1 and a verdict, not with the fatal status of a
// real run.
TEST(VornApplyDryRun, TellsWhenThePatcherWouldStopBeforeAnyEntry)
{
    Scene scene;
    const Bytes archive = ArchiveWriter(7).remove("X").end().take();
    make_patch_executable(scene.root(), archive, "PATCH.EXE");
    // The same bytes as in PATCH.EXE but at the start of the file: vorn recognises the archive,
    // yet the patcher would not find it there.
    write_file(scene.root() / "BARE.VOR", archive);
    // In ASCII these letters are the 56 4f 52 30 of the report. Its offset counts from the start
    // of the executable, so the expected number depends on the stub's length.
    make_patch_executable(scene.root(), ArchiveWriter(7).magic({{'V', 'O', 'R', '0'}}).take(),
                          "FOREIGN.EXE");
    struct Case {
        std::vector<std::string> args;
        std::string report;
    };
    const Case cases[] = {
        {{"PATCH.EXE", "NOPE"},
         "dry run of PATCH.EXE on 'NOPE'; nothing is changed\n"
         "archive: patch 7, 1 entry\n"
         "stamp: the directory cannot be listed\n"
         "verdict: would stop before any entry: Cannot find directory 'NOPE'\n"},
        {{"BARE.VOR", "T"},
         "dry run of BARE.VOR on 'T'; nothing is changed\n"
         "archive: a bare archive, without a stub\n"
         "verdict: would stop before any entry: the patcher finds its archive only behind a "
         "stub\n"},
        {{"FOREIGN.EXE", "T"},
         "dry run of FOREIGN.EXE on 'T'; nothing is changed\n"
         "archive: broken at offset 19004: foreign magic 56 4f 52 30, not \"0ROV\"\n"
         "verdict: would stop before any entry: FOREIGN.EXE holds no patch archive\n"},
        {{"NONE.EXE", "T"},
         "dry run of NONE.EXE on 'T'; nothing is changed\n"
         "archive: cannot read NONE.EXE: No such file or directory\n"
         "verdict: would stop before any entry: the patcher cannot open NONE.EXE\n"},
    };
    const TreeState before = state_of(scene.root());
    for (const Case& c : cases) {
        // Here the option stands before the operands, in the other tests behind them; both orders
        // have to work.
        std::vector<std::string> argv = {kTool, "apply", "--dry-run"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult result = run_program(argv, scene.root());
        EXPECT_EQ(result.output, c.report);
        EXPECT_EQ(result.status, 1);
    }
    // One comparison after the loop covers the four runs together.
    EXPECT_EQ(state_of(scene.root()), before);

    // Without DIR the current directory is the target, as for the patcher.
    const RunResult inside =
        run_program({kTool, "apply", "../PATCH.EXE", "--dry-run"}, scene.dir());
    // The report names the default target by its full path, not as ".". T is empty here, so the
    // delete has nothing to do and still counts as clean.
    EXPECT_EQ(inside.output, "dry run of ../PATCH.EXE on '" + scene.dir().string() +
                                 "'; nothing is changed\n"
                                 "archive: patch 7, 1 entry\n" +
                                 kNoStamp + "\ndelete X: not present, nothing to delete\n" +
                                 kClean + "\n");
    EXPECT_EQ(inside.status, 0);
}

// The target as the user spells it: a trailing separator is kept by the
// patcher, and the purge then removes through a doubled one; an entry must
// still see what an earlier one did to the same file.
TEST(VornApplyDryRun, FollowsEachFileWhateverTheTargetsSpelling)
{
    // One scene serves the three spellings, since a dry run leaves both files in place for the
    // next.
    Scene scene;
    scene.put("X.BAK", "x");
    scene.put("Y.BAK", "y");
    make_patch_executable(scene.root(), ArchiveWriter(7).remove("x.bak").purge("*.BAK").take(),
                          "PATCH.EXE");
    // Whichever way the target is written, X.BAK must be known as gone after the first entry, so
    // that the purge names Y.BAK alone. Comparing joined path texts would miss this where a
    // separator is doubled.
    for (const std::string target : {"T\\", "./T/", "T"}) {
        SCOPED_TRACE(target);
        const RunResult result =
            run_program({kTool, "apply", "PATCH.EXE", target, "--dry-run"}, scene.root());
        EXPECT_EQ(result.output, "dry run of PATCH.EXE on '" + target +
                                     "'; nothing is changed\n"
                                     "archive: patch 7, 2 entries\n" +
                                     kNoStamp +
                                     "\n"
                                     "delete x.bak: present, would be deleted\n"
                                     "purge  *.BAK: would delete Y.BAK\n" +
                                     kClean + "\n");
    }
}

}  // namespace
}  // namespace vorn::test
