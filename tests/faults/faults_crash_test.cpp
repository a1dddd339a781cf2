// Crashes at every point of a run.  patch_runner, the patcher on the
// backend with test seams, runs as a real process and ends at once at its
// Nth platform call, as in a power cut: nothing flushed, nothing closed.
// For every N until a run completes without reaching it, each file of the
// tree must hold, under its own name, its old content or its new one; and
// a second run of the same patch, by the real stub, must then bring the
// tree to the new release, naming each file it could not patch because the
// first run already had.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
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

constexpr std::uint16_t kPatchNumber = 7;
constexpr std::int32_t kTime = 1700000001;

// The release before and after, and the archive between them.
struct Release {
    Tree old_files;
    Tree new_files;
    Bytes archive;
};

Release scenario()
{
    const Bytes old_a = sample(3000, 1);
    const Bytes old_b = sample(40000, 2);
    const Bytes old_c = sample(900, 3);
    const Ops ops_a = {PatchOp::copy(0, 1000), PatchOp::insert(sample(64, 4)),
                       PatchOp::copy(2000, 1000)};
    const Ops ops_b = {PatchOp::insert(sample(5000, 5)), PatchOp::copy(0, 40000)};
    const Ops ops_c = {PatchOp::copy(100, 800), PatchOp::insert(bytes_of("c"))};
    // S.DAT keeps its length; O.DAT is added over the file it replaces.
    const Bytes old_s = sample(5000, 7);
    const Ops ops_s = {PatchOp::copy(2500, 2500), PatchOp::insert(sample(500, 8)),
                       PatchOp::copy(0, 2000)};
    const Bytes added = sample(30000, 6);
    const Bytes over = sample(40000, 9);
    Release r;
    r.old_files = {{"A.DAT", old_a},          {"B.DAT", old_b},
                   {"SUB/C.DAT", old_c},      {"D.DAT", bytes_of("d")},
                   {"T.DAT", bytes_of("t")},  {"P1.BAK", bytes_of("1")},
                   {"P2.BAK", bytes_of("2")}, {"K.DAT", bytes_of("kept")},
                   {"S.DAT", old_s},          {"O.DAT", sample(50000, 10)}};
    r.new_files = {{"A.DAT", maker::rebuild(old_a, ops_a)},
                   {"B.DAT", maker::rebuild(old_b, ops_b)},
                   {"SUB/C.DAT", maker::rebuild(old_c, ops_c)},
                   {"S.DAT", maker::rebuild(old_s, ops_s)},
                   {"T.DAT", bytes_of("t")},
                   {"K.DAT", bytes_of("kept")},
                   {"NEW.DAT", added},
                   {"O.DAT", over},
                   {"NEWDIR/N.DAT", bytes_of("n")}};
    ArchiveWriter w(kPatchNumber);
    w.add("NEW.DAT", kTime, added)
        .patch("A.DAT", kTime, old_a, ops_a)
        .patch("B.DAT", kTime, old_b, ops_b)
        .patch("SUB\\C.DAT", kTime, old_c, ops_c)
        .patch("S.DAT", kTime, old_s, ops_s)
        .add("O.DAT", kTime, over)
        .remove("D.DAT")
        .touch("T.DAT", kTime)
        .purge("*.BAK")
        .add("NEWDIR\\N.DAT", kTime, bytes_of("n"))
        .end();
    r.archive = w.take();
    return r;
}

// What a crash may leave: every file of either release under its name with
// its old or its new content, or absent where it was absent; beside them
// only the directories the run makes, the temp files and the stamp.
// Returns what is wrong, or nothing.
std::string judge_crash(const Release& r, const Tree& tree)
{
    std::string wrong;
    std::set<std::string> names;
    for (const auto& [rel, content] : r.old_files)
        names.insert(rel);
    for (const auto& [rel, content] : r.new_files)
        names.insert(rel);
    for (const std::string& rel : names) {
        const auto old_it = r.old_files.find(rel);
        const auto new_it = r.new_files.find(rel);
        const auto got = tree.find(rel);
        if (got == tree.end()) {
            if (old_it != r.old_files.end() && new_it != r.new_files.end())
                wrong += " " + rel + " is missing;";
        } else if (!((old_it != r.old_files.end() && got->second == old_it->second) ||
                     (new_it != r.new_files.end() && got->second == new_it->second))) {
            wrong += " " + rel + " holds neither its old nor its new content;";
        }
    }
    for (const auto& [rel, content] : tree) {
        const bool known = names.count(rel) || rel == temp_file_name || rel == stamp_file_name ||
                           rel == stamp_temp_name || rel == "SUB/" || rel == "NEWDIR/";
        if (!known)
            wrong += " " + rel + " should not be there;";
    }
    return wrong;
}

