// The simulator's prediction against the real run: vorn-sim runs the core
// over the overlay on one copy of a tree, the patch executable itself runs
// on another, and the output, the exit status and the tree left must be
// the same, while the simulated copy stays as it was.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "support/support.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

const fs::path kSimulator = fs::path(VORN_TOOL).parent_path() / "vorn-sim";
constexpr std::int32_t kTime = 1700000000;

struct Case {
    const char* label;
    std::function<void(const Scene&)> setup;
    std::function<void(ArchiveWriter&)> write;
    std::string keys;
    int status;  // the real run's, as a check on the case itself
};

TEST(Prediction, EqualsTheRealRunInOutputStatusAndTree)
{
    const auto abc = [](const Scene& s) {
        s.put("A.TXT", "alpha").put("GAME.EXE", "abcdef").put("OLD.DAT", "old");
        s.put("TMP/X.BAK", "x").put("TMP/KEEP.VOR", "keep").put_hidden("TMP/H.BAK", "h");
    };
    const Ops reversed = {PatchOp::copy(3, 3), PatchOp::copy(0, 3)};
    const Case cases[] = {
        // Two names that differ in case only: each entry takes the one
        // spelled as it is.
        {"a.txt and A.TXT: delete one, touch the other",
         [](const Scene& s) { s.put("a.txt", "lower").put("A.TXT", "upper"); },
         [](ArchiveWriter& w) { w.remove("A.TXT").touch("a.txt", kTime).end(); }, "", 0},
        {"every kind of entry", abc,
         [&](ArchiveWriter& w) {
             w.purge("TMP\\*.*")
                 .remove("old.dat")
                 .patch("game.exe", kTime, bytes_of("abcdef"), reversed)
                 .add("NEW\\SUB\\N.TXT", kTime, bytes_of("new file"))
                 .add("a.txt", kTime + 1, bytes_of("replaced"))
                 .touch("GAME.EXE", kTime + 2)
                 .end();
         },
         "", 0},
        {"entries that see what earlier ones did",
         [](const Scene& s) { s.put("readme.txt", "old").put("TMP/OLD.BAK", "o"); },
         [](ArchiveWriter& w) {
             w.remove("readme.txt")
                 .add("README.TXT", kTime, bytes_of("new"))
                 .add("NEW\\A.DAT", kTime, bytes_of("abc"))
                 .patch("new\\a.dat", kTime, bytes_of("abc"), Ops{PatchOp::copy(1, 2)})
                 .add("TMP\\NEW.BAK", kTime, bytes_of("n"))
                 .purge("tmp\\*.bak")
                 .touch("TMP\\NEW.BAK", kTime)
                 .end();
         },
         "", 1},
        {"the gate's question answered n", [](const Scene& s) { s.put_stamp(3); },
         [](ArchiveWriter& w) { w.add("B.TXT", kTime, bytes_of("b")).end(); }, "n", 21},
        {"the gate's question answered y",
         [](const Scene& s) { s.put_stamp(3).put("B.TXT", "old"); },
         [](ArchiveWriter& w) { w.add("B.TXT", kTime, bytes_of("b")).end(); }, "y", 0},
        {"a stamp the patch follows", [](const Scene& s) { s.put_stamp(6); },
         [](ArchiveWriter& w) { w.remove("GONE").end(); }, "", 0},
        {"read-only files and a name that is a directory, going on",
         [](const Scene& s) {
             s.put_read_only("RO.TXT", "ro").put_read_only("P.DAT", "ro");
             s.put("FILE", "a file").make_dir("DIR.DAT");
         },
         [](ArchiveWriter& w) {
             w.add("RO.TXT", kTime, bytes_of("new"))
                 .add("FILE\\X.TXT", kTime, bytes_of("x"))
                 .add("DIR.DAT", kTime, bytes_of("d"))
                 .remove("ro.txt")
                 .touch("RO.TXT", kTime)
                 .patch("P.DAT", kTime, bytes_of("ro"), Ops{PatchOp::copy(1, 1)})
                 .remove("DIR.DAT")
                 .end();
         },
         "yyy", 1},
        {"a read-only file's question answered n",
         [](const Scene& s) { s.put_read_only("RO.TXT", "ro"); },
         [](ArchiveWriter& w) { w.add("RO.TXT", kTime, bytes_of("new")).end(); }, "", 21},
        {"a failed check keeps later patches from replacing their files",
         [](const Scene& s) {
             s.put("BAD.DAT", "abcd").put("GOOD.DAT", "abcdef").put("NEW.DAT", "defabc");
             s.put("SAME.DAT", "defabc");
         },
         [&](ArchiveWriter& w) {
             w.code(2).counted_name("BAD.DAT").patch_header(kTime, 4).patch_copy(0, 4);
             w.patch_end(0x12345678);
             w.patch("GOOD.DAT", kTime, bytes_of("abcdef"), reversed);
             w.patch("NEW.DAT", kTime, bytes_of("abcdefg"), reversed);
             w.patch("SAME.DAT", kTime, bytes_of("abcdef"), reversed);
             w.end();
         },
         "", 1},
        {"a copy past the old file's end, and a size that changed",
         [](const Scene& s) { s.put("PAST.DAT", "abcd").put("SHORT.DAT", "abc"); },
         [](ArchiveWriter& w) {
             w.code(2).counted_name("PAST.DAT").patch_header(kTime, 4).patch_copy(2, 3);
             w.patch_end(0);
             w.patch("SHORT.DAT", kTime, bytes_of("abcd"), Ops{PatchOp::copy(0, 2)});
             w.end();
         },
         "", 1},
        // The messages that print a code with %04x, one for each kind.
        {"a patch list that ends in a command", [](const Scene& s) { s.put("A.DAT", "abc"); },
         [](ArchiveWriter& w) {
             w.code(2).counted_name("A.DAT").patch_header(kTime, 3).patch_copy(0, 3).u16(1);
         },
         "", 21},
        {"a patch list with a code of no command", [](const Scene& s) { s.put("A.DAT", "abc"); },
         [](ArchiveWriter& w) {
             w.code(2).counted_name("A.DAT").patch_header(kTime, 3).patch_copy(0, 3).u16(0xBEEF);
         },
         "", 21},
        {"an archive cut short inside an add", [](const Scene& s) { s.put("A.TXT", "a"); },
         [](ArchiveWriter& w) {
             w.remove("A.TXT").code(0).counted_name("CUT.TXT").i32(kTime).u32(10);
             w.raw(bytes_of("abc"));
         },
         "", 1},
        {"a fatal stop inside the archive", abc,
         [](ArchiveWriter& w) { w.remove("OLD.DAT").code(9).u16(1); }, "", 21},
        {"a directory of a long name", abc,
         [](ArchiveWriter& w) {
             w.remove("OLD.DAT").add(std::string(120, 'N') + "\\" + std::string(6, 'X'), kTime,
                                     bytes_of("x"));
             w.end();
         },
         "", 0},
        {"a link to a directory inside the tree",
         [](const Scene& s) { s.put("D/IN.TXT", "in").link("L", "D"); },
         [](ArchiveWriter& w) {
             w.add("L\\X.TXT", kTime, bytes_of("x"))
                 .touch("l\\in.txt", kTime)
                 .purge("L\\*.TXT")
                 .add("L\\Y.TXT", kTime, bytes_of("y"))
                 .end();
         },
         "", 0},
        // Links out of the tree: an absolute one, and one that leaves the
        // tree and comes back into it, both count as missing.
        {"links that lead out of the tree",
         [](const Scene& s) {
             s.put("IN.TXT", "in").link("F", "/etc/hostname").link("G", "/etc/hostname");
             s.link("H", "/etc/hostname").link("S.TXT", "/etc/hostname").link("I", "IN.TXT");
             s.link("J", "../T/IN.TXT");
         },
         [](ArchiveWriter& w) {
             w.touch("G", kTime)
                 .patch("J", kTime, bytes_of("in"), Ops{PatchOp::copy(0, 1)})
                 .add("F", kTime, bytes_of("f"))
                 .remove("H")
                 .purge("*.TXT")
                 .end();
         },
         "", 1},
        {"a patched hidden file, the stamp's temp file left by an earlier run",
         [](const Scene& s) {
             s.put_hidden("H.DAT", "abcdef").put("VORNPCH0.NEW", "xx");
             s.put("VTMPFL69.PCH", "left");
         },
         [&](ArchiveWriter& w) { w.patch("H.DAT", kTime, bytes_of("abcdef"), reversed).end(); }, "",
         0},
        // Texts a C library's number parser would take for hidden and
        // system: the patcher takes them for none.
        {"attribute texts read as the native layer reads them",
         [](const Scene& s) {
             s.put_with_attributes("SIGN.TXT", "s", "+2");
             s.put_with_attributes("SPACE.TXT", "s", " 0x4");
             s.put_hidden("HIDDEN.TXT", "h");
         },
         [](ArchiveWriter& w) { w.purge("*.TXT").end(); }, "", 0},
    };

    const std::int64_t recent = std::time(nullptr) - 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ArchiveWriter writer(7);
        c.write(writer);
        Scene real;
        Scene predicted;
        for (const Scene* scene : {&real, &predicted}) {
            c.setup(*scene);
            make_patch_executable(scene->root(), writer.bytes(), "PATCH.EXE");
        }
        const TreeState before = state_of(predicted.dir(), {.recent = recent});

        const RunResult itself =
            run_program({(real.root() / "PATCH.EXE").string(), "T"}, real.root(), c.keys);
        ASSERT_EQ(itself.status, c.status) << itself.output;
        const RunResult prediction = run_program({kSimulator.string(), "run", "PATCH.EXE", "T",
                                                  "--keys", c.keys, "--tree", "OUT"},
                                                 predicted.root());

        std::string expected = itself.output;
        const std::string program = (real.root() / "PATCH.EXE").string();
        for (std::size_t at = 0; (at = expected.find(program, at)) != std::string::npos;)
            expected.replace(at, program.size(), "PATCH.EXE");
        EXPECT_EQ(prediction.output, expected);
        EXPECT_EQ(prediction.status, itself.status);
        EXPECT_EQ(state_of(predicted.root() / "OUT", {.recent = recent}),
                  state_of(real.dir(), {.recent = recent}));
        EXPECT_EQ(state_of(predicted.dir(), {.recent = recent}), before);
    }
}

