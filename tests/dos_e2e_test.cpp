// The DOS stub in an emulator: real patch executables (the 16-bit stub with
// an archive behind it) run by DOSBox on a host directory mounted as drive
// C:, and on a FAT floppy image for what only a FAT file system shows.  Each
// run is judged as the native end-to-end runs are: the exact bytes the
// patcher printed (with DOS's CR LF line ends), its ERRORLEVEL, and the tree
// it left.  DOSBox ignores file times and read-only attributes; the DOS
// backend's time conversion is tested natively in dos_pure_test.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dos_support.h"
#include "maker/archive_writer.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

constexpr int kFatal = 21;
const int kIncomplete = static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_INCOMPLETE"));
constexpr std::uint16_t kNumber = 7;
constexpr std::int32_t kTime = 1700000000;
const std::string kStamp = "VORNPCH0.VER";
// The patcher names its temporary file in mixed case; DOS stores it upper
// case.
const std::string kTempName = "VTMPFL69.PCH";
const Bytes kOld10 = bytes_of("abcdefghij");

// The target directory every scenario patches unless it says otherwise.
const std::string kTarget = "C:\\T";
std::string at(const std::string& name) { return kTarget + "\\" + name; }

Bytes stamp_of(std::uint16_t number)
{
    return {static_cast<std::uint8_t>(number & 0xFF), static_cast<std::uint8_t>(number >> 8)};
}

// Data that reads as the code 22 wherever it is taken for a code, so that a
// patcher which read passed-over data would stop on it.
Bytes decoy(std::size_t n)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; i += 2)
        bytes[i] = 0x16;
    return bytes;
}

std::string one_chunk(long origin) { return progress(origin) + progress_wipe; }

std::string added(const std::string& name) { return "Add   : " + name + "\n" + one_chunk(0); }

std::string question(const std::string& message)
{
    return "*ERROR: " + message + "\nDo you wish to continue anyway?";
}

// The drive with T holding files (paths relative to T; a path ending in '/'
// is a directory), and beside T the entries of outside.
Tree drive(const Tree& files, const Tree& outside = {})
{
    Tree tree = outside;
    tree["T/"] = {};
    for (const auto& [path, content] : files)
        tree["T/" + path] = content;
    return tree;
}

// The same, with the stamp a completed run leaves.
Tree stamped(Tree files, std::uint16_t number = kNumber, const Tree& outside = {})
{
    files[kStamp] = stamp_of(number);
    return drive(files, outside);
}

void lay_out(const DosDrive& d, const Tree& tree)
{
    for (const auto& [path, content] : tree) {
        if (path.ends_with('/'))
            d.make_dir(path);
        else
            d.put(path, content);
    }
}

// One run in the emulator and everything it must show.
struct Scenario {
    std::string label;
    Tree before;  // the drive, relative to C:\ (drive() builds it)
    Bytes archive;
    std::string output;  // as the patcher formats it, one "\n" per line end
    int status;
    Tree after;
    DosCommand command = {.arguments = kTarget};
};

void run_scenarios(const std::vector<Scenario>& scenarios)
{
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.label);
        DosDrive d;
        lay_out(d, s.before);
        d.put_patch(s.archive);
        const DosResult result = d.run(s.command);
        EXPECT_EQ(result.output, dos_text(s.output));
        EXPECT_EQ(result.status, s.status);
        EXPECT_EQ(d.tree(), s.after);
    }
}

std::string opening() { return run_opening(kTarget); }

// What a completed run prints around body.
std::string completed(const std::string& body) { return opening() + body + completion_line; }

// ---- the stub itself ---------------------------------------------------------

TEST(DosStub, IsAnMzExecutableWhoseDeclaredImageIsTheArchiveOffset)
{
    const Bytes stub = read_file(VORN_DOS_STUB);
    const long offset = constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET");
    ASSERT_EQ(static_cast<long>(stub.size()), offset);
    auto word = [&](std::size_t at) { return stub[at] | stub[at + 1] << 8; };
    EXPECT_EQ(stub[0], 'M');
    EXPECT_EQ(stub[1], 'Z');
    // Pages of 512 bytes, the last holding the remainder: DOS loads exactly
    // this much, so an appended archive is never loaded.
    EXPECT_EQ((word(4) - 1) * 512 + word(2), offset);
    EXPECT_EQ(word(6), 0);  // no relocations: the tiny model needs none
    // The load module and the minimum allocation give a whole 64 KiB
    // segment, where the stack lives at the top.
    const long module = offset - word(8) * 16;
    EXPECT_GE(module / 16 + word(10), 0x1000);
}

// ---- whole runs --------------------------------------------------------------

