// The Windows stub under wine: real patch executables (vornpatch-win.exe
// with an archive behind it) run by wine64 on scratch directories, judged
// as the native end-to-end runs are, by the exact bytes printed (with the
// console's CR LF), the exit status, the tree left behind, the times, and
// the attributes as wine keeps them.  Wine run as root writes over
// read-only files and its wildcard search has rules of its own, so the
// cases of read-only files and of patterns show the backend's own
// enforcement and matching.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/dos_attributes.h"
#include "maker/archive_writer.h"
#include "maker/patch_executable.h"
#include "platform/windows_words.h"
#include "win_support.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;
using Tree = std::map<std::string, Bytes>;

// The status expected of every run here that stops before completing.
constexpr int kFatal = 21;
const int kIncomplete = static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_INCOMPLETE"));
// The number of the archives whose case does not choose another; a completed run is then expected
// to leave the stamp bytes 07 00.
constexpr std::uint16_t kNumber = 7;
// Odd seconds: Windows keeps them, as the archive does.
constexpr std::int32_t kTime = 1700000001;
// lay_out gives this time to each file it writes, so a file still showing it after the run was
// neither rewritten nor touched.
constexpr std::int32_t kOldTime = 1000000000;
// The stamp a completed run leaves in T, and below it the name a patch builds its file under. Both
// are spelled out here, so a changed name in the program shows as a failing test.
const std::string kStamp = "VORNPCH0.VER";
const std::string kTempName = "VTmpFl69.pch";
// Ten distinct letters make a copied range easy to read off: copy(7, 3) is "hij".
const Bytes kOld10 = bytes_of("abcdefghij");

// Every scenario runs from the scratch directory on its subdirectory T,
// named relatively, so that the messages name T\... whatever the scratch
// directory is.
const std::string kTarget = "T";
std::string at(const std::string& name) { return kTarget + "\\" + name; }

// Only for runs that get past the gate and reach their end. Runs that stop put their output
// together from run_opening or question.
std::string completed(const std::string& body) { return run_opening(kTarget) + body + completion_line; }

std::int64_t mtime(const fs::path& path)
{
    // Whole seconds only; a fraction would go unnoticed.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return status.st_mtim.tv_sec;
}

void set_mtime(const fs::path& path, std::int64_t seconds)
{
    // Access and modification time are set alike, with no fraction of a second.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path.string());
}

// What a scenario puts in T besides its files: attributes, by path relative
// to T: "R" read-only, "H" hidden, "S" system.
using Attributes = std::map<std::string, std::string>;

// A file's time to look at after the run, by path relative to T.
using Times = std::map<std::string, std::int64_t>;

struct Scenario {
    std::string label;
    Tree before;  // T's files (a path ending in '/' is a directory), each at kOldTime
    Attributes before_attributes;
    Bytes archive;
    std::string output;  // as the patcher formats it, one "\n" per line end
    int status;
    Tree after;  // T's files, the stamp included
    Attributes after_attributes;  // of every file of after that has any
    Times times = {};
    std::string keys = {};
    std::vector<std::string> args = {kTarget};
};

// The tree is taken by value, so the caller's copy stays as it was. A stamp already in files is
// replaced.
Tree stamped(Tree files, std::uint16_t number = kNumber)
{
    files[kStamp] = stamp_of(number);
    return files;
}

Attributes with_stamp(Attributes attributes)
{
    // A completed run is expected to leave its stamp hidden, so even a case without attributes of
    // its own expects this entry.
    attributes[kStamp] = "H";
    return attributes;
}

void lay_out(const fs::path& dir, const Tree& tree, const Attributes& attributes)
{
    for (const auto& [path, content] : tree) {
        if (path.ends_with('/')) {
            fs::create_directories(dir / path);
        } else {
            write_file(dir / path, content);
            set_mtime(dir / path, kOldTime);
        }
    }
    for (const auto& [path, letters] : attributes) {
        const unsigned bits = (letters.find('H') != std::string::npos ? FA_HIDDEN : 0) |
                              (letters.find('S') != std::string::npos ? FA_SYSTEM : 0);
        char text[DOS_ATTRIBUTE_TEXT_SIZE];
        if (bits != 0)
            set_dos_attributes(dir / path, {text, dos_attributes_text(text, bits)});
        if (letters.find('R') != std::string::npos)
            set_read_only(dir / path);
    }
}

fs::path put_patch(const fs::path& dir, const Bytes& archive)
{
    // The executable lies beside T, not in it, so it does not appear in the snapshots of T.
    const fs::path exe = dir / "PATCH.EXE";
    maker::write_patch_executable(VORN_WINDOWS_STUB, archive, exe);
    return exe;
}

