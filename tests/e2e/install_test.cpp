// vorn as it is installed: its manual page and its completion know every
// command and option its help shows, and an installed tree finds its stubs
// and makes working patches.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"

namespace vorn::test {
namespace {

// Every option the help of each command names, as --name or -x.
std::set<std::string> options_in_help()
{
    // A set, because the helps of different commands may name the same option.
    std::set<std::string> options;
    const TempDir cwd;
    for (const char* command : {"make", "list", "apply"}) {
        // Kept in a named variable because the regex iterators below point into its output.
        const RunResult help = run_program({VORN_TOOL, "help", command}, cwd.path());
        EXPECT_EQ(help.status, 0);
        // The character in front has to be a blank, a bracket, a comma or the start, so a hyphen
        // inside a word begins no option. From "[--dry-run]" the second group takes "--dry-run"
        // and stops at the bracket.
        const std::regex option(R"((^|[\s\[,])(--?[a-z][a-z-]*))");
        for (auto it = std::sregex_iterator(help.output.begin(), help.output.end(), option);
             it != std::sregex_iterator(); ++it)
            options.insert((*it)[2]);
    }
    return options;
}

TEST(Installed, ManualPageAndCompletionNameEveryCommandAndOption)
{
    const std::set<std::string> options = options_in_help();
    // Two options known to exist guard the loop below: if the pattern found nothing, that loop
    // would pass without checking anything.
    EXPECT_TRUE(options.contains("--plain-adds"));
    EXPECT_TRUE(options.contains("--dry-run"));
    const std::string page = read_text(VORN_MAN_PAGE);
    const std::string completion = read_text(VORN_COMPLETION);
    for (const char* section : {".SH VORN MAKE", ".SH VORN LIST", ".SH VORN APPLY"})
        EXPECT_NE(page.find(section), std::string::npos) << section;
    for (const std::string& option : options) {
        EXPECT_NE(page.find(option), std::string::npos) << option << " is not in vorn(1)";
        // The completion offers the long spelling of each option.
        if (option.starts_with("--")) {
            // The space or quote behind the name keeps a longer option from standing in for a
            // shorter one, as "--dry-run" would for "--dry".
            EXPECT_TRUE(completion.find(option + ' ') != std::string::npos ||
                        completion.find(option + '"') != std::string::npos)
                << option << " is not in the bash completion";
        }
    }
}

TEST(Installed, APrefixFindsItsStubsAndMakesAPatchThatApplies)
{
    const TempDir work;
    const fs::path prefix = work / "prefix";
    // Installs the finished build into a scratch prefix. The rest needs that tree, so a failure
    // ends the test here.
    ASSERT_EQ(run_program({"/usr/bin/env", "cmake", "--install", VORN_BUILD_DIR, "--prefix",
                           prefix.string()},
                          work.path())
                  .status,
              0);
    const std::string vorn = (prefix / "bin" / "vorn").string();
    const RunResult version = run_program({vorn, "--version"}, work.path());
    // Paths below the prefix show that the installed vorn looks for stubs beside itself and not in
    // the build tree.
    const std::string stubs = "vorn 1.0\nnative stub: " + (prefix / "lib/vorn/vornpatch").string() +
                              "\ndos stub: " + (prefix / "lib/vorn/vornpatch.exe").string() +
                              "\nwindows stub: ";
    // A tree that builds no Windows programs installs no Windows stub.
    if (VORN_WITH_WINDOWS) {
        EXPECT_EQ(version.output, stubs + (prefix / "lib/vorn/vornpatch-win.exe").string() + "\n");
    } else {
        // The text behind "missing" is left open.
        EXPECT_TRUE(version.output.starts_with(stubs + "missing")) << version.output;
    }
    // One changed and one new file, so the patch has to carry both a rebuilt and an added file.
    put_tree(work / "old", {{"A.TXT", bytes_of("the old text")}});
    put_tree(work / "new", {{"A.TXT", bytes_of("the new text")}, {"B.TXT", bytes_of("new")}});
    const fs::path exe = work / "P.EXE";
    ASSERT_EQ(run_program({vorn, "make", (work / "old").string(), (work / "new").string(), "-o",
                           exe.string(), "-n", "2", "-q"},
                          work.path())
                  .status,
              0);
    // The patch runs by itself, without vorn, on the old tree.
    const RunResult run = run_program({exe.string(), (work / "old").string()}, work.path());
    EXPECT_EQ(run.status, 0) << run.output;
    std::map<std::string, Bytes> applied = snapshot(work / "old");
    // The run leaves its stamp in the patched tree, which the new tree lacks; without this the two
    // could not be equal.
    applied.erase("VORNPCH0.VER");
    EXPECT_EQ(applied, snapshot(work / "new"));
}

}  // namespace
}  // namespace vorn::test