TEST(DosRun, EveryCommandInOneRunOnEachProcessor)
{
    const Bytes big_old = sample(40000, 2);
    const Bytes new_data = sample(60000, 5);
    const Ops game_ops = {PatchOp::copy(0, 3), PatchOp::insert(bytes_of("XYZ")),
                          PatchOp::copy(7, 3)};
    const Ops big_ops = {PatchOp::copy(0, 40000), PatchOp::insert(sample(30000, 3))};
    const Bytes archive = ArchiveWriter(2)
                              .add("README.TXT", kTime, bytes_of("new readme"))
                              .add("DATA\\LEVEL\\NEW.DAT", kTime, new_data)
                              .remove("OLD.TXT")
                              .patch("GAME.EXE", kTime, kOld10, game_ops)
                              .patch("BIG.DAT", kTime, big_old, big_ops)
                              .touch("README.TXT", kTime)
                              .purge("TEMP\\*.BAK")
                              .end()
                              .take();
    const std::string output = completed(
        added("README.TXT") + "Add   : DATA\\LEVEL\\NEW.DAT\n" + "Creating Directory: '" +
        at("DATA") + "'\n" + "Creating Directory: '" + at("DATA\\LEVEL") + "'\n" + progress(0) +
        progress(28672) + progress(57344) + progress_wipe + "Delete: OLD.TXT\n" +
        "Patch : GAME.EXE\n" + one_chunk(0) + one_chunk(3) + one_chunk(6) + "Patch : BIG.DAT\n" +
        progress(0) + progress(28672) + progress_wipe + progress(40000) + progress(68672) +
        progress_wipe + "Touch : README.TXT\n" + "Delete: X.BAK\n");
    const Tree before = drive({{"README.TXT", bytes_of("old readme")},
                               {"GAME.EXE", kOld10},
                               {"BIG.DAT", big_old},
                               {"OLD.TXT", bytes_of("bye")},
                               {"TEMP/X.BAK", bytes_of("backup")},
                               {"TEMP/X.DAT", bytes_of("data")}});
    const Tree after = stamped({{"README.TXT", bytes_of("new readme")},
                                {"DATA/", {}},
                                {"DATA/LEVEL/", {}},
                                {"DATA/LEVEL/NEW.DAT", new_data},
                                {"GAME.EXE", bytes_of("abcXYZhij")},
                                {"BIG.DAT", maker::rebuild(big_old, big_ops)},
                                {"TEMP/", {}},
                                {"TEMP/X.DAT", bytes_of("data")}},
                               2);
    run_scenarios({
        {"the dynamic core", before, archive, output, 0, after},
        {"a plain 386", before, archive, output, 0, after,
         {.arguments = kTarget, .machine = plain_386}},
    });
}

// ---- Add ---------------------------------------------------------------------

TEST(DosAddFile, WritesEveryChunkAndMakesEachMissingDirectory)
{
    auto add_then_after = [](const std::string& name, const Bytes& content) {
        return ArchiveWriter(kNumber)
            .add(name, kTime, content)
            .add("AFTER.DAT", kTime, bytes_of("after"))
            .end()
            .take();
    };
    const std::string after_line = added("AFTER.DAT");
    const Bytes after_content = bytes_of("after");
    std::vector<Scenario> scenarios;
    struct Size {
        const char* label;
        std::size_t size;
        std::string progress_lines;
    };
    const Size sizes[] = {
        {"empty", 0, progress_wipe},
        {"exactly one chunk", 28672, one_chunk(0)},
        {"one byte over a chunk", 28673, progress(0) + progress(28672) + progress_wipe},
        {"three chunks", 60000, progress(0) + progress(28672) + progress(57344) + progress_wipe},
    };
    for (const Size& s : sizes) {
        const Bytes content = sample(s.size);
        scenarios.push_back({s.label, drive({}), add_then_after("NEW.DAT", content),
                             completed("Add   : NEW.DAT\n" + s.progress_lines + after_line), 0,
                             stamped({{"NEW.DAT", content}, {"AFTER.DAT", after_content}})});
    }
    scenarios.push_back({"over a longer file", drive({{"NEW.DAT", sample(5000, 9)}}),
                         add_then_after("NEW.DAT", bytes_of("short")),
                         completed(added("NEW.DAT") + after_line), 0,
                         stamped({{"NEW.DAT", bytes_of("short")}, {"AFTER.DAT", after_content}})});
    scenarios.push_back({"into a directory the host spells in lower case", drive({{"data/", {}}}),
                         add_then_after("DATA\\NEW.DAT", bytes_of("new")),
                         completed(added("DATA\\NEW.DAT") + after_line), 0,
                         stamped({{"data/", {}},
                                  {"data/NEW.DAT", bytes_of("new")},
                                  {"AFTER.DAT", after_content}})});

    const Bytes two_deep = ArchiveWriter(kNumber)
                               .add("A\\B\\F.DAT", kTime, bytes_of("fff"))
                               .add("A\\C\\G.DAT", kTime, bytes_of("ggg"))
                               .end()
                               .take();
    const Tree made = {{"A/", {}},
                       {"A/B/", {}},
                       {"A/B/F.DAT", bytes_of("fff")},
                       {"A/C/", {}},
                       {"A/C/G.DAT", bytes_of("ggg")}};
    for (const std::string shown : {"C:\\T", "T"}) {
        // A relative target only finds the second directory when the walk
        // for the first went back to the directory it started in.
        scenarios.push_back({"missing directories under " + shown, drive({}), two_deep,
                             run_opening(shown) + "Add   : A\\B\\F.DAT\n" +
                                 "Creating Directory: '" + shown + "\\A'\n" +
                                 "Creating Directory: '" + shown + "\\A\\B'\n" + one_chunk(0) +
                                 "Add   : A\\C\\G.DAT\n" + "Creating Directory: '" + shown +
                                 "\\A\\C'\n" + one_chunk(0) + completion_line,
                             0, stamped(made), {.arguments = shown}});
    }
    run_scenarios(scenarios);
}

