// vorn.exe, the toolkit built for Windows, under wine: `make` writes the
// very bytes the Linux vorn writes from the same trees, `list` tells what
// the Linux one tells (as Windows console text), names beyond ASCII
// included, and `apply` runs a patch with the Windows backend, as the stub
// does.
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

// Trees whose names hold letters beyond ASCII, as Linux keeps them (UTF-8)
// and Windows reads them (UTF-16): accents, Greek and CJK letters, in
// names and directories that are patched, touched, added and deleted, in
// trees whose own names hold such letters too.
constexpr const char* kOldBeyondAscii = "Ältere Fassung";
constexpr const char* kNewBeyondAscii = "新しい版";

void trees_beyond_ascii(const TempDir& work)
{
    const fs::path old_dir = work / kOldBeyondAscii;
    const fs::path new_dir = work / kNewBeyondAscii;
    write_file(old_dir / "café.txt", "old café");
    write_file(old_dir / "naïve résumé.doc", "the same");
    write_file(old_dir / "中文.txt", "gone");
    write_file(old_dir / "Ωμέγα/Δέλτα.dat", sample(4000, 5));
    write_file(new_dir / "café.txt", "new café, longer");
    write_file(new_dir / "naïve résumé.doc", "the same");
    write_file(new_dir / "Ωμέγα/Δέλτα.dat", sample(4100, 5));
    write_file(new_dir / "日本語/ファイル.txt", "新しい");
    write_file(new_dir / "Straße/Ελληνικά und 한국어.txt", "added");
    for (const fs::path& root : {old_dir, new_dir})
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                set_time(entry.path(), 1700000000 + (root == new_dir ? 86400 : 0));
}

// The Linux `vorn make` in dir, with the Windows stub and quiet: its
// exit status.
int make_on_linux(const fs::path& dir, const std::vector<std::string>& options)
{
    std::vector<std::string> argv = {VORN_TOOL, "make"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--stub", "windows", "--quiet"});
    return run_program(argv, dir).status;
}

// `vorn make` and `vorn.exe make`, from work, on the same trees, with the
// Windows stub: the Linux one names it, vorn.exe takes it as its default.
void expect_same_patch(const TempDir& work, const std::vector<std::string>& options,
                       const std::string& old_dir = "old", const std::string& new_dir = "new",
                       const std::string& windows_patch = "W.EXE")
{
    std::vector<std::string> linux_options = {old_dir, new_dir, "-o", "L.EXE"};
    linux_options.insert(linux_options.end(), options.begin(), options.end());
    ASSERT_EQ(make_on_linux(work.path(), linux_options), 0);
    std::vector<std::string> windows_args = {"make", old_dir,       new_dir,
                                             "-o",   windows_patch, "--quiet"};
    windows_args.insert(windows_args.end(), options.begin(), options.end());
    const RunResult made = run_windows(VORN_WINDOWS_TOOL, windows_args, work.path());
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(read_file(work / windows_patch), read_file(work / "L.EXE"));
}

// `vorn list PATCH` and `vorn.exe list PATCH`, as text and as JSON.
void expect_same_listing(const TempDir& work, const std::string& patch)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", patch}, {"list", patch, "--json"}}) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> linux_argv = {VORN_TOOL};
        linux_argv.insert(linux_argv.end(), args.begin(), args.end());
        const RunResult on_linux = run_program(linux_argv, work.path());
        const RunResult on_windows = run_windows(VORN_WINDOWS_TOOL, args, work.path());
        EXPECT_EQ(on_windows.status, on_linux.status);
        EXPECT_EQ(on_windows.output, dos_text(on_linux.output));
    }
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

// The trees, their names and the output's, given on the command line with
// the letters beyond ASCII, and recorded in the header with --notes.
TEST(WindowsTool, MakesTheBytesTheLinuxToolMakesFromNamesBeyondAscii)
{
    VORN_REQUIRE_WINE();
    TempDir work;
    trees_beyond_ascii(work);
    expect_same_patch(work, {"--number", "3", "--notes"}, kOldBeyondAscii, kNewBeyondAscii,
                      "Παράδοση.EXE");
}

TEST(WindowsTool, ListsWhatTheLinuxToolLists)
{
    VORN_REQUIRE_WINE();
    TempDir work;
    prepare_sample(work);
    ASSERT_EQ(make_on_linux(work.path(), {"old", "new", "-o", "P.EXE", "--number", "2"}), 0);
    expect_same_listing(work, "P.EXE");
}

// The names go out as the archive holds them, which is as Linux holds them.
TEST(WindowsTool, ListsNamesBeyondAsciiAsTheLinuxToolDoes)
{
    VORN_REQUIRE_WINE();
    TempDir work;
    trees_beyond_ascii(work);
    ASSERT_EQ(make_on_linux(work.path(), {kOldBeyondAscii, kNewBeyondAscii, "-o", "Παράδοση.EXE",
                                          "--number", "3", "--notes"}),
              0);
    expect_same_listing(work, "Παράδοση.EXE");
}

