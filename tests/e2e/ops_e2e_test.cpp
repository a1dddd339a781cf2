// The operations as a user meets them, where a table in code says more than
// scenario files would (tests/scenarios/ holds the rest): real patch
// executables, built from the real stub, run as processes on scratch
// directories.  Every run is judged by its exact console bytes, its exit
// status and the tree it leaves (contents, and where the operation promises
// them, times and permissions).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "maker/archive_writer.h"
#include "support/support.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

// Fits in the low byte, so the stamp a finished run leaves is {7, 0}. The purge test also uses the
// number below it, 6, for an earlier patch.
constexpr std::uint16_t kPatchNumber = 7;

// Odd seconds: a DOS file time would lose them, a Linux one must not.
constexpr std::int32_t kTime = 1700000001;
// Differs from kTime so that a time set by a patch can be told from one set by an add or a touch
// on the same file.
constexpr std::int32_t kNewTime = 1234567891;

// The code of a patch entry written piece by piece.
constexpr std::uint16_t kCmdPatch = 2;

// Nanoseconds come along with the seconds, so a comparison with at_second() also fails on a time
// that is right to the second but carries a fraction. A missing file throws, which fails the test
// instead of yielding a value that could match.
std::pair<std::int64_t, long> mtime(const fs::path& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

std::pair<std::int64_t, long> at_second(std::int64_t seconds)
{
    return {seconds, 0};
}

// Compares the whole console text, so an extra or missing line anywhere fails. The stamp is the
// patch number with its low byte first. These are EXPECT checks, so a wrong output still lets the
// status and the stamp be reported.
void expect_completed(const Scene& s, const RunResult& result, const std::string& body,
                      int status = 0)
{
    EXPECT_EQ(result.output, run_opening(s.target()) + body + completion_line);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(s.stamp(), (Bytes{kPatchNumber & 0xFF, kPatchNumber >> 8}));
}

// A run that reached its end with an entry that did not take effect.
void expect_incomplete(const Scene& s, const RunResult& result, const std::string& body)
{
    // Only the exit status differs from a clean run: the completion line is still printed and the
    // stamp still written.
    expect_completed(s, result, body, exit_incomplete);
}

// A stopped run prints no completion line and leaves no stamp. The stamp check therefore needs a
// scene that had none before the run.
void expect_stopped(const Scene& s, const RunResult& result, const std::string& body)
{
    EXPECT_EQ(result.output, run_opening(s.target()) + body);
    EXPECT_EQ(result.status, exit_fatal);
    EXPECT_EQ(s.stamp(), std::nullopt);
}

// The line of a patch built and verified, but not put in place after an
// earlier failure of the run.
std::string not_replaced(const std::string& path)
{
    return "!!! '" + path + "' not replaced, as an earlier entry failed\n";
}

// Ten distinct letters, so the bytes a copy picks can be read off its operands: copy(1, 2) gives
// "bc". Patch headers written by hand for this content must give the old length as 10.
const Bytes kOld10 = bytes_of("abcdefghij");

// ---------------------------------------------------------------- Add file

TEST(AddFile, AsksWhenTheFileCannotBeCreatedAndOnlyYGoesOnBehindTheData)
{
    struct Obstacle {
        const char* label;
        std::function<void(const Scene&)> setup;
        const char* name;
        std::vector<std::string> made;  // prefixes the walk tries to make
    };
    const std::vector<Obstacle> obstacles = {
        {"read-only file of that name",
         [](const Scene& s) { s.put_read_only("F.DAT", bytes_of("keep")); },
         "F.DAT",
         {}},
        {"directory of that name", [](const Scene& s) { s.make_dir("F.DAT"); }, "F.DAT", {}},
        {"a prefix that is a file", [](const Scene& s) { s.put("A", "plain"); }, "A\\F.DAT", {"A"}},
    };
    struct Answer {
        const char* keys;
        bool goes_on;
    };
    // Only a lower-case y goes on; an upper-case Y refuses just like n or a bare newline.
    const std::vector<Answer> answers = {
        {"y", true}, {"Y", false}, {"n", false}, {"\n", false}, {"", false}};

    for (const Obstacle& o : obstacles) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(std::string(o.label) + ", answer '" + a.keys + "'");
            // Each pairing of obstacle and answer gets its own scene, so nothing left by one run
            // can help or hinder the next.
            Scene s;
            o.setup(s);
            // The stamp is not part of this tree. That is why a completed run can be compared with
            // a tree that does not mention it.
            const Tree before = s.tree();
            ArchiveWriter w(kPatchNumber);
            // More than a chunk of data that reads as an illegal code.
            w.add(o.name, kTime, decoy(30001)).add("NEXT.DAT", kTime, bytes_of("next")).end();
            const RunResult r = s.run(w, a.keys);

            std::string body = "Add   : " + std::string(o.name) + "\n";
            // The line for a prefix appears even though "A" exists as a plain file, and it comes
            // before the question about the full name.
            for (const std::string& prefix : o.made)
                body += "Creating Directory: '" + s.at(prefix) + "'\n";
            body += question("Cannot create file '" + s.at(o.name) + "'\n");
            Tree after = before;
            if (a.goes_on) {
                // Going on does not make the run a success: F.DAT was never added, so the status
                // is the incomplete one. NEXT.DAT arriving whole shows that exactly the 30001 data
                // bytes were stepped over.
                expect_incomplete(s, r, body + "Add   : NEXT.DAT\n" + one_chunk(0));
                after["NEXT.DAT"] = bytes_of("next");
            } else {
                // After a refusal the question's line is closed by one newline, the same for each
                // refusing answer, including the one that is itself a newline.
                expect_stopped(s, r, body + "\n");
            }
            EXPECT_EQ(s.tree(), after);
            // The tree holds names and contents only, so the time and the permission need checks
            // of their own. The case is picked by the opening words of its label; rewording the
            // label means changing this test too.
            if (std::string(o.label).starts_with("read-only")) {
                EXPECT_EQ(mtime(s.file("F.DAT")), at_second(kOldTime));
                EXPECT_FALSE(owner_can_write(s.file("F.DAT")));
            }
        }
    }
}