TEST(DosAddFile, AsksWhenTheFileCannotBeCreatedAndOnlyYGoesOn)
{
    struct Case {
        const char* label;
        Tree before;  // in T
        const char* name;
        std::string made;  // the directory line of the walk, if any
        const char* keys;
    };
    const std::vector<Case> cases = {
        {"a directory of that name, y", {{"F.DAT/", {}}}, "F.DAT", "", "y"},
        {"a directory of that name, Y", {{"F.DAT/", {}}}, "F.DAT", "", "Y"},
        {"a directory of that name, end of input", {{"F.DAT/", {}}}, "F.DAT", "", ""},
        {"a prefix that is a file, y", {{"A", bytes_of("plain")}}, "A\\F.DAT",
         "Creating Directory: '" + at("A") + "'\n", "y"},
    };
    std::vector<Scenario> scenarios;
    for (const Case& c : cases) {
        // More than a chunk of data that reads as illegal codes: going on
        // must pass over all of it.
        const Bytes archive = ArchiveWriter(kNumber)
                                  .add(c.name, kTime, decoy(30001))
                                  .add("NEXT.DAT", kTime, bytes_of("next"))
                                  .end()
                                  .take();
        const std::string asked = "Add   : " + std::string(c.name) + "\n" + c.made +
                                  question("Cannot create file '" + at(c.name) + "'\n");
        const bool goes_on = std::string(c.keys) == "y";
        Tree after_files = c.before;
        if (goes_on)
            after_files["NEXT.DAT"] = bytes_of("next");
        scenarios.push_back({c.label, drive(c.before), archive,
                             opening() + asked +
                                 (goes_on ? added("NEXT.DAT") + completion_line : "\n"),
                             goes_on ? kIncomplete : kFatal,
                             goes_on ? stamped(after_files) : drive(after_files),
                             {.arguments = kTarget, .keys = c.keys}});
    }
    run_scenarios(scenarios);
}

// ---- Patch -------------------------------------------------------------------

TEST(DosPatchFile, RebuildsFromCopiesAndInsertsAndMovesTheFileIntoPlace)
{
    struct Case {
        const char* label;
        Bytes old;
        Ops ops;
        std::string progress_lines;
    };
    const Bytes big = sample(40000, 2);
    const std::vector<Case> cases = {
        {"copies and inserts", kOld10,
         {PatchOp::copy(2, 3), PatchOp::insert(bytes_of("XY")), PatchOp::copy(0, 1)},
         one_chunk(0) + one_chunk(3) + one_chunk(5)},
        {"nothing but the end: an empty file", kOld10, {}, ""},
        {"ranges out of order behind an insert", big,
         {PatchOp::insert(bytes_of("hdr")), PatchOp::copy(100, 30000), PatchOp::copy(0, 28672)},
         one_chunk(0) + progress(3) + progress(28675) + progress_wipe + one_chunk(30003)},
    };
    std::vector<Scenario> scenarios;
    for (const Case& c : cases)
        scenarios.push_back({c.label, drive({{"F.DAT", c.old}}),
                             ArchiveWriter(kNumber).patch("F.DAT", kTime, c.old, c.ops).end().take(),
                             completed("Patch : F.DAT\n" + c.progress_lines), 0,
                             stamped({{"F.DAT", maker::rebuild(c.old, c.ops)}})});
    // The temporary file is made in the target directory, never beside the
    // old file, and the rename moves the result there.
    const Ops ops = {PatchOp::insert(bytes_of(">>")), PatchOp::copy(0, 10)};
    scenarios.push_back(
        {"a file in a subdirectory", drive({{"SUB/F.DAT", kOld10}, {"SUB/" + kTempName + "/", {}}}),
         ArchiveWriter(kNumber).patch("SUB\\F.DAT", kTime, kOld10, ops).end().take(),
         completed("Patch : SUB\\F.DAT\n" + one_chunk(0) + one_chunk(2)), 0,
         stamped({{"SUB/", {}},
                  {"SUB/" + kTempName + "/", {}},
                  {"SUB/F.DAT", bytes_of(">>abcdefghij")}})});
    run_scenarios(scenarios);
}

