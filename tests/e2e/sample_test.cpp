// The bundled sample, as the README's first command runs it: `vorn make`
// from sample/old to sample/new, and the patch executable it writes brings
// a copy of sample/old to exactly sample/new, saying what it does.
#include <gtest/gtest.h>

#include <regex>

#include "support/support.h"

namespace vorn::test {
namespace {

TEST(Sample, VornMakesAPatchThatBringsTheOldTreeToTheNewOne)
{
    TempDir work;
    ASSERT_EQ(
        run_program({"/bin/bash", VORN_SAMPLE_DIR "/prepare.sh", work.path()}, work.path()).status,
        0);
    const fs::path exe = work / "PATCH2.EXE";
    ASSERT_EQ(run_program({VORN_TOOL, "make", work / "old", work / "new", "-o", exe, "--number",
                           "2", "--purge", "TEMP\\*.*", "--quiet"},
                          work.path())
                  .status,
              0);
    const fs::path tree = work / "GALAXY";
    fs::copy(work / "old", tree, fs::copy_options::recursive);
    for (auto& entry : fs::recursive_directory_iterator(work / "old"))
        fs::last_write_time(tree / fs::relative(entry.path(), work / "old"),
                            entry.last_write_time());

    RunResult run = run_program({exe, tree}, work.path());

    // Progress lines vary with the deltas; the entries do not.
    const std::string entries =
        std::regex_replace(run.output, std::regex("(Writing\\.\\.\\. *[0-9]+\\r)?\\r +\\r"), "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(entries, run_opening(tree.string()) +
                           "Delete: SCRATCH1.BAK\n"
                           "Delete: SCRATCH2.TMP\n"
                           "Delete: OLD.TXT\n"
                           "Patch : GAME.EXE\n"
                           "Patch : README.TXT\n"
                           // A new file: added empty, then patched with
                           // its content, which the CRC checks.
                           "Add   : DATA\\LEVEL3.DAT\n"
                           "Patch : DATA\\LEVEL3.DAT\n"
                           "Add   : NEWS\\NEWS.TXT\n"
                           "Creating Directory: '" +
                           tree.string() +
                           "\\NEWS'\n"
                           "Patch : NEWS\\NEWS.TXT\n"
                           "Touch : DATA\\LEVEL1.DAT\n" +
                           completion_line);
    EXPECT_EQ(snapshot(tree), snapshot(work / "new"));
    // The stamp is written when the run ends; every other file has the
    // time of its release.
    for (auto& entry : fs::recursive_directory_iterator(work / "new"))
        if (entry.is_regular_file() && entry.path().filename() != "VORNPCH0.VER") {
            EXPECT_EQ(fs::last_write_time(tree / fs::relative(entry.path(), work / "new")),
                      entry.last_write_time())
                << entry.path();
        }
}

}  // namespace
}  // namespace vorn::test
