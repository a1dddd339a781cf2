// A run cut off between removing a file's old version and renaming its new
// one leaves the new content only in the temp file, beside a missing
// target.  The next run, before its first command, gives such a temp file
// its name back when an Add's data or a Patch's rebuilt length and CRC say
// whose it is; any other temp file stays as it is and is not used.  Whole
// runs of real patch executables on scratch directories.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "support/support.h"

namespace vorn::test {
namespace {

const int kIncomplete = static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_INCOMPLETE"));

using maker::ArchiveWriter;
using maker::PatchOp;

constexpr std::int32_t kTime = 1700000000;
const std::string kTemp = "VTmpFl69.pch";
const std::string kStamp = "VORNPCH0.VER";
const Bytes kStampOf3 = {3, 0};

const Bytes kOldGame = bytes_of("abcdefghij");
const std::vector<PatchOp> kGameOps = {PatchOp::copy(0, 3), PatchOp::insert(bytes_of("XY")),
                                       PatchOp::copy(6, 4)};
const Bytes kNewGame = bytes_of("abcXYghij");
const Bytes kNewData = sample(70000, 4);

// Every kind of command in front of the two the temp file may complete, so
// that the look through the archive passes over each, data included, and
// the run then starts again at the first command.
Bytes archive()
{
    return ArchiveWriter(3)
        .add("README.TXT", kTime, bytes_of("readme"))
        .remove("OLD.TXT")
        .touch("README.TXT", kTime + 2)
        .purge("*.BAK")
        .add("DATA\\NEW.DAT", kTime + 4, kNewData)
        .patch("GAME.EXE", kTime + 6, kOldGame, kGameOps)
        .end()
        .take();
}

struct Case {
    std::string label;
    Tree before;        // the target directory
    std::string first;  // what the run prints before the first command
    std::string patch;  // what the Patch prints behind its line
    Tree after;
    std::string recovered;  // the file given the temp file's content, if any
    std::int64_t time;      // its time then
};

TEST(Recover, TempFileLeftBesideAMissingTargetIsPutInPlaceAndNoOtherIs)
{
    Bytes other_crc = kNewGame;
    other_crc[4] ^= 1;
    const std::string add_data =
        "Add   : DATA\\NEW.DAT\n" + progress(0) + progress(28672) + progress(57344) + progress_wipe;
    const Tree common = {{"README.TXT", bytes_of("readme")}, {"DATA/", {}}};
    auto with = [&](Tree extra) {
        extra.insert(common.begin(), common.end());
        extra[kStamp] = kStampOf3;
        return extra;
    };
    const std::vector<Case> cases = {
        {"a Patch's rebuilt file",
         {{kTemp, kNewGame}, {"DATA/", {}}},
         "Recover: GAME.EXE\n",
         "",  // filled in below: the recovered file is already up to date
         with({{"GAME.EXE", kNewGame}, {"DATA/NEW.DAT", kNewData}}),
         "GAME.EXE",
         kTime + 6},
        {"an Add's data, in a subdirectory",
         {{kTemp, kNewData}, {"DATA/", {}}, {"GAME.EXE", kOldGame}},
         "Recover: DATA\\NEW.DAT\n",
         one_chunk(0) + one_chunk(3) + one_chunk(5),
         with({{"GAME.EXE", kNewGame}, {"DATA/NEW.DAT", kNewData}}),
         "DATA/NEW.DAT",
         kTime + 4},
        // Not the file of any entry: the Add behind it writes its own data
        // to the temp file.
        {"the rebuilt length with another CRC",
         {{kTemp, other_crc}, {"DATA/", {}}},
         "",
         "",
         with({{"DATA/NEW.DAT", kNewData}}),
         "",
         0},
        {"an Add's length with other data",
         {{kTemp, sample(70000, 5)}, {"DATA/", {}}, {"GAME.EXE", kOldGame}},
         "",
         one_chunk(0) + one_chunk(3) + one_chunk(5),
         with({{"GAME.EXE", kNewGame}, {"DATA/NEW.DAT", kNewData}}),
         "",
         0},
        {"a rebuilt file whose target is still there",
         {{kTemp, kNewGame}, {"DATA/", {}}, {"GAME.EXE", kOldGame}},
         "",
         one_chunk(0) + one_chunk(3) + one_chunk(5),
         with({{"GAME.EXE", kNewGame}, {"DATA/NEW.DAT", kNewData}}),
         "",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Scene scene;
        const fs::path& target = scene.dir();
        put_tree(target, c.before);
        const fs::path exe = make_patch_executable(scene.bin(), archive());
        const RunResult result = run_program({exe.string(), target.string()}, target);
        // Without a file to patch, the Patch says so and leaves the temp
        // file alone; a file of the new length is no old version.
        const bool missing = !c.before.contains("GAME.EXE") && c.recovered.empty();
        const std::string patch =
            c.recovered == "GAME.EXE"
                ? "'" + target.string() + "\\GAME.EXE' is already up to date\n"
            : missing ? "Cannot open '" + target.string() + "\\GAME.EXE' for patching\n"
                      : c.patch;
        EXPECT_EQ(result.output, run_opening(target.string()) + c.first + "Add   : README.TXT\n" +
                                     one_chunk(0) + "Touch : README.TXT\n" + add_data +
                                     "Patch : GAME.EXE\n" + patch + completion_line);
        EXPECT_EQ(result.status, missing ? kIncomplete : 0);
        EXPECT_EQ(snapshot(target), c.after);
        if (!c.recovered.empty()) {
            EXPECT_EQ(time_of(target / c.recovered), c.time);
        }
    }
}

}  // namespace
}  // namespace vorn::test
