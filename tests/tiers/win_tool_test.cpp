// vorn.exe, the toolkit built for Windows, under wine: `make` writes the
// very bytes the Linux vorn writes from the same trees, `list` tells what
// the Linux one tells (as Windows console text), and `apply` runs a patch
// with the Windows backend.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/wine.h"

namespace vorn::test {
namespace {

constexpr int kFatal = 21;

// The trees of the bundled sample in work/old and work/new.
void prepare_sample(const TempDir& work)
{
    ASSERT_EQ(
        run_program({"/bin/bash", VORN_SAMPLE_DIR "/prepare.sh", work.path()}, work.path()).status,
        0);
}

// Two small trees whose names Windows and Linux treat differently where
// they can: spaces, several dots, a leading dot, brackets and other
// punctuation DOS forbids, a long name, mixed case, a deep path, a file
// only in letter case different between the releases.
void awkward_trees(const TempDir& work)
{
    const fs::path old_dir = work / "old";
    const fs::path new_dir = work / "new";
    write_file(old_dir / "Read Me.txt", "old readme");
    write_file(old_dir / "a.b.c.d", sample(3000, 1));
    write_file(old_dir / ".profile", "hidden on Linux only");
    write_file(old_dir / "[x] & {y}; +z=,.dat", "gone");
    write_file(old_dir / "Deep/er/still/Deeper Still/f i l e", sample(5000, 2));
    write_file(old_dir / "A Rather Long File Name Indeed.Extension", sample(70000, 3));
    write_file(new_dir / "Read Me.txt", "new readme, longer");
    write_file(new_dir / "a.b.c.d", sample(3100, 1));
    write_file(new_dir / ".profile", "hidden on Linux only");
    write_file(new_dir / "Deep/er/still/Deeper Still/f i l e", sample(5000, 4));
    write_file(new_dir / "A Rather Long File Name Indeed.Extension", sample(70001, 3));
    write_file(new_dir / "~$new!#%'()@^`", "new");
    for (const fs::path& root : {old_dir, new_dir})
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                fs::last_write_time(entry.path(), fs::file_time_type::clock::now() -
                                                      std::chrono::hours(24 * 400));
}

// `vorn make` and `vorn.exe make`, from work, on the same trees, with the
// Windows stub: the Linux one names it, vorn.exe takes it as its default.
void expect_same_patch(const TempDir& work, const std::vector<std::string>& options)
{
    std::vector<std::string> linux_argv = {VORN_TOOL, "make",   "old",     "new",    "-o",
                                           "L.EXE",   "--stub", "windows", "--quiet"};
    linux_argv.insert(linux_argv.end(), options.begin(), options.end());
    ASSERT_EQ(run_program(linux_argv, work.path()).status, 0);
    std::vector<std::string> windows_args = {"make", "old", "new", "-o", "W.EXE", "--quiet"};
    windows_args.insert(windows_args.end(), options.begin(), options.end());
    const RunResult made = run_windows(VORN_WINDOWS_TOOL, windows_args, work.path());
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(read_file(work / "W.EXE"), read_file(work / "L.EXE"));
}

TEST(WindowsTool, MakesTheBytesTheLinuxToolMakesFromTheSample)
{
    VORN_REQUIRE_WINE();
    TempDir work;
    prepare_sample(work);
    expect_same_patch(work, {"--number", "2", "--purge", "TEMP\\*.*", "-j", "3"});
}

TEST(WindowsTool, MakesTheBytesTheLinuxToolMakesFromAwkwardNames)
{
    VORN_REQUIRE_WINE();
    TempDir work;
    awkward_trees(work);
    expect_same_patch(work, {"--number", "9", "--notes"});
}

TEST(WindowsTool, ListsWhatTheLinuxToolLists)
{
    VORN_REQUIRE_WINE();
    TempDir work;
    prepare_sample(work);
    ASSERT_EQ(run_program({VORN_TOOL, "make", "old", "new", "-o", "P.EXE", "--number", "2",
                           "--stub", "windows", "--quiet"},
                          work.path())
                  .status,
              0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "P.EXE"}, {"list", "P.EXE", "--json"}}) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> linux_argv = {VORN_TOOL};
        linux_argv.insert(linux_argv.end(), args.begin(), args.end());
        const RunResult on_linux = run_program(linux_argv, work.path());
        const RunResult on_windows = run_windows(VORN_WINDOWS_TOOL, args, work.path());
        EXPECT_EQ(on_windows.status, on_linux.status);
        EXPECT_EQ(on_windows.output, dos_text(on_linux.output));
    }
}

TEST(WindowsTool, AppliesAPatchWithTheWindowsBackend)
{
    VORN_REQUIRE_WINE();
    TempDir work;
    prepare_sample(work);
    const RunResult made = run_windows(VORN_WINDOWS_TOOL,
                                       {"make", "old", "new", "-o", "P.EXE", "--number", "2",
                                        "--purge", "TEMP\\*.*", "--quiet"},
                                       work.path());
    ASSERT_EQ(made.status, 0) << made.output;
    fs::copy(work / "old", work / "G", fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(work / "old"))
        fs::last_write_time(work / "G" / fs::relative(entry.path(), work / "old"),
                            entry.last_write_time());

    // The stub's own run and vorn.exe's agree byte for byte: both are the
    // core over the Windows backend.
    // The dry run is the core over the in-memory overlay, vorn-sim, which
    // only the Linux toolkit has: vorn.exe says so (on its error stream)
    // and changes nothing.
    const RunResult dry =
        run_windows(VORN_WINDOWS_TOOL, {"apply", "P.EXE", "G", "--dry-run"}, work.path());
    EXPECT_EQ(dry.status, 1) << dry.output;
    EXPECT_EQ(snapshot(work / "G"), snapshot(work / "old"));
    const RunResult applied = run_windows(VORN_WINDOWS_TOOL, {"apply", "P.EXE", "G"}, work.path());
    EXPECT_EQ(applied.status, 0);
    EXPECT_EQ(applied.output.substr(0, dos_text(run_opening("G")).size()),
              dos_text(run_opening("G")));
    EXPECT_EQ(snapshot(work / "G"), snapshot(work / "new"));
    for (const auto& entry : fs::recursive_directory_iterator(work / "new"))
        if (entry.is_regular_file() && entry.path().filename() != "VORNPCH0.VER") {
            EXPECT_EQ(fs::last_write_time(work / "G" / fs::relative(entry.path(), work / "new")),
                      entry.last_write_time())
                << entry.path();
        }

    // Applied again, the patch is out of sequence: the question, and the
    // end of input is no y.
    const RunResult again = run_windows(VORN_WINDOWS_TOOL, {"apply", "P.EXE", "G"}, work.path());
    EXPECT_EQ(again.status, kFatal);
    EXPECT_EQ(again.output,
              dos_text("*ERROR: Directory already patched, next patch will be xxxxx003\n\n"
                       "Do you wish to continue anyway?\n"));
}

}  // namespace
}  // namespace vorn::test