void run_scenarios(const std::vector<Scenario>& scenarios)
{
    // Each scenario gets a scratch directory of its own and the checks are EXPECTs, so one failure
    // neither disturbs nor hides the scenarios behind it. SCOPED_TRACE adds the label to each
    // failure.
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.label);
        TempDir scratch;
        const fs::path dir = scratch / kTarget;
        fs::create_directory(dir);
        lay_out(dir, s.before, s.before_attributes);
        const fs::path exe = put_patch(scratch.path(), s.archive);
        const RunResult result = run_windows(exe, s.args, scratch.path(), s.keys);
        EXPECT_EQ(result.output, dos_text(s.output));
        EXPECT_EQ(result.status, s.status);
        EXPECT_EQ(snapshot(dir), s.after);
        // Files without attributes are left out of the map, so comparing whole maps also catches
        // an attribute that appeared where none was expected. Directories are not looked at.
        Attributes attributes;
        for (const auto& [path, content] : snapshot(dir))
            if (!path.ends_with('/'))
                if (const std::string letters = wine_attributes(dir / path); !letters.empty())
                    attributes[path] = letters;
        EXPECT_EQ(attributes, s.after_attributes);
        for (const auto& [path, time] : s.times)
            EXPECT_EQ(mtime(dir / path), time) << path;
    }
}

// ---- the stub itself ---------------------------------------------------------