// On a console vorn.exe's own text goes as Unicode, whatever the console's
// code page: run on a terminal, wine's console shows it there in the
// terminal's UTF-8, where the bytes written as they are would come out as
// the code page's letters (Ω as "Î©").  Standard output and standard error
// alike; redirected, the text stays the Linux vorn's bytes (above).
TEST(WindowsTool, WritesUnicodeToAConsole)
{
    VORN_REQUIRE_WINE();
    TempDir work;
    trees_beyond_ascii(work);
    ASSERT_EQ(make_on_linux(work.path(),
                            {kOldBeyondAscii, kNewBeyondAscii, "-o", "Ω.EXE", "--number", "3"}),
              0);
    const RunResult listed =
        run_on_terminal(wine_command(VORN_WINDOWS_TOOL, {"list", "Ω.EXE"}), work.path());
    EXPECT_EQ(listed.status, 0);
    for (const char* name : {"delete 中文.txt", "patch  Ωμέγα\\Δέλτα.dat:"})
        EXPECT_NE(shown_on_terminal(listed.output).find(name), std::string::npos) << name << "\n"
                                                                                  << listed.output;
    const RunResult refused =
        run_on_terminal(wine_command(VORN_WINDOWS_TOOL,
                                     {"make", "Ω", kNewBeyondAscii, "-o", "X.EXE", "-n", "3"}),
                        work.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(shown_on_terminal(refused.output).find("vorn make: OLD_DIR 'Ω' is not a directory"),
              std::string::npos)
        << refused.output;

    // A listing that is no UTF-8 (a name made on DOS, in its code page)
    // goes as its bytes, for the console's code page to show, not as
    // replacement marks.
    write_file(work / "dos/new/CAF\x90.TXT", "x");
    fs::create_directory(work / "dos/old");
    ASSERT_EQ(make_on_linux(work / "dos", {"old", "new", "-o", "D.EXE", "--number", "2"}), 0);
    const RunResult bytes =
        run_on_terminal(wine_command(VORN_WINDOWS_TOOL, {"list", "D.EXE"}), work / "dos");
    EXPECT_EQ(bytes.status, 0);
    EXPECT_NE(shown_on_terminal(bytes.output).find("add    CAF"), std::string::npos)
        << bytes.output;
    EXPECT_EQ(bytes.output.find("\xEF\xBF\xBD"), std::string::npos) << bytes.output;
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

// vorn.exe apply is the stub's run: the core over the Windows backend,
// which reads the archive's names as DOS text, in code page 437, whatever
// tree they came from, and PATCH and DIR in it too, as the stub reads its
// command line.  A path with a letter the code page lacks is refused before
// anything changes: read in it, it would name another file.
TEST(WindowsTool, AppliesNamesBeyondAsciiAsTheWindowsStubDoes)
{
    VORN_REQUIRE_WINE();
    TempDir work;
    trees_beyond_ascii(work);
    ASSERT_EQ(make_on_linux(work.path(),
                            {kOldBeyondAscii, kNewBeyondAscii, "-o", "Ω.EXE", "--number", "3"}),
              0);
    const std::string target = "Kopie für Ω";
    const Tree old_tree = snapshot(work / kOldBeyondAscii);
    for (const char* run : {"stub", "tool", "refused"}) {
        fs::create_directory(work / run);
        put_tree(work / run / target, old_tree);
    }

    const RunResult by_stub = run_windows(work / "Ω.EXE", {target}, work / "stub");
    const RunResult by_tool =
        run_windows(VORN_WINDOWS_TOOL, {"apply", windows_path(work / "Ω.EXE"), target},
                    work / "tool");
    EXPECT_EQ(by_tool.status, by_stub.status);
    EXPECT_EQ(by_tool.output, by_stub.output);
    EXPECT_NE(snapshot(work / "stub" / target), old_tree);
    EXPECT_EQ(snapshot(work / "tool" / target), snapshot(work / "stub" / target));

    for (const auto& [patch, dir] :
         {std::pair<std::string, std::string>{"Ω.EXE", "中文"}, {"Παράδοση.EXE", target}}) {
        SCOPED_TRACE(patch + " " + dir);
        put_tree(work / "refused" / dir, old_tree);
        fs::copy_file(work / "Ω.EXE", work / "refused" / patch,
                      fs::copy_options::overwrite_existing);
        const Tree before = snapshot(work / "refused");
        const RunResult refused =
            run_windows(VORN_WINDOWS_TOOL, {"apply", patch, dir}, work / "refused");
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.output, "");
        EXPECT_EQ(snapshot(work / "refused"), before);
    }
}

}  // namespace
}  // namespace vorn::test