// Links: one that leads out of the tree counts as missing, one in the last
// component is an entry of its own (a file is put in its place, a delete
// removes it, its time stays), so that nothing outside is ever read as the
// tree's or changed.  (The native layer follows the same rules; once it
// does on every host, these cases belong in the table above.)
TEST(Prediction, ALinkThatLeadsOutOfTheTreeCountsAsMissing)
{
    Scene scene;
    fs::create_directories(scene.root() / "OUTSIDE" / "D");
    write_file(scene.root() / "OUTSIDE" / "SECRET.TXT", "s");
    scene.link("F", "../OUTSIDE/SECRET.TXT")
        .link("G", "../OUTSIDE/SECRET.TXT")
        .link("H", (scene.root() / "OUTSIDE" / "SECRET.TXT").string())
        .link("S.TXT", "../OUTSIDE/SECRET.TXT")
        .link("L", (scene.root() / "OUTSIDE" / "D").string())
        .put("IN.TXT", "in")
        .link("I", "IN.TXT");
    make_patch_executable(scene.root(),
                          ArchiveWriter(7)
                              .touch("G", kTime)
                              .patch("G", kTime, bytes_of("s"), Ops{PatchOp::copy(0, 1)})
                              .add("F", kTime, bytes_of("f"))
                              .remove("H")
                              .purge("*.TXT")
                              .add("L\\X.TXT", kTime, bytes_of("x"))
                              .end()
                              .take(),
                          "PATCH.EXE");
    const RunResult prediction =
        run_program({kSimulator.string(), "run", "PATCH.EXE", "T", "--keys", "y", "--tree", "OUT"},
                    scene.root());
    EXPECT_EQ(prediction.status, 1) << prediction.output;
    for (const char* line :
         {"Cannot open 'T\\G' for patching\n", "Delete: IN.TXT\n", "Creating Directory: 'T\\L'\n",
          "*ERROR: Cannot create file 'T\\L\\X.TXT'\n"})
        EXPECT_NE(prediction.output.find(line), std::string::npos) << line << prediction.output;
    EXPECT_EQ(prediction.output.find("Delete: S.TXT"), std::string::npos) << prediction.output;

    const fs::path out = scene.root() / "OUT";
    EXPECT_EQ(read_file(out / "F"), bytes_of("f"));
    EXPECT_FALSE(fs::is_symlink(out / "F"));
    EXPECT_EQ(fs::read_symlink(out / "G"), "../OUTSIDE/SECRET.TXT");
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "H")));
    EXPECT_TRUE(fs::is_symlink(out / "S.TXT"));
    // The purge found the file and the link to it under their own names.
    EXPECT_TRUE(fs::is_symlink(out / "I"));
    EXPECT_FALSE(fs::exists(out / "IN.TXT"));
    EXPECT_FALSE(fs::exists(out / "L" / "X.TXT"));
    EXPECT_EQ(read_file(scene.root() / "OUTSIDE" / "SECRET.TXT"), bytes_of("s"));

    // The dry run no longer takes the way out for a way in.
    const RunResult dry =
        run_program({VORN_TOOL, "apply", "PATCH.EXE", "T", "--dry-run"}, scene.root());
    EXPECT_EQ(dry.status, 1);
    for (const char* line :
         {"touch  G: would fail: a symbolic link; the patcher leaves its time\n",
          "patch  G: would fail: not present as a file; the patcher cannot open it for patching\n",
          "add    F: would be added (1 byte)\n", "delete H: present, would be deleted\n",
          "purge  *.TXT: would delete IN.TXT\n",
          "add    L\\X.TXT: would fail: L is no directory; the patcher would ask whether to go "
          "on\n"})
        EXPECT_NE(dry.output.find(line), std::string::npos) << line << dry.output;
}