TEST(DosPatchFile, PassesOverOrFailsAPatchAndTheRunGoesOn)
{
    const Bytes old_g = bytes_of("0123456789");
    const Ops ops_g = {PatchOp::copy(5, 5), PatchOp::insert(bytes_of("!"))};
    const Bytes new_g = maker::rebuild(old_g, ops_g);
    // F.DAT's entry from its header on, then G.DAT's patch, an Add and a
    // Delete that show where the archive stands and what the run still does.
    auto archive = [&](const std::function<void(ArchiveWriter&)>& f_list) {
        ArchiveWriter w(kNumber);
        w.code(2).counted_name("F.DAT").patch_header(kTime, 10);
        f_list(w);
        return w.patch("G.DAT", kTime, old_g, ops_g)
            .add("H.DAT", kTime, bytes_of("h"))
            .remove("D.DAT")
            .end()
            .take();
    };
    const std::string rest =
        "Patch : G.DAT\n" + one_chunk(0) + one_chunk(5) + added("H.DAT") + "Delete: D.DAT\n";
    // Behind a failure of the run, G.DAT is built and checked but not put in
    // place.
    const std::string rest_after_failure =
        "Patch : G.DAT\n" + one_chunk(0) + one_chunk(5) + "!!! '" + at("G.DAT") +
        "' not replaced, as an earlier entry failed\n" + added("H.DAT") + "Delete: D.DAT\n";
    auto passed_over = [](ArchiveWriter& w) {
        w.patch_insert(decoy(40000))
            .patch_copy(0xFFFFFFFF, 0xFFFFFFFF)
            .patch_insert(decoy(7))
            .patch_end(0x12345678);
    };
    const Tree others = {{"G.DAT", old_g}, {"D.DAT", bytes_of("doomed")}};
    auto with = [&](Tree files, const Tree& more) {
        files.insert(more.begin(), more.end());
        return files;
    };
    const std::vector<Scenario> scenarios = {
        {"a missing old file", drive(others), archive(passed_over),
         completed("Patch : F.DAT\nCannot open '" + at("F.DAT") + "' for patching\n" + rest),
         kIncomplete, stamped({{"G.DAT", new_g}, {"H.DAT", bytes_of("h")}})},
        {"an old file one byte longer", drive(with(others, {{"F.DAT", bytes_of("abcdefghijk")}})),
         archive(passed_over),
         completed("Patch : F.DAT\n*WARNING: Can't patch (size changed from 10 to 11)\n" + rest),
         kIncomplete,
         stamped({{"F.DAT", bytes_of("abcdefghijk")}, {"G.DAT", new_g}, {"H.DAT", bytes_of("h")}})},
        // A failed patch keeps its old file, and every later patch is built
        // and checked but replaces nothing.
        {"a stored CRC with leading zero digits", drive(with(others, {{"F.DAT", kOld10}})),
         archive([](ArchiveWriter& w) {
             w.patch_insert(bytes_of("123456789")).patch_end(0x0000abcd);
         }),
         completed("Patch : F.DAT\n" + one_chunk(0) + "Crc Check Failed... patch unsuccessful\n" +
                   "Patched Crc 340bc6d9 !=     abcd\n" + rest_after_failure),
         kIncomplete, stamped({{"F.DAT", kOld10}, {"G.DAT", old_g}, {"H.DAT", bytes_of("h")}})},
        {"a copy past the old file's end", drive(with(others, {{"F.DAT", kOld10}})),
         archive([](ArchiveWriter& w) {
             w.patch_copy(0, 4).patch_copy(8, 5).patch_insert(decoy(30)).patch_end(0);
         }),
         completed("Patch : F.DAT\n" + one_chunk(0) + progress(4) +
                   "!!! Error reading patch file\n" + rest_after_failure),
         kIncomplete, stamped({{"F.DAT", kOld10}, {"G.DAT", old_g}, {"H.DAT", bytes_of("h")}})},
        {"a list cut short by the end of the archive", drive({{"F.DAT", kOld10}}),
         ArchiveWriter(kNumber)
             .code(2)
             .counted_name("F.DAT")
             .patch_header(kTime, 10)
             .patch_copy(0, 3)
             .take(),
         completed("Patch : F.DAT\n" + one_chunk(0) +
                   "!!! Patch list cut short by the end of the archive\n"),
         kIncomplete, stamped({{"F.DAT", kOld10}})},
    };
    run_scenarios(scenarios);
}

