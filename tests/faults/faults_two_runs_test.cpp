// Two runs of the real stub on one directory at once.  The first is held
// where it waits for the answer to the gate's question, which it asks with
// the directory already locked; whatever the second run is given as the
// directory, it must stop with its one line before it changes anything.
// The lock belongs to the first process: it ends with it, also when the
// process is killed, and it keeps out nobody from another directory.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "support/support.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;

constexpr std::int32_t kTime = 1700000001;
const std::string kQuestion = "\nDo you wish to continue anyway?";

// A target T whose stamp says release 3, so that patch 7 asks at the gate,
// and the patch executable beside it.
struct GatedRelease {
    Scene scene;
    fs::path exe;
    Tree new_tree;

    explicit GatedRelease(std::uint16_t number = 7)
    {
        const Bytes old_f = bytes_of("0123456789");
        scene.put("F.DAT", old_f);
        scene.put(stamp_file_name, Bytes{3, 0});
        const std::vector<PatchOp> ops = {PatchOp::copy(5, 5), PatchOp::insert(bytes_of("+"))};
        ArchiveWriter w(number);
        w.add("NEW.DAT", kTime, bytes_of("new")).patch("F.DAT", kTime, old_f, ops).end();
        exe = make_patch_executable(scene.root(), w.bytes());
        new_tree = {{"F.DAT", bytes_of("56789+")},
                    {"NEW.DAT", bytes_of("new")},
                    {stamp_file_name, Bytes{static_cast<std::uint8_t>(number), 0}}};
    }

    // A run held at the gate's question, with the directory locked.
    std::unique_ptr<HeldProgram> start_held() const
    {
        auto run =
            std::make_unique<HeldProgram>(std::vector<std::string>{exe.string(), scene.target()},
                                          scene.root());
        EXPECT_TRUE(run->wait_for(kQuestion));
        return run;
    }
};

std::string refusal(const std::string& directory)
{
    return "*ERROR: Directory '" + directory + "' is being patched by another run\n";
}

TEST(TwoRuns, ASecondRunStopsBeforeItChangesAnythingHoweverItNamesTheDirectory)
{
    GatedRelease s;
    const std::unique_ptr<HeldProgram> first = s.start_held();
    const Tree before = s.scene.target_tree();

    struct Spelling {
        const char* label;
        std::vector<std::string> args;
        fs::path cwd;
        std::string shown;
    };
    const std::string absolute = s.scene.target();
    const fs::path& root = s.scene.root();
    const std::vector<Spelling> spellings = {
        {"absolute", {absolute}, root, absolute},
        {"with a separator behind", {absolute + "\\"}, root, absolute + "\\"},
        {"relative", {"T"}, root, "T"},
        {"in another case", {root.string() + "/t"}, root, root.string() + "/t"},
        {"the current directory", {}, s.scene.dir(), absolute},
    };
    for (const Spelling& sp : spellings) {
        SCOPED_TRACE(sp.label);
        std::vector<std::string> argv = {s.exe.string()};
        argv.insert(argv.end(), sp.args.begin(), sp.args.end());
        const RunResult second = run_program(argv, sp.cwd, "y");
        EXPECT_EQ(second.output, refusal(sp.shown));
        EXPECT_EQ(second.status, exit_fatal);
        EXPECT_EQ(s.scene.target_tree(), before);
    }

    // The first run goes on as if it had been alone.
    first->send("y");
    const RunResult done = first->finish();
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_EQ(done.output.rfind(completion_line), done.output.size() - completion_line.size());
    EXPECT_EQ(s.scene.target_tree(), s.new_tree);

    // Its lock ended with it: the next release goes through at once.
    const fs::path next =
        make_patch_executable(root, ArchiveWriter(8).touch("F.DAT", kTime).end().bytes(),
                              "NEXT.EXE");
    const RunResult later = run_program({next.string(), absolute}, root);
    EXPECT_EQ(later.output, run_opening(absolute) + "Touch : F.DAT\n" + completion_line);
    EXPECT_EQ(later.status, 0);
}

TEST(TwoRuns, TheLockEndsWithAKilledRunAndKeepsNoOtherDirectoryOut)
{
    GatedRelease s;
    GatedRelease elsewhere;
    const std::unique_ptr<HeldProgram> first = s.start_held();

    const RunResult other = run_program({elsewhere.exe.string(), elsewhere.scene.target()},
                                        elsewhere.scene.root(), "y");
    EXPECT_EQ(other.status, 0) << other.output;
    EXPECT_EQ(elsewhere.scene.target_tree(), elsewhere.new_tree);

    first->kill_now();
    EXPECT_EQ(first->finish().status, 128 + SIGKILL);
    const RunResult after = run_program({s.exe.string(), s.scene.target()}, s.scene.root(), "y");
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(s.scene.target_tree(), s.new_tree);
}

}  // namespace
}  // namespace vorn::test