// The dry run says what the real run does with names that differ only in
// case: the file spelled as the entry is touched, and the run is clean.
TEST(Prediction, TheDryRunTellsWhatTheRunDoesWithNamesThatDifferInCase)
{
    Scene scene;
    scene.put("a.txt", "lower").put("A.TXT", "upper");
    make_patch_executable(scene.root(),
                          ArchiveWriter(7).remove("A.TXT").touch("a.txt", kTime).end().take(),
                          "PATCH.EXE");
    const RunResult dry =
        run_program({VORN_TOOL, "apply", "PATCH.EXE", "T", "--dry-run"}, scene.root());
    EXPECT_EQ(dry.output, "dry run of PATCH.EXE on 'T'; nothing is changed\n"
                          "archive: patch 7, 2 entries\n"
                          "stamp: none; any patch number is accepted\n"
                          "delete A.TXT: present, would be deleted\n"
                          "touch  a.txt: present, would be touched to 2023-11-14T22:13:20Z\n"
                          "verdict: would apply cleanly\n");
    EXPECT_EQ(dry.status, 0);
    const RunResult real = run_program({(scene.root() / "PATCH.EXE").string(), "T"}, scene.root());
    EXPECT_EQ(real.status, 0);
    EXPECT_FALSE(fs::exists(scene.dir() / "A.TXT"));
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// The trees OLD and NEW that vorn-sim check runs a patch executable over
// and compares: each the target of a scene of its own.
struct CheckTrees {
    Scene old_tree;
    Scene new_tree;

    RunResult check(const fs::path& exe, const std::vector<std::string>& jobs = {}) const
    {
        std::vector<std::string> args = {kSimulator.string(), "check", old_tree.target(),
                                         new_tree.target(), exe.string()};
        args.insert(args.end(), jobs.begin(), jobs.end());
        return run_program(args, old_tree.root());
    }
};

// vorn make's check of a patch executable: the run over OLD in memory must
// leave NEW's files, contents and times, and the stamp; each file that
// differs is named, and OLD stays as it was.
TEST(MakeCheck, NamesEveryFileTheRunLeavesOtherThanTheNewTree)
{
    const CheckTrees trees;
    trees.old_tree.put("KEEP.TXT", "k").put("GONE.TXT", "g").put("CHG.TXT", "old");
    trees.new_tree.put("KEEP.TXT", "k")
        .put("chg.txt", bytes_of("new"), kTime)
        .put("SUB/ADD.TXT", bytes_of("add"), kTime)
        .put("LATE.TXT", bytes_of("late"), kTime);

    struct CheckCase {
        const char* label;
        std::function<void(ArchiveWriter&)> write;
        std::string differences;  // the output, or how it starts with a run's output behind
        int status;
    };
    const CheckCase cases[] = {
        {"a patch that brings OLD to NEW",
         [](ArchiveWriter& w) {
             w.remove("GONE.TXT")
                 .patch("CHG.TXT", kTime, bytes_of("old"), Ops{PatchOp::insert(bytes_of("new"))})
                 .add("SUB\\ADD.TXT", kTime, bytes_of("add"))
                 .add("LATE.TXT", kTime, bytes_of("late"))
                 .end();
         },
         "", 0},
        {"one that does not",
         [](ArchiveWriter& w) {
             w.add("CHG.TXT", kTime, bytes_of("wrong"))
                 .add("SUB\\ADD.TXT", kTime + 5, bytes_of("add"))
                 .end();
         },
         "LATE.TXT: missing\n"
         "SUB/ADD.TXT: time 2023-11-14T22:13:25Z, not 2023-11-14T22:13:20Z\n"
         "chg.txt: other content\n"
         "GONE.TXT: not in NEW_DIR\n",
         1},
        {"one whose run is incomplete",
         [](ArchiveWriter& w) {
             w.remove("GONE.TXT")
                 .patch("CHG.TXT", kTime, bytes_of("old"), Ops{PatchOp::insert(bytes_of("new"))})
                 .add("SUB\\ADD.TXT", kTime, bytes_of("add"))
                 .add("LATE.TXT", kTime, bytes_of("late"))
                 .touch("NONE.TXT", kTime)
                 .end();
         },
         "the run exits with status 1 after printing:\n" + run_opening(trees.old_tree.target()), 1},
    };
    const Tree before = trees.old_tree.target_tree();
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.label);
        ArchiveWriter writer(4);
        c.write(writer);
        const RunResult result =
            trees.check(make_patch_executable(trees.old_tree.root(), writer.bytes(), "P.EXE"));
        if (c.differences.starts_with("the run"))
            EXPECT_TRUE(result.output.starts_with(c.differences)) << result.output;
        else
            EXPECT_EQ(result.output, c.differences);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(trees.old_tree.target_tree(), before);
    }
}