TEST(DosPatchFile, StopsOnACodeThatIsNoSubCommand)
{
    struct Case {
        std::uint16_t code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, "*ERROR: Bad ending to patch list ($0000)\n"},
        {22, "*ERROR: Got illegal commands $0016\n"},
        {0xABCD, "*ERROR: Got illegal commands $abcd\n"},
    };
    std::vector<Scenario> scenarios;
    for (const Case& c : cases) {
        ArchiveWriter w(kNumber);
        w.code(2).counted_name("F.DAT").patch_header(kTime, 10);
        w.patch_insert(bytes_of("AB")).code(c.code).patch_end(0);
        w.add("NEXT.DAT", kTime, bytes_of("next")).end();
        // The stop leaves the half-built temporary file; no question, so the
        // y waiting in the input is never read.
        scenarios.push_back({"code " + std::to_string(c.code), drive({{"F.DAT", kOld10}}),
                             w.take(), opening() + "Patch : F.DAT\n" + one_chunk(0) + c.message,
                             kFatal, drive({{"F.DAT", kOld10}, {kTempName, bytes_of("AB")}}),
                             {.arguments = kTarget, .keys = "y"}});
    }
    // Passing over a patch whose old file is missing, the patcher prints the
    // stop itself, with its fixed number.
    ArchiveWriter w(kNumber);
    w.code(2).counted_name("F.DAT").patch_header(kTime, 10);
    w.patch_insert(decoy(40)).code(22).patch_end(0);
    w.add("NEXT.DAT", kTime, bytes_of("next")).end();
    scenarios.push_back({"code 22 while passing over", drive({}), w.take(),
                         opening() + "Patch : F.DAT\nCannot open '" + at("F.DAT") +
                             "' for patching\n*ERROR (194): Got illegal commands 16\n",
                         kFatal, drive({})});
    run_scenarios(scenarios);
}

// ---- Delete, Touch, Purge ------------------------------------------------------

TEST(DosDeleteTouchPurge, RemoveTouchAndPurgeAsTheArchiveSays)
{
    auto one = [](const std::function<void(ArchiveWriter&)>& command) {
        ArchiveWriter w(kNumber);
        command(w);
        return w.end().take();
    };
    auto deletion = [&](const char* name) { return one([=](ArchiveWriter& w) { w.remove(name); }); };
    auto touch = [&](const char* name) { return one([=](ArchiveWriter& w) { w.touch(name, kTime); }); };
    auto purge = [&](const char* pattern) {
        return one([=](ArchiveWriter& w) { w.purge(pattern); });
    };
    const Bytes x = bytes_of("x");
    const std::vector<Scenario> scenarios = {
        {"delete a file", drive({{"OLD.DAT", x}, {"KEEP.DAT", x}}), deletion("OLD.DAT"),
         completed("Delete: OLD.DAT\n"), 0, stamped({{"KEEP.DAT", x}})},
        {"delete a file in a subdirectory", drive({{"SUB/OLD.DAT", x}}), deletion("SUB\\OLD.DAT"),
         completed("Delete: SUB\\OLD.DAT\n"), 0, stamped({{"SUB/", {}}})},
        {"delete a missing file", drive({{"KEEP.DAT", x}}), deletion("OLD.DAT"), completed(""), 0,
         stamped({{"KEEP.DAT", x}})},
        {"delete a directory", drive({{"OLD.DAT/", {}}}), deletion("OLD.DAT"), completed(""), 0,
         stamped({{"OLD.DAT/", {}}})},
        {"touch a file", drive({{"F.DAT", x}}), touch("F.DAT"), completed("Touch : F.DAT\n"), 0,
         stamped({{"F.DAT", x}})},
        {"touch a missing file", drive({}), touch("NONE\\F.DAT"), completed("Touch : NONE\\F.DAT\n"),
         kIncomplete, stamped({})},
        {"purge in a subdirectory",
         drive({{"SUB/A.BAK", x}, {"SUB/B.BAK", x}, {"SUB/C.TXT", x}, {"X.BAK", x}}),
         purge("SUB\\*.BAK"), completed("Delete: A.BAK\nDelete: B.BAK\n"), 0,
         stamped({{"SUB/", {}}, {"SUB/C.TXT", x}, {"X.BAK", x}})},
        {"purge in a subdirectory written with a slash",
         drive({{"SUB/A.BAK", x}, {"SUB/C.TXT", x}}), purge("SUB/*.BAK"),
         completed("Delete: A.BAK\n"), 0, stamped({{"SUB/", {}}, {"SUB/C.TXT", x}})},
        {"*.* takes every file of its directory only",
         drive({{"README", x}, {"A.TXT", x}, {"B.DAT", x}, {"SUB/IN.DAT", x}}), purge("*.*"),
         completed("Delete: A.TXT\nDelete: B.DAT\nDelete: README\n"), 0,
         stamped({{"SUB/", {}}, {"SUB/IN.DAT", x}})},
        {"* takes names without an extension only",
         drive({{"README", x}, {"A.TXT", x}}), purge("*"), completed("Delete: README\n"), 0,
         stamped({{"A.TXT", x}})},
        {"names of seven or more characters ending in .VOR are spared",
         drive({{"ABC.VOR", x}, {"ABCD.VOR", x}, {"AB.VOR", x}, {"A.VOR", x}}), purge("*.*"),
         completed("Delete: A.VOR\nDelete: AB.VOR\n"), 0,
         stamped({{"ABC.VOR", x}, {"ABCD.VOR", x}})},
        {"the stamp's name is spared",
         drive({{"SUB/VORNPCH0.VER", x}, {"SUB/X.VER", x}}), purge("SUB\\*.VER"),
         completed("Delete: X.VER\n"), 0,
         stamped({{"SUB/", {}}, {"SUB/VORNPCH0.VER", x}})},
        {"purge in a missing subdirectory", drive({{"X.BAK", x}}), purge("NONE\\*.BAK"),
         completed(""), 0, stamped({{"X.BAK", x}})},
    };
    run_scenarios(scenarios);
}