TEST(WindowsStub, IsAConsoleProgramOfKernel32WhoseSectionsEndBeforeTheArchive)
{
    VORN_REQUIRE_WINDOWS_PROGRAMS();
    const Bytes stub = read_file(VORN_WINDOWS_STUB);
    const long offset = constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET");
    ASSERT_EQ(static_cast<long>(stub.size()), offset);
    auto u16 = [&](std::size_t at) { return std::uint32_t(stub[at] | stub[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    ASSERT_EQ(stub[0], 'M');
    ASSERT_EQ(stub[1], 'Z');
    const std::size_t pe = u32(0x3C);
    ASSERT_EQ(u32(pe), 0x4550u);        // "PE\0\0"
    EXPECT_EQ(u16(pe + 4), 0x8664u);    // x86-64
    const std::size_t optional = pe + 24;
    EXPECT_EQ(u16(optional), 0x20Bu);   // PE32+
    EXPECT_EQ(u16(optional + 68), 3u);  // the console subsystem
    // Every section's bytes lie inside the stub, so the loader never maps
    // the archive behind it.
    const std::size_t sections = optional + u16(pe + 20);
    for (std::uint32_t i = 0; i < u16(pe + 6); i++) {
        const std::size_t header = sections + 40 * i;
        EXPECT_LE(u32(header + 20) + u32(header + 16), static_cast<std::uint32_t>(offset));
    }
    // The one library it names.
    std::vector<std::string> libraries;
    const std::string text(stub.begin(), stub.end());
    for (std::size_t at = text.find(".dll"); at != std::string::npos; at = text.find(".dll", at + 1)) {
        std::size_t start = at;
        while (start > 0 && std::isalnum(static_cast<unsigned char>(text[start - 1])))
            start--;
        libraries.push_back(text.substr(start, at + 4 - start));
    }
    EXPECT_EQ(libraries, std::vector<std::string>{"KERNEL32.dll"});
}

// ---- whole runs --------------------------------------------------------------

TEST(WindowsRun, EveryCommandInOneRun)
{
    VORN_REQUIRE_WINE();
    // Sizes chosen to cross chunk borders of 28672 bytes. The 60000 bytes of NEW.DAT show figures
    // at 0, 28672 and 57344. BIG.DAT copies 40000 bytes and inserts 30000, so its second operation
    // starts at 40000 and shows 68672 next.
    const Bytes big_old = sample(40000, 2);
    const Bytes new_data = sample(60000, 5);
    // "abc", "XYZ" and "hij" land at output offsets 0, 3 and 6, which are the three figures
    // expected for GAME.EXE.
    const Ops game_ops = {PatchOp::copy(0, 3), PatchOp::insert(bytes_of("XYZ")),
                          PatchOp::copy(7, 3)};
    const Ops big_ops = {PatchOp::copy(0, 40000), PatchOp::insert(sample(30000, 3))};
    // The order matters: the touch follows the add of the same file, so README.TXT must end with
    // the touch's time, kTime + 8. Even steps keep each time odd and tell the commands apart.
    const Bytes archive = ArchiveWriter(2)
                              .add("README.TXT", kTime, bytes_of("new readme"))
                              .add("DATA\\LEVEL\\NEW.DAT", kTime + 2, new_data)
                              .remove("OLD.TXT")
                              .patch("GAME.EXE", kTime + 4, kOld10, game_ops)
                              .patch("BIG.DAT", kTime + 6, big_old, big_ops)
                              .touch("README.TXT", kTime + 8)
                              .purge("TEMP\\*.BAK")
                              .end()
                              .take();
    // No stamp exists beforehand and no question is expected. The two missing directories are
    // announced one by one, between the Add line and its progress. The purge names X.BAK without
    // its directory, and X.DAT beside it must keep its old time.
    run_scenarios({{
        "every command",
        {{"README.TXT", bytes_of("old readme")},
         {"GAME.EXE", kOld10},
         {"BIG.DAT", big_old},
         {"OLD.TXT", bytes_of("bye")},
         {"TEMP/X.BAK", bytes_of("backup")},
         {"TEMP/X.DAT", bytes_of("data")}},
        {},
        archive,
        completed(added("README.TXT") + "Add   : DATA\\LEVEL\\NEW.DAT\n" +
                  "Creating Directory: '" + at("DATA") + "'\n" + "Creating Directory: '" +
                  at("DATA\\LEVEL") + "'\n" + progress(0) + progress(28672) + progress(57344) +
                  progress_wipe + "Delete: OLD.TXT\n" + "Patch : GAME.EXE\n" + one_chunk(0) +
                  one_chunk(3) + one_chunk(6) + "Patch : BIG.DAT\n" + progress(0) +
                  progress(28672) + progress_wipe + progress(40000) + progress(68672) +
                  progress_wipe + "Touch : README.TXT\n" + "Delete: X.BAK\n"),
        0,
        stamped({{"README.TXT", bytes_of("new readme")},
                 {"DATA/", {}},
                 {"DATA/LEVEL/", {}},
                 {"DATA/LEVEL/NEW.DAT", new_data},
                 {"GAME.EXE", bytes_of("abcXYZhij")},
                 {"BIG.DAT", maker::rebuild(big_old, big_ops)},
                 {"TEMP/", {}},
                 {"TEMP/X.DAT", bytes_of("data")}},
                2),
        with_stamp({}),
        {{"README.TXT", kTime + 8},
         {"DATA/LEVEL/NEW.DAT", kTime + 2},
         {"GAME.EXE", kTime + 4},
         {"BIG.DAT", kTime + 6},
         {"TEMP/X.DAT", kOldTime}},
    }});
}

// ---- Add ---------------------------------------------------------------------

TEST(WindowsAddFile, WritesEveryChunkOverWhatWasThereWithTheAttributesAskedFor)
{
    VORN_REQUIRE_WINE();
    // A small file follows the one under test: if the patcher consumed too much or too little of
    // the first file's data, AFTER.DAT would not come out right.
    auto add_then_after = [](const std::string& name, const Bytes& content) {
        return ArchiveWriter(kNumber)
            .add(name, kTime, content)
            .add("AFTER.DAT", kTime, bytes_of("after"))
            .end()
            .take();
    };
    const Bytes after_content = bytes_of("after");
    std::vector<Scenario> scenarios;
    // The progress output is given for each size because the empty file breaks the pattern: it
    // shows the wipe with no figure before it.
    struct Size {
        const char* label;
        std::size_t size;
        std::string progress_lines;
    };
    // The border from both sides: 28672 bytes fill one chunk and show only the figure 0, while one
    // byte more needs a second chunk and the figure 28672.
    for (const Size& s : {Size{"empty", 0, progress_wipe},
                          Size{"exactly one chunk", 28672, one_chunk(0)},
                          Size{"one byte over a chunk", 28673,
                               progress(0) + progress(28672) + progress_wipe}}) {
        const Bytes content = sample(s.size);
        scenarios.push_back({s.label, {}, {}, add_then_after("NEW.DAT", content),
                             completed("Add   : NEW.DAT\n" + s.progress_lines + added("AFTER.DAT")),
                             0, stamped({{"NEW.DAT", content}, {"AFTER.DAT", after_content}}),
                             with_stamp({}), {{"NEW.DAT", kTime}}});
    }
    // Windows finds the file whatever its case and keeps its spelling.
    scenarios.push_back({"over a longer file spelled in lower case", {{"new.dat", sample(5000)}}, {},
                         add_then_after("NEW.DAT", bytes_of("short")),
                         completed(added("NEW.DAT") + added("AFTER.DAT")), 0,
                         stamped({{"new.dat", bytes_of("short")}, {"AFTER.DAT", after_content}}),
                         with_stamp({}), {{"new.dat", kTime}}});
    // Windows would keep the old file's attributes, or refuse to truncate
    // a hidden file unless asked for hidden again.
    scenarios.push_back({"over a hidden file", {{"H.DAT", sample(50)}}, {{"H.DAT", "H"}},
                         add_then_after("H.DAT", bytes_of("new")),
                         completed(added("H.DAT") + added("AFTER.DAT")), 0,
                         stamped({{"H.DAT", bytes_of("new")}, {"AFTER.DAT", after_content}}),
                         with_stamp({})});
    // Both attributes must be gone afterwards, as with_stamp({}) expects none but the stamp's.
    scenarios.push_back({"over a hidden system file", {{"S.DAT", sample(50)}}, {{"S.DAT", "HS"}},
                         add_then_after("S.DAT", bytes_of("new")),
                         completed(added("S.DAT") + added("AFTER.DAT")), 0,
                         stamped({{"S.DAT", bytes_of("new")}, {"AFTER.DAT", after_content}}),
                         with_stamp({})});
    // No "Creating Directory" line is expected, because the existing data/ serves as DATA. The new
    // file takes the archive's spelling inside it.
    scenarios.push_back({"into a directory spelled in lower case", {{"data/", {}}}, {},
                         add_then_after("DATA\\NEW.DAT", bytes_of("new")),
                         completed(added("DATA\\NEW.DAT") + added("AFTER.DAT")), 0,
                         stamped({{"data/", {}},
                                  {"data/NEW.DAT", bytes_of("new")},
                                  {"AFTER.DAT", after_content}}),
                         with_stamp({})});
    run_scenarios(scenarios);
}

TEST(WindowsAddFile, AsksWhenTheFileCannotBeCreatedAndOnlyYGoesOn)
{
    VORN_REQUIRE_WINE();
    struct Case {
        const char* label;
        Tree before;
        Attributes attributes;
        const char* name;
        std::string made;  // the directory line of the walk, if any
        const char* keys;
    };
    const std::vector<Case> cases = {
        {"a read-only file, y", {{"F.DAT", bytes_of("keep")}}, {{"F.DAT", "R"}}, "F.DAT", "", "y"},
        {"a read-only file, n", {{"F.DAT", bytes_of("keep")}}, {{"F.DAT", "R"}}, "F.DAT", "", "n"},
        {"a directory of that name, Y", {{"F.DAT/", {}}}, {}, "F.DAT", "", "Y"},
        {"a directory of that name, end of input", {{"F.DAT/", {}}}, {}, "F.DAT", "", ""},
        {"a prefix that is a file, y", {{"A", bytes_of("plain")}}, {}, "A\\F.DAT",
         "Creating Directory: '" + at("A") + "'\n", "y"},
        // A name that is empty or ends in a separator names a directory.
        {"the target itself, y", {}, {}, "", "", "y"},
        {"a directory named with its separator, y", {{"SUB/", {}}}, {}, "SUB\\", "", "y"},
        {"a missing directory named with its separator, y", {}, {}, "NEWDIR\\",
         "Creating Directory: '" + at("NEWDIR") + "'\n", "y"},
    };
    std::vector<Scenario> scenarios;
    for (const Case& c : cases) {
        const Bytes archive = ArchiveWriter(kNumber)
                                  .add(c.name, kTime, decoy(30001))
                                  .add("NEXT.DAT", kTime, bytes_of("next"))
                                  .end()
                                  .take();
        const std::string asked = "Add   : " + std::string(c.name) + "\n" + c.made +
                                  question("Cannot create file '" + at(c.name) + "'\n");
        const bool goes_on = std::string(c.keys) == "y";
        Tree after = c.before;
        if (!c.made.empty() && std::string(c.name).ends_with('\\'))
            after[std::string(c.name, std::strlen(c.name) - 1) + "/"] = {};
        if (goes_on)
            after["NEXT.DAT"] = bytes_of("next");
        Times times;
        for (const auto& [path, letters] : c.attributes)
            times[path] = kOldTime;
        scenarios.push_back({c.label, c.before, c.attributes, archive,
                             run_opening(kTarget) + asked +
                                 (goes_on ? added("NEXT.DAT") + completion_line : "\n"),
                             goes_on ? kIncomplete : kFatal, goes_on ? stamped(after) : after,
                             goes_on ? with_stamp(c.attributes) : c.attributes, times, c.keys});
    }
    run_scenarios(scenarios);
}

// ---- Patch -------------------------------------------------------------------

TEST(WindowsPatchFile, RebuildsAndPutsTheFileInPlaceKeepingItsNameAndAttributes)
{
    VORN_REQUIRE_WINE();
    const Bytes big = sample(40000, 2);
    // Two bytes inserted and ten copied, so the figures shown are 0 and 2 and the rebuilt file has
    // 12 bytes.
    const Ops ops = {PatchOp::insert(bytes_of(">>")), PatchOp::copy(0, 10)};
    const Bytes rebuilt = bytes_of(">>abcdefghij");
    // The archive holds one patch command and its end, so whatever is printed after the opening
    // belongs to that patch.
    auto patch = [](const std::string& name, const Bytes& old, const Ops& list) {
        return ArchiveWriter(kNumber).patch(name, kTime, old, list).end().take();
    };
    // Figures count output bytes, not source offsets. The insert fills 0 to 2, the first copy
    // starts at 3 and shows 28675 for its second chunk, and the last starts at 30003 and fits one
    // chunk. The second copy begins before the first in the old file, so it cannot be read
    // straight through.
    const Ops big_ops = {PatchOp::insert(bytes_of("hdr")), PatchOp::copy(100, 30000),
                         PatchOp::copy(0, 28672)};
    // An empty list of operations prints no wipe, unlike an empty Add. Where the old file is
    // read-only, the rebuilt one is expected to remain under the temp name, with the old content
    // and time untouched. A missing old file leaves no temp file. Both still complete, with
    // kIncomplete.
    const std::vector<Scenario> scenarios = {
        {"ranges out of order behind an insert", {{"F.DAT", big}}, {}, patch("F.DAT", big, big_ops),
         completed("Patch : F.DAT\n" + one_chunk(0) + progress(3) + progress(28675) +
                   progress_wipe + one_chunk(30003)),
         0, stamped({{"F.DAT", maker::rebuild(big, big_ops)}}), with_stamp({}), {{"F.DAT", kTime}}},
        {"nothing but the end: an empty file", {{"F.DAT", kOld10}}, {}, patch("F.DAT", kOld10, {}),
         completed("Patch : F.DAT\n"), 0, stamped({{"F.DAT", {}}}), with_stamp({})},
        // The temp file is made in the target directory, never beside the
        // old file.
        {"a file in a subdirectory", {{"SUB/F.DAT", kOld10}, {"SUB/" + kTempName + "/", {}}}, {},
         patch("SUB\\F.DAT", kOld10, ops),
         completed("Patch : SUB\\F.DAT\n" + one_chunk(0) + one_chunk(2)), 0,
         stamped({{"SUB/", {}}, {"SUB/" + kTempName + "/", {}}, {"SUB/F.DAT", rebuilt}}),
         with_stamp({}), {{"SUB/F.DAT", kTime}}},
        // The move over the old file would take the archive's spelling.
        {"the old file spelled in lower case", {{"sub/old.dat", kOld10}}, {},
         patch("SUB\\OLD.DAT", kOld10, ops),
         completed("Patch : SUB\\OLD.DAT\n" + one_chunk(0) + one_chunk(2)), 0,
         stamped({{"sub/", {}}, {"sub/old.dat", rebuilt}}), with_stamp({}),
         {{"sub/old.dat", kTime}}},
        // The rebuilt file is ordinary, as a file written anew on DOS.
        {"a hidden old file", {{"H.DAT", kOld10}}, {{"H.DAT", "H"}}, patch("H.DAT", kOld10, ops),
         completed("Patch : H.DAT\n" + one_chunk(0) + one_chunk(2)), 0,
         stamped({{"H.DAT", rebuilt}}), with_stamp({})},
        // Made anew over a hidden system file left behind: Windows would
        // refuse to truncate it without those attributes asked for again.
        {"a hidden system temp file left behind", {{"F.DAT", kOld10}, {kTempName, decoy(99)}},
         {{kTempName, "HS"}}, patch("F.DAT", kOld10, ops),
         completed("Patch : F.DAT\n" + one_chunk(0) + one_chunk(2)), 0,
         stamped({{"F.DAT", rebuilt}}), with_stamp({})},
        // Refused by the backend itself: wine as root would move over it.
        {"a read-only old file", {{"RO.DAT", kOld10}}, {{"RO.DAT", "R"}},
         patch("RO.DAT", kOld10, ops),
         completed("Patch : RO.DAT\n" + one_chunk(0) + one_chunk(2) +
                   "*WARNING (477): Cannot delete '" + at("RO.DAT") + "'\n"),
         kIncomplete, stamped({{"RO.DAT", kOld10}, {kTempName, rebuilt}}),
         with_stamp({{"RO.DAT", "R"}}), {{"RO.DAT", kOldTime}}},
        {"a missing old file", {}, {}, patch("F.DAT", kOld10, ops),
         completed("Patch : F.DAT\nCannot open '" + at("F.DAT") + "' for patching\n"),
         kIncomplete, stamped({}), with_stamp({})},
    };
    run_scenarios(scenarios);
}

// ---- Delete, Touch -------------------------------------------------------------

TEST(WindowsDeleteTouch, RemoveAndTouchWritableFilesOnly)
{
    VORN_REQUIRE_WINE();
    // Builds an archive of a single command, so that the delete and touch cases share the number
    // and the closing entry.
    auto one = [](const std::function<void(ArchiveWriter&)>& command) {
        ArchiveWriter w(kNumber);
        command(w);
        return w.end().take();
    };
    // The name is captured by value: the inner function object must not depend on a parameter of
    // the outer one.
    auto deletion = [&](const char* name) { return one([=](ArchiveWriter& w) { w.remove(name); }); };
    auto touch = [&](const char* name) { return one([=](ArchiveWriter& w) { w.touch(name, kTime); }); };
    const Bytes x = bytes_of("x");
    // The two commands report differently. A delete prints its line only when the file goes, so a
    // read-only, missing or directory target prints nothing. A touch prints its line even when
    // nothing is touched. Deleting what is not there counts as done, with status 0, while touching
    // it gives kIncomplete.
    const std::vector<Scenario> scenarios = {
        {"delete a file in another case", {{"sub/old.dat", x}, {"KEEP.DAT", x}}, {},
         deletion("SUB\\OLD.DAT"), completed("Delete: SUB\\OLD.DAT\n"), 0,
         stamped({{"sub/", {}}, {"KEEP.DAT", x}}), with_stamp({})},
        {"delete a hidden file", {{"H.DAT", x}}, {{"H.DAT", "H"}}, deletion("H.DAT"),
         completed("Delete: H.DAT\n"), 0, stamped({}), with_stamp({})},
        {"delete a read-only file", {{"OLD.DAT", x}}, {{"OLD.DAT", "R"}}, deletion("OLD.DAT"),
         completed(""), kIncomplete, stamped({{"OLD.DAT", x}}), with_stamp({{"OLD.DAT", "R"}})},
        {"delete a directory", {{"OLD.DAT/", {}}}, {}, deletion("OLD.DAT"), completed(""), 0,
         stamped({{"OLD.DAT/", {}}}), with_stamp({})},
        {"delete a missing file", {}, {}, deletion("OLD.DAT"), completed(""), 0, stamped({}),
         with_stamp({})},
        {"touch a file in another case", {{"sub/f.dat", x}}, {}, touch("SUB\\F.DAT"),
         completed("Touch : SUB\\F.DAT\n"), 0, stamped({{"sub/", {}}, {"sub/f.dat", x}}),
         with_stamp({}), {{"sub/f.dat", kTime}}},
        {"touch a read-only file", {{"F.DAT", x}}, {{"F.DAT", "R"}}, touch("F.DAT"),
         completed("Touch : F.DAT\n"), kIncomplete, stamped({{"F.DAT", x}}),
         with_stamp({{"F.DAT", "R"}}), {{"F.DAT", kOldTime}}},
        {"touch a missing file", {}, {}, touch("NONE\\F.DAT"), completed("Touch : NONE\\F.DAT\n"),
         kIncomplete, stamped({}), with_stamp({})},
    };
    run_scenarios(scenarios);
}

// ---- Purge ---------------------------------------------------------------------

// Windows's own search matches 8.3 aliases and treats `*` and `?` its own
// way; the patcher's are DOS's, over the long names, in byte order.
TEST(WindowsPurgeFiles, MatchesByTheDosRulesInByteOrderAndSparesTheProtected)
{
    VORN_REQUIRE_WINE();
    auto purge = [](const char* pattern) {
        return ArchiveWriter(kNumber).purge(pattern).end().take();
    };
    const Bytes x = bytes_of("x");
    // Content does not matter to a purge, so each file holds one "x"; a name ending in a slash
    // becomes a directory.
    auto files = [&](const std::vector<std::string>& names) {
        Tree tree;
        for (const std::string& name : names)
            tree[name] = name.ends_with('/') ? Bytes{} : x;
        return tree;
    };
    // Byte order puts capitals (0x41 on) before the underscore (0x5F) and that before small
    // letters (0x61 on), hence A, C, _X, a2, b, although matching ignores case. The name limit is
    // tried from both sides: ABC.VOR has seven characters and stays, AB.VOR has six and goes. In
    // the mixed case Z.DAT sorts behind the protected files, which shows that the purge carries on
    // past them.
    const std::vector<Scenario> scenarios = {
        {"ascending byte order", files({"b.dat", "C.DAT", "a2.dat", "_X.DAT", "A.DAT"}), {},
         purge("*.DAT"),
         completed("Delete: A.DAT\nDelete: C.DAT\nDelete: _X.DAT\nDelete: a2.dat\nDelete: b.dat\n"),
         0, stamped({}), with_stamp({})},
        {"* takes names without an extension only", files({"README", "A.TXT", "B.DAT"}), {},
         purge("*"), completed("Delete: README\n"), 0, stamped(files({"A.TXT", "B.DAT"})),
         with_stamp({})},
        {"an extension is not matched by its first three letters",
         files({"LONGNAME.TEXT", "SHORT.TEX"}), {}, purge("*.TEX"),
         completed("Delete: SHORT.TEX\n"), 0, stamped(files({"LONGNAME.TEXT"})), with_stamp({})},
        {"a short alias is no name", files({"LONGFILENAME.DAT", "OTHER.DAT"}), {},
         purge("LONGFI~1.*"), completed(""), 0,
         stamped(files({"LONGFILENAME.DAT", "OTHER.DAT"})), with_stamp({})},
        {"? matches one character or the end", files({"A.DAT", "AB.DAT", "ABC.DAT"}), {},
         purge("A?.DAT"), completed("Delete: A.DAT\nDelete: AB.DAT\n"), 0,
         stamped(files({"ABC.DAT"})), with_stamp({})},
        {"names of seven or more characters ending in .VOR are spared",
         files({"ABC.VOR", "abcd.vor", "AB.VOR"}), {}, purge("*.*"), completed("Delete: AB.VOR\n"),
         0, stamped(files({"ABC.VOR", "abcd.vor"})), with_stamp({})},
        {"hidden, system and read-only files and directories",
         files({"N.DAT", "H.DAT", "S.DAT", "R.DAT", "D.DAT/", "Z.DAT"}),
         {{"H.DAT", "H"}, {"S.DAT", "S"}, {"R.DAT", "R"}}, purge("*.DAT"),
         completed("Delete: N.DAT\nDelete: Z.DAT\n"), kIncomplete,
         stamped(files({"H.DAT", "S.DAT", "R.DAT", "D.DAT/"})),
         with_stamp({{"H.DAT", "H"}, {"S.DAT", "S"}, {"R.DAT", "R"}})},
        {"a pattern in a subdirectory written with a slash",
         files({"SUB/", "SUB/A.BAK", "SUB/C.TXT", "X.BAK"}), {}, purge("SUB/*.BAK"),
         completed("Delete: A.BAK\n"), 0, stamped(files({"SUB/", "SUB/C.TXT", "X.BAK"})),
         with_stamp({})},
    };
    run_scenarios(scenarios);
}

// ---- names ---------------------------------------------------------------------

// The archive's names are DOS text: their bytes are read in code page 437
// (0x90 is É, 0x85 à, 0x8B ï), the disk's names are written back in it, and a
// name it cannot spell is never found.  Wine keeps the names on Linux in
// UTF-8.
TEST(WindowsNames, AreBytesOfCodePage437)
{
    VORN_REQUIRE_WINE();
    const Bytes x = bytes_of("x");
    // Paths in the trees are UTF-8, while the archive and the expected output use single bytes, so
    // the same letter is 0xC3 0xAF on disk and 0x8B in the output. The purge also takes the file
    // just added, leaving only the name that code page 437 lacks. A hex escape swallows any hex
    // digits behind it, so an A to F right after one needs a split literal.
    const std::vector<Scenario> scenarios = {
        {"an add and a purge", {{"na\xC3\xAFve.txt", x}, {"\xE6\x97\xA5\xE6\x9C\xAC.txt", x}}, {},
         ArchiveWriter(kNumber).add("CAF\x90.TXT", kTime, x).purge("*.TXT").end().take(),
         completed(added("CAF\x90.TXT") + "Delete: CAF\x90.TXT\nDelete: na\x8Bve.txt\n"), 0,
         stamped({{"\xE6\x97\xA5\xE6\x9C\xAC.txt", x}}), with_stamp({})},
        {"a patch in a directory so named", {{"D\xC3\x89J\xC3\xA0/VU.DAT", kOld10}}, {},
         ArchiveWriter(kNumber)
             .patch("D\x90J\x85\\VU.DAT", kTime, kOld10, Ops{PatchOp::copy(0, 3)})
             .end()
             .take(),
         completed("Patch : D\x90J\x85\\VU.DAT\n" + one_chunk(0)), 0,
         stamped({{"D\xC3\x89J\xC3\xA0/", {}}, {"D\xC3\x89J\xC3\xA0/VU.DAT", bytes_of("abc")}}),
         with_stamp({})},
    };
    run_scenarios(scenarios);
}

// ---- the gate and the target ---------------------------------------------------

TEST(WindowsGate, StampDecidesWhetherToAskAndOnlyLowerCaseYGoesOn)
{
    VORN_REQUIRE_WINE();
    // stamp is what the directory carries before the run and number is the archive's; asks and
    // goes_on are the behaviour expected of that pair.
    struct Case {
        const char* label;
        std::uint16_t stamp;
        std::uint16_t number;
        const char* keys;
        bool asks;
        bool goes_on;
    };
    // Only the archive numbered one above the stamp passes without a question: 9 then 10. A jump
    // from 9 to 12 asks.
    const std::vector<Case> cases = {
        {"the next number", 9, 10, "", false, true},
        {"a later number, y", 9, 12, "y", true, true},
        {"upper-case Y", 9, 12, "Y", true, false},
        {"the end of input", 9, 12, "", true, false},
    };
    std::vector<Scenario> scenarios;
    for (const Case& c : cases) {
        const Tree before = {{kStamp, stamp_of(c.stamp)}};
        // The number named is the stamp's successor, not the archive's: 9 gives 010 although the
        // archive is number 12. The text can be fixed because every case starts from stamp 9.
        const std::string asked =
            c.asks ? question("Directory already patched, next patch will be xxxxx010\n") : "";
        // The gate comes before the opening lines, so the question stands first and a refusal
        // shows no opening at all. Going on leaves the archive's own number in the stamp; refusing
        // leaves the old stamp, still hidden.
        scenarios.push_back(
            {c.label, before, {{kStamp, "H"}},
             ArchiveWriter(c.number).add("A.TXT", kTime, bytes_of("abc")).end().take(),
             c.goes_on ? asked + completed(added("A.TXT")) : asked + "\n",
             c.goes_on ? 0 : kFatal,
             c.goes_on ? stamped({{"A.TXT", bytes_of("abc")}}, c.number) : before,
             with_stamp({}), {}, c.keys});
    }
    run_scenarios(scenarios);
}

// CON, NUL, AUX and PRN name Windows's devices in every directory, as they
// did DOS's: none is a file to read, write, remove or re-time, and reading
// the console would wait for keys.
TEST(WindowsRun, DeviceNamesAreNoFiles)
{
    VORN_REQUIRE_WINE();
    const Bytes archive = ArchiveWriter(kNumber)
                              .code(2)  // a Patch, written piece by piece
                              .counted_name("CON")
                              .patch_header(kTime, 0)
                              .patch_copy(0, 1)
                              .patch_end(0)
                              .add("NUL", kTime, bytes_of("added"))
                              .remove("AUX")
                              .touch("PRN", kTime)
                              .add("DONE.TXT", kTime, bytes_of("done"))
                              .end()
                              .take();
    run_scenarios({{"device names", {}, {}, archive,
                    completed("Patch : CON\nCannot open '" + at("CON") + "' for patching\n" +
                              "Add   : NUL\n" + question("Cannot create file '" + at("NUL") + "'\n") +
                              "Touch : PRN\n" + added("DONE.TXT")),
                    kIncomplete, stamped({{"DONE.TXT", bytes_of("done")}}), with_stamp({}), {}, "y"}});
}

// The stamp is the directory's record of its release: a run that cannot
// write it has not brought the directory where it says.
TEST(WindowsRun, AStampThatCannotBeWrittenLeavesTheRunIncomplete)
{
    VORN_REQUIRE_WINE();
    const Bytes archive = ArchiveWriter(kNumber).remove("GONE.TXT").end().take();
    const std::string body = completed("Delete: GONE.TXT\n");
    run_scenarios({
        {"a read-only stamp", {{"GONE.TXT", bytes_of("x")}, {kStamp, stamp_of(kNumber - 1)}},
         {{kStamp, "RH"}}, archive, body, kIncomplete, {{kStamp, stamp_of(kNumber - 1)}},
         {{kStamp, "RH"}}},
        {"a directory where the stamp is written first",
         {{"GONE.TXT", bytes_of("x")}, {"VORNPCH0.NEW/", {}}}, {}, archive, body, kIncomplete,
         {{"VORNPCH0.NEW/", {}}}, {}},
    });
}

TEST(WindowsRun, TargetIsTheOneArgumentAndMessagesNameTheProgramByItsPath)
{
    VORN_REQUIRE_WINE();
    const Bytes archive = ArchiveWriter(kNumber).add("A.TXT", kTime, bytes_of("abc")).end().take();
    // The first two stop before the opening lines and leave T empty, without a stamp. The trailing
    // backslash is repeated in the opening exactly as given.
    const std::vector<Scenario> scenarios = {
        {"two arguments", {}, {}, archive,
         "*ERROR: Give one target directory only, not also 'X'\n", kFatal, {}, {}, {}, "",
         {kTarget, "X"}},
        {"a missing directory", {}, {}, archive, "*ERROR: Cannot find directory 'NOPE'\n", kFatal,
         {}, {}, {}, "", {"NOPE"}},
        {"a trailing backslash", {}, {}, archive,
         run_opening("T\\") + added("A.TXT") + completion_line, 0,
         stamped({{"A.TXT", bytes_of("abc")}}), with_stamp({}), {}, "", {"T\\"}},
    };
    run_scenarios(scenarios);

    // Without an archive the stub names itself by the full path Windows
    // gives it.
    TempDir scratch;
    // An empty archive leaves the bare stub. It is run without arguments, and the complaint
    // expected is about the program file, not about a missing target.
    const fs::path exe = put_patch(scratch.path(), {});
    const RunResult result = run_windows(exe, {}, scratch.path());
    EXPECT_EQ(result.output,
              dos_text("*ERROR: File '" + windows_path(exe) + "' NOT a VORN Database\n"));
    EXPECT_EQ(result.status, kFatal);
}

// A first run waiting at its question holds the directory; a second run,
// by another path to the same directory, stops at once.
TEST(WindowsRun, ASecondRunOnTheDirectoryStopsWhileTheFirstHoldsIt)
{
    VORN_REQUIRE_WINE();
    TempDir scratch;
    const fs::path dir = scratch / kTarget;
    fs::create_directory(dir);
    // Stamp 1 against archive 5 forces the question, which keeps the first run waiting for as long
    // as the test needs.
    write_file(dir / kStamp, stamp_of(1));
    const fs::path exe =
        put_patch(scratch.path(), ArchiveWriter(5).add("A.TXT", kTime, bytes_of("a")).end().take());
    // The output file lies outside T, so the test's own redirection puts nothing into the
    // directory being patched.
    const std::string first_output = (scratch / "first.txt").string();
    // The single quotes keep the shell from eating the backslashes of the Windows path. exec
    // replaces the shell with wine, so the status pclose returns is that of the run itself.
    const std::string command = "cd '" + scratch.path().string() + "' && exec /usr/lib/wine/wine64 '" +
                                windows_path(exe) + "' T > '" + first_output + "'";
    // Opened for writing, the pipe is the first run's standard input. It stays open and empty, so
    // the run waits at its question instead of meeting the end of input.
    std::FILE* first = popen(command.c_str(), "w");
    ASSERT_NE(first, nullptr);
    const std::string asked = question("Directory already patched, next patch will be xxxxx002\n");
    // The first run holds the lock once it has asked.
    for (int i = 0; i < 600 && (!fs::exists(first_output) ||
                                read_file(first_output) != bytes_of(dos_text(asked)));
         i++)
        usleep(50000);
    // The loop above gives up after 600 waits of 50 ms, about 30 seconds. Without the question on
    // record the lock may not be held yet, and the second run would prove nothing.
    ASSERT_EQ(read_file(first_output), bytes_of(dos_text(asked)));

    // The same directory is named by its full path where the first run used T, so comparing the
    // names as text would not find the clash. The y is there to show that the second run stops
    // without regard to an answer.
    const RunResult second = run_windows(exe, {windows_path(dir)}, scratch.path(), "y");
    EXPECT_EQ(second.output, dos_text("*ERROR: Directory '" + windows_path(dir) +
                                      "' is being patched by another run\n"));
    EXPECT_EQ(second.status, kFatal);
    // The y may sit in stdio's buffer until pclose flushes it, closes the pipe and waits for the
    // first run to finish.
    std::fputs("y", first);
    EXPECT_EQ(pclose(first), 0);
    // The first run must complete its work undisturbed by the one turned away.
    EXPECT_EQ(read_file(dir / "A.TXT"), bytes_of("a"));
}

// ---- the command line ----------------------------------------------------------

TEST(WindowsCommandLine, SplitsAsTheCRuntimeDoes)
{
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    // Before a quote, each pair of backslashes gives one, and an odd one left over makes the quote
    // literal; elsewhere backslashes are ordinary. So \" at the end of a quoted path becomes part
    // of the word, while \\" gives one backslash and closes it. A doubled quote inside quotes
    // gives one quote, an empty pair gives an empty word, and trailing blanks add no word.
    const std::vector<Case> cases = {
        {"PATCH.EXE C:\\GAME", {"PATCH.EXE", "C:\\GAME"}},
        {"\"C:\\Program Files\\P.EXE\"  \t \"C:\\My Game\\\"", {"C:\\Program Files\\P.EXE", "C:\\My Game\""}},
        {"P \"C:\\My Game\\\\\" x", {"P", "C:\\My Game\\", "x"}},
        {"P a\\\\\\\"b c\\d", {"P", "a\\\"b", "c\\d"}},
        {"P \"a\"\"b\" \"\"", {"P", "a\"b", ""}},
        {"P", {"P"}},
        {"P ", {"P"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The splitter takes a writable buffer, so the literal is copied first. The copy must
        // outlive the words compared below.
        std::string line = c.line;
        // Room for eight words, the limit passed to the splitter; the longest case has three.
        char* words[8];
        const int count = split_command_line(line.data(), words, 8);
        EXPECT_EQ(std::vector<std::string>(words, words + count), c.words);
    }
}

}  // namespace
}  // namespace vorn::test