// The files the run leaves as they are on disk are compared with NEW's on
// the threads the check is given: what differs is told in the order of
// NEW's names, whatever their number.
TEST(MakeCheck, ComparesTheFilesTheRunLeavesAsTheyAreOnAnyNumberOfThreads)
{
    const CheckTrees trees;
    std::string expected;
    for (int i = 0; i < 30; i++) {
        const std::string name = "F" + std::to_string(10 + i) + ".TXT";
        trees.old_tree.put(name, "content " + std::to_string(i));
        // Every third the same length but other bytes, every fifth another time.
        trees.new_tree.put(name,
                           bytes_of((i % 3 == 0 ? "CONTENT " : "content ") + std::to_string(i)),
                           i % 5 == 0 ? kTime : kOldTime);
        if (i % 3 == 0)
            expected += name + ": other content\n";
        else if (i % 5 == 0)
            expected += name + ": time 2001-09-09T01:46:40Z, not 2023-11-14T22:13:20Z\n";
    }
    ArchiveWriter writer(4);
    writer.end();
    const fs::path exe = make_patch_executable(trees.old_tree.root(), writer.bytes(), "P.EXE");
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        const RunResult result = trees.check(exe, {"-j", jobs});
        EXPECT_EQ(result.output, expected);
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_EQ(trees.check(exe, {"-j", "0"}).status, 2);
}