// ---- the gate ------------------------------------------------------------------

TEST(DosGate, StampDecidesWhetherToAskAndOnlyLowerCaseYGoesOn)
{
    struct Case {
        const char* label;
        std::optional<std::uint16_t> stamp;
        std::uint16_t number;
        const char* keys;
        const char* asked;  // the next number as printed, or none
        bool goes_on;
    };
    const std::vector<Case> cases = {
        {"no stamp", std::nullopt, 7, "", nullptr, true},
        {"the next number", 9, 10, "", nullptr, true},
        {"a later number, y", 9, 12, "y", "010", true},
        {"upper-case Y", 9, 12, "Y", "010", false},
        {"the end of input", 9, 12, "", "010", false},
        {"y only after another key", 9, 12, "ny", "010", false},
        {"four digits", 999, 1, "n", "1000", false},
        {"an unsigned 16-bit number", 40000, 1, "n", "40001", false},
    };
    std::vector<Scenario> scenarios;
    for (const Case& c : cases) {
        Tree before;
        if (c.stamp)
            before[kStamp] = stamp_of(*c.stamp);
        const std::string asked =
            c.asked == nullptr
                ? std::string()
                : question("Directory already patched, next patch will be xxxxx" +
                           std::string(c.asked) + "\n");
        // After y the banner follows on the question's line.
        scenarios.push_back(
            {c.label, drive(before),
             ArchiveWriter(c.number).add("A.TXT", kTime, bytes_of("abc")).end().take(),
             c.goes_on ? asked + completed(added("A.TXT")) : asked + "\n",
             c.goes_on ? 0 : kFatal,
             c.goes_on ? stamped({{"A.TXT", bytes_of("abc")}}, c.number) : drive(before),
             {.arguments = kTarget, .keys = c.keys}});
    }
    // Redirected input that has run out gives its last byte again on DOS:
    // the y that answered the gate must not answer the next question too.
    scenarios.push_back(
        {"the one y used up", drive({{kStamp, stamp_of(9)}, {"F.DAT/", {}}}),
         ArchiveWriter(12)
             .add("A.TXT", kTime, bytes_of("abc"))
             .add("F.DAT", kTime, bytes_of("f"))
             .end()
             .take(),
         question("Directory already patched, next patch will be xxxxx010\n") + opening() +
             added("A.TXT") + "Add   : F.DAT\n" +
             question("Cannot create file '" + at("F.DAT") + "'\n") + "\n",
         kFatal, drive({{kStamp, stamp_of(9)}, {"F.DAT/", {}}, {"A.TXT", bytes_of("abc")}}),
         {.arguments = kTarget, .keys = "y"}});
    run_scenarios(scenarios);
}

// ---- the command loop ----------------------------------------------------------

