// The DOS stub under a real DOS kernel: FreeDOS booted in QEMU, headless,
// many runs in one boot on one FAT16 disk (support/freedos.py).  What DOSBox
// cannot show is shown here: the file times DOS keeps (local time by TZ, in
// 2-second steps), read-only files that DOS refuses to remove or change,
// hidden and system files a search does not find, the archive bit of new
// files and the stamp's attributes.  Without the FreeDOS floppy the tier
// skips, saying so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/dos.h"
#include "maker/archive_writer.h"

namespace vorn::test {
namespace {

const int kIncomplete = static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_INCOMPLETE"));

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

const std::string kStamp = "VORNPCH0.VER";
const std::string kTempName = "VTMPFL69.PCH";
const Bytes kStamp5 = {5, 0};
const Bytes kOld10 = bytes_of("abcdefghij");
const Ops kOps = {PatchOp::copy(0, 3), PatchOp::insert(bytes_of("XYZ")), PatchOp::copy(7, 3)};
const Bytes kNew9 = bytes_of("abcXYZhij");

// 2023-11-14 22:13:20 UTC, in standard time everywhere in the US.
constexpr std::int32_t kWinter = 1700000000;
// 2023-07-22 04:26:41 UTC, an odd second in daylight time.
constexpr std::int32_t kSummerOdd = 1690000001;
// 1979-07-05 05:20:00 UTC, before the earliest time DOS stores.
constexpr std::int32_t k1979 = 300000000;
// 1980-01-01 00:00:00, that earliest time.
constexpr std::int64_t k1980 = 315532800;

#define REQUIRE_FREEDOS()                                                                   \
    if (freedos_floppy().empty())                                                           \
    GTEST_SKIP() << "no FreeDOS floppy at ../shared/freedos/fd144.img or $FREEDOS_FLOPPY: " \
                    "the FreeDOS tier is skipped"

std::string patched(const std::string& name)
{
    return "Patch : " + name + "\n" + one_chunk(0) + one_chunk(3) + one_chunk(6);
}
std::string completed(int k, const std::string& body)
{
    return dos_text(run_opening(freedos_target(k)) + body + completion_line);
}

// ---- file times -------------------------------------------------------------

TEST(FreeDosTimes, AreLocalByTzInTwoSecondStepsFrom1980)
{
    REQUIRE_FREEDOS();
    const Bytes archive = ArchiveWriter(5)
                              .add("A.TXT", kSummerOdd, bytes_of("added"))
                              .patch("G.EXE", kWinter, kOld10, kOps)
                              .touch("K.TXT", k1979)
                              .end()
                              .take();
    const Tree before = {{"G.EXE", kOld10}, {"K.TXT", bytes_of("kept")}};
    const std::string body = added("A.TXT") + patched("G.EXE") + "Touch : K.TXT\n";
    // The archive's UTC instants as the DOS fields of each zone, written
    // here as if those fields were UTC: EST5EDT is the default without TZ.
    struct Zone {
        std::optional<std::string> tz;
        std::int64_t summer, winter;
    };
    const std::vector<Zone> zones = {
        {"", kSummerOdd - 1 - 4 * 3600, kWinter - 5 * 3600},
        {"UTC0", kSummerOdd - 1, kWinter},
        {"PST8PDT", kSummerOdd - 1 - 7 * 3600, kWinter - 8 * 3600},
        {"CET-1", kSummerOdd - 1 + 1 * 3600, kWinter + 1 * 3600},
    };
    std::vector<FreeDosRun> runs;
    for (const Zone& zone : zones)
        runs.push_back({.files = before, .archive = archive, .tz = zone.tz});
    const std::vector<FreeDosOutcome> outcomes = run_under_freedos(runs);
    for (std::size_t i = 0; i < zones.size(); i++) {
        SCOPED_TRACE("TZ=" + zones[i].tz.value_or("(harness)"));
        const FreeDosOutcome& o = outcomes[i];
        EXPECT_EQ(o.output, completed(static_cast<int>(i + 1), body));
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(contents(o.tree), (Tree{{"A.TXT", bytes_of("added")},
                                          {"G.EXE", kNew9},
                                          {"K.TXT", bytes_of("kept")},
                                          {kStamp, kStamp5}}));
        EXPECT_EQ(o.tree.at("A.TXT").seconds, zones[i].summer);
        EXPECT_EQ(o.tree.at("G.EXE").seconds, zones[i].winter);
        EXPECT_EQ(o.tree.at("K.TXT").seconds, k1980);
    }
}

// ---- attributes ---------------------------------------------------------------

TEST(FreeDosAttributes, ReadOnlyFilesStayForEveryCommand)
{
    REQUIRE_FREEDOS();
    const Bytes archive = ArchiveWriter(5)
                              .patch("RO.TXT", kWinter, kOld10, kOps)
                              .remove("RODEL.TXT")
                              .touch("ROTCH.TXT", kWinter)
                              .purge("TEMP\\*.TMP")
                              .add("ROADD.TXT", kWinter, bytes_of("new"))
                              .add("NEXT.TXT", kWinter, bytes_of("next"))
                              .end()
                              .take();
    const Tree before = {{"RO.TXT", kOld10},
                         {"RODEL.TXT", bytes_of("stays")},
                         {"ROTCH.TXT", bytes_of("stays too")},
                         {"ROADD.TXT", bytes_of("old")},
                         {"TEMP/RO.TMP", bytes_of("read-only")},
                         {"TEMP/N.TMP", bytes_of("plain")}};
    const FreeDosRun run = {.files = before,
                            .attributes = {{"RO.TXT", "r"},
                                           {"RODEL.TXT", "r"},
                                           {"ROTCH.TXT", "r"},
                                           {"ROADD.TXT", "r"},
                                           {"TEMP/RO.TMP", "r"}},
                            .times = {{"ROTCH.TXT", k1980 + 3600}},
                            .archive = archive,
                            .keys = "y"};
    const FreeDosOutcome o = run_under_freedos({run})[0];
    const std::string t = freedos_target(1);
    EXPECT_EQ(o.output, completed(1, patched("RO.TXT") + "*WARNING (477): Cannot delete '" + t +
                                         "\\RO.TXT'\n" + "Touch : ROTCH.TXT\n" + "Delete: N.TMP\n" +
                                         "Add   : ROADD.TXT\n" + "*ERROR: Cannot create file '" +
                                         t + "\\ROADD.TXT'\n\nDo you wish to continue anyway?" +
                                         added("NEXT.TXT")));
    // Nothing read-only took the archive's change, so the run is incomplete;
    // the rebuilt file the 477 left in the temp file gave way to the Adds,
    // which are written there too.
    EXPECT_EQ(o.status, kIncomplete);
    Tree after = before;
    after.erase("TEMP/N.TMP");
    after["TEMP/"] = {};
    after["NEXT.TXT"] = bytes_of("next");
    after[kStamp] = kStamp5;
    EXPECT_EQ(contents(o.tree), after);
    EXPECT_EQ(o.tree.at("ROTCH.TXT").seconds, k1980 + 3600);
    for (const char* name : {"RO.TXT", "RODEL.TXT", "ROTCH.TXT", "ROADD.TXT", "TEMP/RO.TMP"})
        EXPECT_NE(o.attributes.at(name).find('R'), std::string::npos) << name;
}

TEST(FreeDosAttributes, HiddenAndSystemFilesEscapeThePurgeAndNewFilesAreArchived)
{
    REQUIRE_FREEDOS();
    const Bytes archive = ArchiveWriter(5)
                              .purge("TEMP\\*.*")
                              .add("NEW.TXT", kWinter, bytes_of("new"))
                              .patch("G.EXE", kWinter, kOld10, kOps)
                              .end()
                              .take();
    const Tree before = {{"G.EXE", kOld10},
                         {"TEMP/H.TMP", bytes_of("hidden")},
                         {"TEMP/S.TMP", bytes_of("system")},
                         {"TEMP/N.TMP", bytes_of("plain")}};
    const FreeDosRun run = {.files = before,
                            .attributes = {{"TEMP/H.TMP", "h"}, {"TEMP/S.TMP", "s"}},
                            .archive = archive};
    const FreeDosOutcome o = run_under_freedos({run})[0];
    EXPECT_EQ(o.output, completed(1, "Delete: N.TMP\n" + added("NEW.TXT") + patched("G.EXE")));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(contents(o.tree), (Tree{{"G.EXE", kNew9},
                                      {"NEW.TXT", bytes_of("new")},
                                      {"TEMP/", {}},
                                      {"TEMP/H.TMP", bytes_of("hidden")},
                                      {"TEMP/S.TMP", bytes_of("system")},
                                      {kStamp, kStamp5}}));
    EXPECT_EQ(o.attributes.at("TEMP/H.TMP"), "AH");
    EXPECT_EQ(o.attributes.at("TEMP/S.TMP"), "AS");
    // What the run wrote carries DOS's archive bit; the stamp is hidden.
    EXPECT_EQ(o.attributes.at("NEW.TXT"), "A");
    EXPECT_EQ(o.attributes.at("G.EXE"), "A");
    EXPECT_EQ(o.attributes.at(kStamp), "AH");
}

// ---- power loss -------------------------------------------------------------

RunResult power_sweep(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"/usr/bin/env", "python3", VORN_POWER_SWEEP, "--build",
                                     VORN_BUILD_DIR};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, VORN_BUILD_DIR);
}