// A failed read can only come from the archive's end, behind which no later
// command can stand, so the effect of a failed copy on the rest of the run
// is shown with a write that fails under a file size limit, as on a full
// disk: during the copy (the second chunk of a 60000-byte file under 50000),
// or only as the file closes (a small file's bytes wait in the platform's
// buffer until then).
TEST(AddFile, AFailedWriteRemovesTheFileAndKeepsLaterPatchesFromReplacingTheirs)
{
    struct Case {
        const char* label;
        std::size_t size;
        rlim_t file_size_limit;
        std::string progress_lines;
    };
    // Chunks are 28672 bytes. The second chunk of the 60000 would end at 57344, past the limit of
    // 50000, so its progress shows but that of a third never does. The 3000-byte file shows its
    // complete progress first, and the error follows only at the close.
    const std::vector<Case> cases = {
        {"during the copy", 60000, 50000, progress(0) + progress(28672)},
        {"as the file closes", 3000, 2000, one_chunk(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        s.put("OLD.DAT", kOld10);
        s.put("GONE.DAT", "x");
        // Would rebuild OLD.DAT as "abcdexyz". Its progress lines start at 0 and 5, the positions
        // in the rebuilt file where each operation begins.
        const Ops ops = {PatchOp::copy(0, 5), PatchOp::insert(bytes_of("xyz"))};
        ArchiveWriter w(kPatchNumber);
        // The failing add has to come first, since only patches behind a failure are held back.
        // The add and the delete after the patch show that other commands still take effect. The
        // limit holds for each file separately, and these later files are far below it.
        w.add("BIG.DAT", kTime, sample(c.size))
            .patch("OLD.DAT", kNewTime, kOld10, ops)
            .add("SMALL.DAT", kTime, bytes_of("small"))
            .remove("GONE.DAT")
            .end();
        const RunResult r = s.run(w, {}, c.file_size_limit);
        expect_incomplete(s, r,
                          "Add   : BIG.DAT\n" + c.progress_lines + "!!! Error writing to file: " +
                              s.at("BIG.DAT") + "\n" + "Patch : OLD.DAT\n" + one_chunk(0) +
                              one_chunk(5) + not_replaced(s.at("OLD.DAT")) + "Add   : SMALL.DAT\n" +
                              one_chunk(0) + "Delete: GONE.DAT\n");
        // The comparison is exact, so it also proves that neither a partial BIG.DAT nor the temp
        // file of the withheld patch stays behind.
        EXPECT_EQ(s.tree(), (Tree{{"OLD.DAT", kOld10}, {"SMALL.DAT", bytes_of("small")}}));
        EXPECT_EQ(mtime(s.file("OLD.DAT")), at_second(kOldTime));
    }
}

// -------------------------------------------------------------- Patch file

// The failures of this kind that need no file size limit are scenarios
// (tests/scenarios/patch_with_*).
TEST(PatchFile, AFailedWriteKeepsItsOldFileAndLaterPatchesAreBuiltButNotApplied)
{
    struct Case {
        const char* label;
        Bytes old_f;
        std::function<void(ArchiveWriter&)> list;  // behind F.DAT's patch header
        // A function rather than a string, because the message holds a path inside the scene,
        // which does not exist yet when the table is built.
        std::function<std::string(const Scene&)> output;
        rlim_t file_size_limit;
    };
    const Bytes old_big = sample(60000, 4);
    // Each list ends with a CRC of 0, and no complaint about it is expected: once a write has
    // failed, the rest of the list is only passed over. Progress counts positions in the rebuilt
    // file, not in the old one, so the copy from offset 6000 shows 3000, and the insert behind a
    // 10-byte copy shows 10 and then 10 + 28672 = 28682.
    const std::vector<Case> cases = {
        {"a write that fails during a copy", old_big,
         [](ArchiveWriter& w) { w.patch_copy(0, 60000).patch_insert(decoy(30)).patch_end(0); },
         [](const Scene& s) {
             return progress(0) + progress(28672) +
                    "!!! Error writing to file: " + s.at(temp_file_name) + "\n";
         },
         50000},
        {"a write that fails only as the rebuilt file closes", old_big,
         [](ArchiveWriter& w) { w.patch_copy(0, 3000).patch_copy(6000, 3000).patch_end(0); },
         [](const Scene& s) {
             return one_chunk(0) + one_chunk(3000) +
                    "!!! Error writing to file: " + s.at(temp_file_name) + "\n";
         },
         5000},
        {"a write that fails during an insert", kOld10,
         [](ArchiveWriter& w) {
             w.patch_copy(0, 10).patch_insert(decoy(60000)).patch_insert(decoy(30)).patch_end(0);
         },
         [](const Scene& s) {
             return one_chunk(0) + progress(10) + progress(28682) +
                    "!!! Error writing to file: " + s.at(temp_file_name) + "\n";
         },
         50000},
    };
    const Bytes old_g = bytes_of("0123456789");
    const Ops ops_g = {PatchOp::copy(0, 3), PatchOp::insert(bytes_of("!"))};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        s.put("F.DAT", c.old_f);
        s.put("G.DAT", old_g);
        s.put("D.DAT", "doomed");
        ArchiveWriter w(kPatchNumber);
        // The header carries the new time and the length the old file must have. The length is
        // taken from the case's own content, as a mismatch would end the patch before any write
        // could fail.
        w.code(kCmdPatch).counted_name("F.DAT").patch_header(kNewTime, static_cast<std::int32_t>(
                                                                           c.old_f.size()));
        c.list(w);
        w.patch("G.DAT", kNewTime, old_g, ops_g)
            .add("H.DAT", kTime, bytes_of("h"))
            .remove("D.DAT")
            .touch("G.DAT", kTime)
            .end();
        const RunResult r = s.run(w, {}, c.file_size_limit);
        // The later patch shows its line and its progress, nothing else;
        // the other commands still take effect.
        expect_incomplete(s, r,
                          "Patch : F.DAT\n" + c.output(s) + "Patch : G.DAT\n" + one_chunk(0) +
                              one_chunk(3) + not_replaced(s.at("G.DAT")) + "Add   : H.DAT\n" +
                              one_chunk(0) + "Delete: D.DAT\nTouch : G.DAT\n");
        EXPECT_EQ(s.tree(), (Tree{{"F.DAT", c.old_f}, {"G.DAT", old_g}, {"H.DAT", bytes_of("h")}}));
        // F.DAT keeps its old time, so it was not rewritten with equal contents. G.DAT has the
        // time of the touch, which still applies although the patch before it was withheld.
        EXPECT_EQ(mtime(s.file("F.DAT")), at_second(kOldTime));
        EXPECT_EQ(mtime(s.file("G.DAT")), at_second(kTime));
    }
}

// Passing over a patch still means reading its list, because the sub-commands alone tell where the
// next command begins. An unknown code leaves no way to find that place, so the run stops,
// whatever the reason for passing over.
TEST(PatchFile, StopsOnACodeThatIsNoSubCommandWhilePassingOver)
{
    struct Reason {
        const char* label;
        std::function<void(const Scene&)> setup;
        std::function<void(ArchiveWriter&)> list_start;
        std::function<std::string(const Scene&)> output;
        std::string answers;
        // True only for the failed copy: there the temp file was already created, and the stop
        // leaves it behind, empty.
        bool temp_left;
    };
    const std::vector<Reason> reasons = {
        {"missing old file", [](const Scene&) {}, [](ArchiveWriter&) {},
         [](const Scene& s) { return "Cannot open '" + s.at("F.DAT") + "' for patching\n"; }, "",
         false},
        {"old file of another length", [](const Scene& s) { s.put("F.DAT", "abcdefghijk"); },
         [](ArchiveWriter&) {},
         [](const Scene&) {
             return std::string("*WARNING: Can't patch (size changed from 10 to 11)\n");
         },
         "", false},
        {"a failed copy", [](const Scene& s) { s.put("F.DAT", kOld10); },
         [](ArchiveWriter& w) { w.patch_copy(8, 5); },
         [](const Scene&) { return progress(0) + "!!! Error reading patch file\n"; }, "", true},
        {"a temp file that cannot be created, answered y",
         [](const Scene& s) {
             s.put("F.DAT", kOld10);
             s.make_dir(temp_file_name);
         },
         [](ArchiveWriter&) {},
         [](const Scene& s) {
             return question("Cannot create temp file '" + s.at(temp_file_name) + "'\n");
         },
         "y", false},
    };
    struct Code {
        std::uint16_t code;
        const char* shown;
    };
    // Codes are shown in lower-case hexadecimal without a prefix, so 22 appears as 16. The 2 is
    // the patch command itself, valid between entries but not inside a list.
    const std::vector<Code> codes = {{22, "16"}, {2, "2"}, {0xABCD, "abcd"}};
    for (const Reason& reason : reasons) {
        for (const Code& code : codes) {
            SCOPED_TRACE(std::string(reason.label) + ", code " + code.shown);
            Scene s;
            reason.setup(s);
            const Tree before = s.tree();
            ArchiveWriter w(kPatchNumber);
            w.code(kCmdPatch).counted_name("F.DAT").patch_header(kNewTime, 10);
            reason.list_start(w);
            // The insert's data must be stepped over first; the bad code reported is then the one
            // placed here, not something read out of the 40 decoy bytes.
            w.patch_insert(decoy(40)).code(code.code).patch_end(0);
            w.add("NEXT.DAT", kTime, bytes_of("next")).end();
            const RunResult r = s.run(w, reason.answers);
            // Printed directly: no "*ERROR: " in front, no question after.
            expect_stopped(s, r,
                           "Patch : F.DAT\n" + reason.output(s) +
                               "*ERROR (194): Got illegal commands " + code.shown + "\n");
            Tree after = before;
            if (reason.temp_left)
                after[temp_file_name] = {};
            EXPECT_EQ(s.tree(), after);
        }
    }
}

// One complete archive is built, with the offset of each part noted on the way, and then cut at a
// different place for each case. Running out of archive does not stop the run: it ends as
// incomplete, with the completion line and the stamp.
TEST(PatchFile, AnArchiveEndingBeforeTheListEndsLeavesTheOldFile)
{
    ArchiveWriter full(kPatchNumber);
    full.code(kCmdPatch).counted_name("F.DAT");
    const std::size_t header_at = full.bytes().size();
    full.patch_header(kNewTime, 10);
    const std::size_t list_at = full.bytes().size();
    full.patch_copy(0, 3);
    const std::size_t insert_at = full.bytes().size();
    full.patch_insert(bytes_of("WXYZ"));
    const std::size_t end_at = full.bytes().size();
    // The right CRC for the rebuilt content, "abc" from the copy and "WXYZ" from the insert, so
    // that nothing but the cut can make the patch fail.
    full.patch_end(maker::stored_crc(bytes_of("abcWXYZ")));

    const std::string cut_short = "!!! Patch list cut short by the end of the archive\n";
    struct Case {
        const char* label;
        std::size_t size;
        std::string output;
    };
    // A cut in a code, an operand or the header gives the same message, and no progress for that
    // sub-command. Only a cut in an insert's data comes after its progress has started, at 3
    // behind the copied bytes, and is reported as a read error instead.
    const std::vector<Case> cases = {
        {"inside the patch header", header_at + 5, cut_short},
        {"before the first sub-command", list_at, cut_short},
        {"inside a copy's operands", list_at + 6, cut_short},
        {"behind a complete copy", insert_at, one_chunk(0) + cut_short},
        {"inside a sub-command code", insert_at + 1, one_chunk(0) + cut_short},
        {"inside an insert's length", insert_at + 4, one_chunk(0) + cut_short},
        {"inside an insert's data", insert_at + 8,
         one_chunk(0) + progress(3) + "!!! Error reading patch file\n"},
        {"inside the stored CRC", end_at + 3, one_chunk(0) + one_chunk(3) + cut_short},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        s.put("F.DAT", kOld10);
        // Truncating changes the writer, so each case cuts its own copy and the full archive stays
        // whole for the next.
        ArchiveWriter w = full;
        w.truncate(c.size);
        const RunResult r = s.run(w);
        expect_incomplete(s, r, "Patch : F.DAT\n" + c.output);
        EXPECT_EQ(s.tree(), (Tree{{"F.DAT", kOld10}}));
        EXPECT_EQ(mtime(s.file("F.DAT")), at_second(kOldTime));
    }
}

// Twenty-four patches are passed over, half for a missing file and half for a wrong length, before
// an add and a patch that must still find the memory to work.
TEST(PatchFile, PassedOverPatchesGiveBackTheirWorkMemory)
{
    Scene s;
    s.put("SHORT.DAT", "abc");
    s.put("G.DAT", kOld10);
    ArchiveWriter w(kPatchNumber);
    std::string expected;
    for (int i = 0; i < 12; i++) {
        w.patch("MISSING.DAT", kNewTime, kOld10, Ops{PatchOp::insert(decoy(10))});
        w.patch("SHORT.DAT", kNewTime, kOld10, Ops{PatchOp::copy(0, 10)});
        expected += "Patch : MISSING.DAT\nCannot open '" + s.at("MISSING.DAT") +
                    "' for patching\n"
                    "Patch : SHORT.DAT\n*WARNING: Can't patch (size changed from 10 to 3)\n";
    }
    w.add("NEW.DAT", kTime, bytes_of("new"))
        .patch("G.DAT", kNewTime, kOld10, Ops{PatchOp::copy(1, 2)})
        .end();
    const RunResult r = s.run(w);
    // G.DAT really is replaced here, by "bc": a patch passed over for a missing or wrong-sized old
    // file makes the run incomplete but, unlike a failed write, does not hold back later patches.
    expect_incomplete(s, r,
                      expected + "Add   : NEW.DAT\n" + one_chunk(0) + "Patch : G.DAT\n" +
                          one_chunk(0));
    EXPECT_EQ(s.tree(), (Tree{{"SHORT.DAT", bytes_of("abc")},
                              {"G.DAT", bytes_of("bc")},
                              {"NEW.DAT", bytes_of("new")}}));
}

// ------------------------------------------------------------- Purge files

TEST(PurgeFiles, SparesTheStampThePatcherWrote)
{
    Scene s;
    s.put("A.DAT", "a");
    ArchiveWriter first(kPatchNumber - 1);
    first.end();
    s.run(first);
    // An assertion, since without a stamp from the first run the purge would have nothing to spare
    // and the rest would prove nothing.
    ASSERT_TRUE(s.stamp().has_value());

    ArchiveWriter w(kPatchNumber);
    w.purge("*.*").end();
    const RunResult r = s.run(w);
    // The console text is the evidence: a purged stamp would show a second Delete line. Its
    // presence afterwards says little, as this run writes its own.
    expect_completed(s, r, "Delete: A.DAT\n");
    EXPECT_EQ(s.tree(), Tree{});
}

}  // namespace
}  // namespace vorn::test