// The lines the second run printed for each patch, by its name.
std::map<std::string, std::string> patch_blocks(const std::string& output)
{
    std::map<std::string, std::string> blocks;
    std::string current;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != output.npos; start = end + 1) {
        const std::string line = output.substr(start, end - start);
        if (line.rfind("Patch : ", 0) == 0)
            current = line.substr(8);
        else if (line.rfind("Add   : ", 0) == 0 || line.rfind("Touch : ", 0) == 0 ||
                 line.rfind("Delete: ", 0) == 0)
            current.clear();
        else if (!current.empty())
            blocks[current] += line + "\n";
    }
    return blocks;
}

TEST(Crash, AtEveryPlatformCallLeavesEachFileOldOrNewAndASecondRunFinishes)
{
    const Release r = scenario();
    TempDir scratch;
    const fs::path exe = make_patch_executable(scratch.path(), r.archive);
    const fs::path target = scratch / "T";

    unsigned points = 0;
    for (unsigned nth = 1;; nth++) {
        SCOPED_TRACE("crash at call " + std::to_string(nth));
        put_tree(target, r.old_files);
        const std::string crash_at = std::to_string(nth);
        const RunResult first =
            run_program({VORN_PATCH_RUNNER, exe.string(), target.string()}, scratch.path(),
                        {.prepare = [&] { setenv("VORN_CRASH_AT", crash_at.c_str(), 1); }});
        if (first.status == 0) {
            // The run ended before its Nth call: every point has been tried.
            EXPECT_EQ(snapshot(target).count(temp_file_name), 0u);
            break;
        }
        ASSERT_EQ(first.status, 128 + 9) << "neither a crash nor a completed run\n" << first.output;
        points++;

        Tree after_crash = snapshot(target);
        ASSERT_EQ(judge_crash(r, after_crash), "");

        // The stamp may already hold this patch's number: then the gate
        // asks, and y lets the run go on.
        const RunResult second = run_program({exe.string(), target.string()}, scratch.path(), "y");
        ASSERT_EQ(second.status, 0) << second.output;
        Tree done = snapshot(target);
        ASSERT_EQ(done.count(stamp_file_name), 1u);
        done.erase(stamp_file_name);
        Tree wanted = r.new_files;
        wanted["SUB/"] = {};
        wanted["NEWDIR/"] = {};
        EXPECT_EQ(done, wanted) << second.output;

        // A file the first run had patched already holds its new content,
        // and the second run says so for that file alone; nothing fails.
        for (const auto& [name, block] : patch_blocks(second.output)) {
            std::string rel = name;
            std::replace(rel.begin(), rel.end(), '\\', '/');
            const bool was_new = after_crash.count(rel) && after_crash[rel] == r.new_files.at(rel);
            const std::string up_to_date =
                "'" + target.string() + "\\" + name + "' is already up to date\n";
            EXPECT_EQ(block.find(up_to_date) != block.npos, was_new) << name << "\n"
                                                                     << second.output;
        }
        for (const char* failure :
             {"!!!", "Crc Check Failed", "Cannot open", "*ERROR (", "477", "*WARNING"})
            EXPECT_EQ(second.output.find(failure), second.output.npos) << second.output;
        if (HasFailure())
            break;
    }
    EXPECT_GT(points, 0u);
    RecordProperty("points", static_cast<int>(points));
    std::printf("crash points tried: %u\n", points);
}

}  // namespace
}  // namespace vorn::test