// The emulator killed at fixed times into a run of adds, deletes, patches
// (one of a megabyte) and a touch, then the disk booted again and the patch
// run once more: each time the tree is the new release, with no temp file
// left (bench/dos_power_sweep.py, which tries random points).  Where in the
// run a time falls depends on the machine's load; the outcome must not.
TEST(FreeDosPowerLoss, ASecondRunAfterACutReachesTheNewRelease)
{
    REQUIRE_FREEDOS();
    const RunResult sweep = power_sweep({"--delays", "0.2,0.9,1.6,2.4", "--jobs", "4"});
    EXPECT_EQ(sweep.status, 0) << sweep.output;
    EXPECT_NE(sweep.output.find("points tried: 4 "), std::string::npos) << sweep.output;
    EXPECT_NE(sweep.output.find("reached the new release: 4;"), std::string::npos) << sweep.output;
}

// Every point of a run of a small release (patches to the same and to
// another length, one into a directory, a file sent whole, a new file, a
// delete, a touch, the stamp): the stub's test build stops the machine dead
// in front of the K-th sector that DOS writes for the run, for every K, so
// that the disk holds what DOS wrote before it and nothing of what its
// buffers held; then the disk is booted again and the shipped stub runs
// once more.  Each point, and the whole run run twice, must end at the new
// release: every file's content and time, no temp file, the stamp.  A disk
// can only change at a sector write, so these are all the states a power
// cut can leave, those at the run's calls among them (the sweep's --calls
// tries just those, in the benchmark); and FreeDOS writes a rename's two
// directory sectors one after the other, the file without a name between.
// The points are counted, never timed: a slow machine changes nothing but
// how long it takes.
TEST(FreeDosPowerLoss, EverySectorWriteOfASmallRunIsSurvived)
{
    REQUIRE_FREEDOS();
    const std::string jobs =
        std::to_string(std::clamp(std::thread::hardware_concurrency(), 2u, 6u));
    const RunResult sweep = power_sweep({"--release", "small", "--writes", "all", "--jobs", jobs});
    EXPECT_EQ(sweep.status, 0) << sweep.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        sweep.output, m,
        std::regex("the run makes (\\d+) sector writes\\npoints tried: (\\d+) \\((\\d+) cut inside "
                   "the run\\); reached the new release: (\\d+);")))
        << sweep.output;
    const int writes = std::stoi(m[1]);
    EXPECT_GT(writes, 20) << sweep.output;
    EXPECT_EQ(std::stoi(m[2]), writes + 1);
    EXPECT_EQ(std::stoi(m[3]), writes);
    EXPECT_EQ(std::stoi(m[4]), writes + 1);
}

}  // namespace
}  // namespace vorn::test