// The bytes of the files the run makes, in memory while they are small and
// a few MiB in all, the rest in the work file, read back alike: a file of
// each kind that differs from NEW's by one byte is named.
TEST(MakeCheck, ReadsBackEveryFileTheRunMakesWhereverItsBytesAreKept)
{
    const CheckTrees trees;
    const Bytes old_large = sample(40000, 7);
    trees.old_tree.put("LARGE.DAT", old_large);
    // 600 added files of 15,000 bytes pass the 8 MiB held in memory; the
    // patched one grows past the 16 KiB a file is held to a step at a time.
    ArchiveWriter writer(4);
    std::vector<std::pair<std::string, Bytes>> made;
    for (int i = 0; i < 600; i++)
        made.emplace_back("S" + std::to_string(1000 + i) + ".DAT",
                          sample(15000, static_cast<std::uint32_t>(i)));
    for (const auto& [name, content] : made)
        writer.add(name, kTime, content);
    // Copies of 500 bytes each followed by an insert of 10, as a rebuilt
    // file comes: a write a step.
    Ops steps;
    Bytes large;
    for (std::size_t k = 0; k < 80; k++) {
        const Bytes inserted = sample(10, static_cast<std::uint32_t>(k));
        steps.push_back(PatchOp::copy(static_cast<std::uint32_t>(k * 500), 500));
        steps.push_back(PatchOp::insert(inserted));
        large.insert(large.end(), old_large.begin() + static_cast<std::ptrdiff_t>(k * 500),
                     old_large.begin() + static_cast<std::ptrdiff_t>(k * 500 + 500));
        large.insert(large.end(), inserted.begin(), inserted.end());
    }
    writer.patch("LARGE.DAT", kTime, old_large, steps).end();
    made.emplace_back("LARGE.DAT", large);
    const fs::path exe = make_patch_executable(trees.old_tree.root(), writer.bytes(), "P.EXE");

    for (const bool differ : {false, true}) {
        SCOPED_TRACE(differ ? "one byte other in three files" : "the same");
        const std::set<std::string> others = {"S1003.DAT", "S1598.DAT", "LARGE.DAT"};
        for (const auto& [name, content] : made) {
            Bytes bytes = content;
            if (differ && others.contains(name))
                bytes[bytes.size() - 100] ^= 1;
            trees.new_tree.put(name, bytes, kTime);
        }
        const RunResult result = trees.check(exe, {"-j", "1"});
        EXPECT_EQ(result.output, differ ? "LARGE.DAT: other content\nS1003.DAT: other content\n"
                                          "S1598.DAT: other content\n"
                                        : "");
        EXPECT_EQ(result.status, differ ? 1 : 0);
    }
}

}  // namespace
}  // namespace vorn::test