TEST(DosCommandLoop, StopsOnWhatIsNoCommandOfAPatchArchive)
{
    auto with_magic = [](const char (&magic)[5]) {
        const std::uint8_t bytes[4] = {std::uint8_t(magic[0]), std::uint8_t(magic[1]),
                                       std::uint8_t(magic[2]), std::uint8_t(magic[3])};
        return ArchiveWriter(1).magic(bytes).add("A.TXT", kTime, bytes_of("abc")).end().take();
    };
    auto illegal = [](std::uint16_t code) {
        return ArchiveWriter(kNumber)
            .add("A.TXT", kTime, bytes_of("abc"))
            .code(code)
            .add("B.TXT", kTime, bytes_of("b"))
            .end()
            .take();
    };
    // The program's own path, as DOS gives it from behind the environment.
    const std::string no_database = "*ERROR: File 'C:\\PATCH.EXE' NOT a VORN Database\n";
    const std::string cut_short = "*ERROR: Patch archive 'C:\\PATCH.EXE' ends inside an entry\n";
    const Tree a_only = {{"A.TXT", bytes_of("abc")}};
    const std::vector<Scenario> scenarios = {
        {"the stub alone", drive({}), {}, no_database, kFatal, drive({})},
        {"the magic's two words swapped", drive({}), with_magic("OV0R"), no_database, kFatal,
         drive({})},
        {"the magic in lower case", drive({}), with_magic("0rov"), no_database, kFatal, drive({})},
        {"a header one byte short", drive({}), ArchiveWriter(1).truncate(267).take(), no_database,
         kFatal, drive({})},
        {"started by a relative name without its extension", drive({}), with_magic("0rov"),
         no_database, kFatal, drive({}), {.arguments = kTarget, .program = "PATCH"}},
        {"command code 5", drive({}), illegal(5),
         opening() + added("A.TXT") + "*ERROR: Got illegal command 5\n", kFatal, drive(a_only)},
        {"command code 0xABCD", drive({}), illegal(0xABCD),
         opening() + added("A.TXT") + "*ERROR: Got illegal command abcd\n", kFatal,
         drive(a_only)},
        {"the archive ending inside Touch's time", drive({}),
         ArchiveWriter(kNumber).code(4).counted_name("AB").raw(Bytes{1, 2, 3}).take(),
         opening() + "Touch : AB\n" + cut_short, kFatal, drive({})},
        {"a name of length 0", drive({}), ArchiveWriter(kNumber).code(1).u16(0).take(),
         opening() + "*ERROR: Bad name in patch archive (length 0)\n", kFatal, drive({})},
        {"an Add of 2 GiB", drive({}),
         ArchiveWriter(kNumber).code(0).counted_name("A.TXT").i32(kTime).u32(0x80000000u).take(),
         opening() + "*ERROR: Length or offset of 2 GiB or more in patch archive 'C:\\PATCH.EXE'\n",
         kFatal, drive({})},
        {"the header alone", drive({}), ArchiveWriter(kNumber).take(), completed(""), 0,
         stamped({})},
        {"commands behind the end", drive({}),
         ArchiveWriter(kNumber)
             .add("A.TXT", kTime, bytes_of("abc"))
             .end()
             .add("B.TXT", kTime, bytes_of("b"))
             .code(0xFFFF)
             .take(),
         completed(added("A.TXT")), 0, stamped(a_only)},
    };
    run_scenarios(scenarios);
}

TEST(DosCommandLoop, RefusesNamesThatLeaveTheTargetOrOutgrowAPath)
{
    const Tree outside = {{"KEEP.TXT", bytes_of("outside")}};
    const Tree before = drive({{"B.TXT", bytes_of("inside")}}, outside);
    auto leaving = [&](const std::string& label, const std::string& name, const Bytes& archive) {
        return Scenario{label, before, archive,
                        opening() + "*ERROR: Name '" + name + "' leaves the target directory\n",
                        kFatal, before};
    };
    // Joined to C:\T and its separator, 123 characters fill the 128-byte
    // path buffer with no room for the NUL; 122 fit.
    std::string long_name;
    while (long_name.size() < 123)
        long_name += long_name.empty() ? "DIR" : "\\DIR";
    long_name.resize(123, 'X');
    const std::string fits = long_name.substr(0, 122);
    const std::vector<Scenario> scenarios = {
        leaving("an absolute name", "\\B.TXT",
                ArchiveWriter(kNumber).add("\\B.TXT", kTime, bytes_of("abc")).end().take()),
        leaving("a name with a drive", "C:\\KEEP.TXT",
                ArchiveWriter(kNumber).remove("C:\\KEEP.TXT").end().take()),
        leaving("a name going up", "..\\KEEP.TXT",
                ArchiveWriter(kNumber).touch("..\\KEEP.TXT", kTime).end().take()),
        leaving("a patch going up from a subdirectory", "A\\..\\..\\KEEP.TXT",
                ArchiveWriter(kNumber)
                    .patch("A\\..\\..\\KEEP.TXT", kTime, bytes_of("outside"),
                           Ops{PatchOp::insert(bytes_of("replaced"))})
                    .end()
                    .take()),
        leaving("a purge of the parent", "..\\*.*",
                ArchiveWriter(kNumber).purge("..\\*.*").end().take()),
        {"a path one byte too long", before,
         ArchiveWriter(kNumber).remove(long_name).end().take(),
         opening() + "*ERROR: Path of '" + long_name + "' is too long\n", kFatal, before},
        {"a path that just fits", before, ArchiveWriter(kNumber).remove(fits).end().take(),
         completed(""), 0, stamped({{"B.TXT", bytes_of("inside")}}, kNumber, outside)},
    };
    run_scenarios(scenarios);
}

// ---- the target directory --------------------------------------------------------

