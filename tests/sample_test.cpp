// The bundled sample, as the README's first command runs it: its patch
// executable brings a copy of sample/old to exactly sample/new, saying what
// it does line by line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support.h"

namespace vorn::test {
namespace {

// The exact text is compared, so a change to the order of the lines, to a progress step or to a
// wipe fails here as surely as a wrong file does.
TEST(Sample, PatchesACopyOfTheOldTreeIntoTheNewOne)
{
    TempDir work;
    const fs::path tree = work / "GALAXY";
    // The run changes its tree in place, so it gets a copy and the checked-in sample stays as it
    // was for the next run.
    fs::copy(VORN_SAMPLE_DIR "/old", tree, fs::copy_options::recursive);
    const fs::path exe = work / "PATCH2.EXE";
    // ASSERT rather than EXPECT: if building the executable fails, the run below has nothing to
    // start.
    ASSERT_EQ(run_program({VORN_MAKE_SAMPLE, VORN_STUB, VORN_SAMPLE_DIR, exe}, work.path()).status, 0);

    RunResult run = run_program({exe, tree}, work.path());

    const std::string wipe = progress_wipe;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              run_opening(tree.string()) +
              "Add   : DATA\\LEVEL3.DAT\n" + progress(0) + wipe +
              "Add   : NEWS\\NEWS.TXT\n"
              "Creating Directory: '" + tree.string() + "\\NEWS'\n" + progress(0) + wipe +
              "Patch : GAME.EXE\n" +
              progress(0) + wipe + progress(10000) + wipe + progress(10800) + wipe +
              progress(38800) + wipe +
              "Patch : README.TXT\n" +
              progress(0) + wipe + progress(15) + wipe + progress(16) + wipe + progress(48) +
              wipe + progress(53) + wipe +
              "Delete: OLD.TXT\n"
              "Touch : DATA\\LEVEL1.DAT\n"
              "Delete: SCRATCH1.BAK\n"
              "Delete: SCRATCH2.TMP\n" +
              completion_line);
    EXPECT_EQ(snapshot(tree), snapshot(VORN_SAMPLE_DIR "/new"));

    // ASSERT again, because touched holds no values unless stat succeeds. st_mtime counts seconds,
    // and this is the file the output names after "Touch".
    struct stat touched;
    ASSERT_EQ(stat((tree / "DATA" / "LEVEL1.DAT").c_str(), &touched), 0);
    EXPECT_EQ(touched.st_mtime, 981173107);
}

}  // namespace
}  // namespace vorn::test