TEST(DosRun, TargetIsTheOneArgumentOrElseTheCurrentDirectory)
{
    const Bytes archive = ArchiveWriter(kNumber)
                              .add("A.TXT", kTime, bytes_of("abc"))
                              .patch("GONE.TXT", kTime, bytes_of("xyz"),
                                     Ops{PatchOp::insert(bytes_of("new"))})
                              .purge("*.OLD")
                              .end()
                              .take();
    const Tree outside = {{"OTHER/", {}}, {"OTHER/X.OLD", bytes_of("elsewhere")}};
    const Tree before = drive({{"X.OLD", bytes_of("old")}}, outside);
    const Tree after = stamped({{"A.TXT", bytes_of("abc")}}, kNumber, outside);
    // What a run on target prints, with the missing file's path as joined.
    auto output = [](const std::string& target, const std::string& gone) {
        return run_opening(target) + added("A.TXT") + "Patch : GONE.TXT\nCannot open '" + gone +
               "' for patching\nDelete: X.OLD\n" + completion_line;
    };
    auto not_found = [](const std::string& dir) {
        return "*ERROR: Cannot find directory '" + dir + "'\n";
    };
    // GONE.TXT cannot be patched, so every run that ends is incomplete.
    const std::vector<Scenario> scenarios = {
        {"no argument, from inside", before, archive, output(kTarget, at("GONE.TXT")), kIncomplete,
         after, {.directory = kTarget}},
        {"two arguments, from inside", before, archive,
         "*ERROR: Give one target directory only, not also 'X'\n", kFatal, before,
         {.arguments = "C:\\OTHER X", .directory = kTarget}},
        {"a relative argument", before, archive, output("T", "T\\GONE.TXT"), kIncomplete, after,
         {.arguments = "T"}},
        {"a trailing backslash", before, archive, output("C:\\T\\", "C:\\T\\GONE.TXT"),
         kIncomplete, after, {.arguments = "C:\\T\\"}},
        {"a missing directory", before, archive, not_found("C:\\NOPE"), kFatal, before,
         {.arguments = "C:\\NOPE"}},
        {"a stamp holding 65535", drive({{kStamp, stamp_of(0xFFFF)}}), archive,
         not_found(kTarget), kFatal, drive({{kStamp, stamp_of(0xFFFF)}})},
    };
    run_scenarios(scenarios);
}

// ---- a FAT file system -----------------------------------------------------------

// A host mount shows no attributes; on a FAT floppy the stamp is made
// hidden, the purge's search passes over hidden and system files, and the
// gate still reads the hidden stamp.
TEST(DosFloppy, StampIsHiddenAndThePurgeSparesHiddenAndSystemFiles)
{
    FloppyImage floppy;
    floppy.make_dir("T");
    const Bytes x = bytes_of("x");
    // Created in this order, so that the directory holds them so.
    floppy.put("T\\N.DAT", x);
    floppy.put("T\\H.DAT", x, "h");
    floppy.put("T\\S.DAT", x, "s");
    floppy.put("T\\Z.DAT", x);
    DosDrive d;
    const std::string target = "A:\\T";

    d.put_patch(ArchiveWriter(kNumber).purge("*.DAT").end().take());
    DosResult result = d.run({.arguments = target, .floppy = &floppy});
    EXPECT_EQ(result.output,
              dos_text(run_opening(target) + "Delete: N.DAT\nDelete: Z.DAT\n" + completion_line));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(floppy.tree(), (Tree{{"T/", {}},
                                   {"T/H.DAT", x},
                                   {"T/S.DAT", x},
                                   {"T/" + kStamp, stamp_of(kNumber)}}));
    EXPECT_EQ(floppy.attributes("T\\" + kStamp), "H");

    // The next patch finds the hidden stamp: no question, and the stamp is
    // made anew, hidden again.
    d.put_patch(ArchiveWriter(kNumber + 1).purge("*.*").end().take());
    result = d.run({.arguments = target, .floppy = &floppy});
    EXPECT_EQ(result.output, dos_text(run_opening(target) + completion_line));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(floppy.tree(), (Tree{{"T/", {}},
                                   {"T/H.DAT", x},
                                   {"T/S.DAT", x},
                                   {"T/" + kStamp, stamp_of(kNumber + 1)}}));
    EXPECT_EQ(floppy.attributes("T\\" + kStamp), "H");
}

TEST(DosFloppy, AnAddedOrPatchedFileIsOrdinaryWhateverTheOldOneWas)
{
    FloppyImage floppy;
    floppy.make_dir("T");
    floppy.put("T\\H.DAT", bytes_of("old hidden"), "h");
    floppy.put("T\\P.DAT", kOld10, "h");
    DosDrive d;
    d.put_patch(ArchiveWriter(kNumber)
                    .add("H.DAT", kTime, bytes_of("new"))
                    .patch("P.DAT", kTime, kOld10, Ops{PatchOp::copy(0, 4)})
                    .end()
                    .take());
    const std::string target = "A:\\T";
    const DosResult result = d.run({.arguments = target, .floppy = &floppy});
    EXPECT_EQ(result.output, dos_text(run_opening(target) + added("H.DAT") + "Patch : P.DAT\n" +
                                      one_chunk(0) + completion_line));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(floppy.tree(), (Tree{{"T/", {}},
                                   {"T/H.DAT", bytes_of("new")},
                                   {"T/P.DAT", bytes_of("abcd")},
                                   {"T/" + kStamp, stamp_of(kNumber)}}));
    EXPECT_EQ(floppy.attributes("T\\H.DAT"), "");
    EXPECT_EQ(floppy.attributes("T\\P.DAT"), "");
}

}  // namespace
}  // namespace vorn::test
