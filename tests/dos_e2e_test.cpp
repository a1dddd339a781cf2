// The DOS stub in an emulator: real patch executables (the 16-bit stub with
// an archive behind it) run by DOSBox on a host directory mounted as drive
// C:, and on a FAT floppy image for what only a FAT file system shows.  Each
// run is judged as the native end-to-end runs are: the exact bytes the
// patcher printed (with DOS's CR LF line ends), its ERRORLEVEL, and the tree
// it left.  DOSBox ignores file times and read-only attributes; the DOS
// backend's time conversion is tested natively in dos_pure_test.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dos_support.h"
#include "maker/archive_writer.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

constexpr std::uint16_t kNumber = 7;
constexpr std::int32_t kTime = 1700000000;
const std::string kStamp = "VORNPCH0.VER";
// The patcher names its temporary file in mixed case; DOS stores it upper
// case.
std::string dos_temp_name()
{
    std::string name = temp_file_name;
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}
const Bytes kOld10 = bytes_of("abcdefghij");

// The target directory every scenario patches unless it says otherwise.
const std::string kTarget = "C:\\T";
std::string at(const std::string& name) { return kTarget + "\\" + name; }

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

// Every chunk of an Add and the directories it makes are scenarios with the
// DOS tier (tests/scenarios/add_*).
TEST(DosAddFile, WritesOverAFileAndIntoADirectoryTheHostSpellsInLowerCase)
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
    run_scenarios({
        {"over a longer file", drive({{"NEW.DAT", sample(5000, 9)}}),
         add_then_after("NEW.DAT", bytes_of("short")), completed(added("NEW.DAT") + after_line), 0,
         stamped({{"NEW.DAT", bytes_of("short")}, {"AFTER.DAT", after_content}})},
        {"into a directory the host spells in lower case", drive({{"data/", {}}}),
         add_then_after("DATA\\NEW.DAT", bytes_of("new")),
         completed(added("DATA\\NEW.DAT") + after_line), 0,
         stamped({{"data/", {}}, {"data/NEW.DAT", bytes_of("new")}, {"AFTER.DAT", after_content}})},
    });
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
                             goes_on ? exit_incomplete : exit_fatal,
                             goes_on ? stamped(after_files) : drive(after_files),
                             {.arguments = kTarget, .keys = c.keys}});
    }
    run_scenarios(scenarios);
}

// ---- Patch -------------------------------------------------------------------

// Rebuilding from copies and inserts is a scenario with the DOS tier
// (tests/scenarios/patch_*).  The temporary file is made in the target
// directory, never beside the old file, and the rename moves the result
// there.
TEST(DosPatchFile, BuildsAFileOfASubdirectoryInTheTargetAndMovesItThere)
{
    const Ops ops = {PatchOp::insert(bytes_of(">>")), PatchOp::copy(0, 10)};
    run_scenarios({
        {"a file in a subdirectory", drive({{"SUB/F.DAT", kOld10}, {"SUB/" + dos_temp_name() + "/", {}}}),
         ArchiveWriter(kNumber).patch("SUB\\F.DAT", kTime, kOld10, ops).end().take(),
         completed("Patch : SUB\\F.DAT\n" + one_chunk(0) + one_chunk(2)), 0,
         stamped({{"SUB/", {}},
                  {"SUB/" + dos_temp_name() + "/", {}},
                  {"SUB/F.DAT", bytes_of(">>abcdefghij")}})},
    });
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
         exit_incomplete, stamped({{"G.DAT", new_g}, {"H.DAT", bytes_of("h")}})},
        {"an old file one byte longer", drive(with(others, {{"F.DAT", bytes_of("abcdefghijk")}})),
         archive(passed_over),
         completed("Patch : F.DAT\n*WARNING: Can't patch (size changed from 10 to 11)\n" + rest),
         exit_incomplete,
         stamped({{"F.DAT", bytes_of("abcdefghijk")}, {"G.DAT", new_g}, {"H.DAT", bytes_of("h")}})},
        // A failed patch keeps its old file, and every later patch is built
        // and checked but replaces nothing.
        {"a stored CRC with leading zero digits", drive(with(others, {{"F.DAT", kOld10}})),
         archive([](ArchiveWriter& w) {
             w.patch_insert(bytes_of("123456789")).patch_end(0x0000abcd);
         }),
         completed("Patch : F.DAT\n" + one_chunk(0) + "Crc Check Failed... patch unsuccessful\n" +
                   "Patched Crc 340bc6d9 !=     abcd\n" + rest_after_failure),
         exit_incomplete, stamped({{"F.DAT", kOld10}, {"G.DAT", old_g}, {"H.DAT", bytes_of("h")}})},
        {"a copy past the old file's end", drive(with(others, {{"F.DAT", kOld10}})),
         archive([](ArchiveWriter& w) {
             w.patch_copy(0, 4).patch_copy(8, 5).patch_insert(decoy(30)).patch_end(0);
         }),
         completed("Patch : F.DAT\n" + one_chunk(0) + progress(4) +
                   "!!! Error reading patch file\n" + rest_after_failure),
         exit_incomplete, stamped({{"F.DAT", kOld10}, {"G.DAT", old_g}, {"H.DAT", bytes_of("h")}})},
        {"a list cut short by the end of the archive", drive({{"F.DAT", kOld10}}),
         ArchiveWriter(kNumber)
             .code(2)
             .counted_name("F.DAT")
             .patch_header(kTime, 10)
             .patch_copy(0, 3)
             .take(),
         completed("Patch : F.DAT\n" + one_chunk(0) +
                   "!!! Patch list cut short by the end of the archive\n"),
         exit_incomplete, stamped({{"F.DAT", kOld10}})},
    };
    run_scenarios(scenarios);
}

// A code that is no sub-command of a list being applied is a scenario with
// the DOS tier (tests/scenarios/patch_stops_on_sub_command_code_*).
TEST(DosPatchFile, StopsOnACodeThatIsNoSubCommandWhilePassingOver)
{
    // Passing over a patch whose old file is missing, the patcher prints the
    // stop itself, with its fixed number.
    ArchiveWriter w(kNumber);
    w.code(2).counted_name("F.DAT").patch_header(kTime, 10);
    w.patch_insert(decoy(40)).code(22).patch_end(0);
    w.add("NEXT.DAT", kTime, bytes_of("next")).end();
    run_scenarios({{"code 22 while passing over", drive({}), w.take(),
                    opening() + "Patch : F.DAT\nCannot open '" + at("F.DAT") +
                        "' for patching\n*ERROR (194): Got illegal commands 16\n",
                    exit_fatal, drive({})}});
}

// ---- Purge ---------------------------------------------------------------------

// Delete, Touch and the other purges are scenarios with the DOS tier
// (tests/scenarios/delete_*, touch_*, purge_*).
TEST(DosPurgeFiles, SparesNamesOfSevenOrMoreCharactersEndingInVor)
{
    const Bytes x = bytes_of("x");
    run_scenarios({
        {"names of seven or more characters ending in .VOR are spared",
         drive({{"ABC.VOR", x}, {"ABCD.VOR", x}, {"AB.VOR", x}, {"A.VOR", x}}),
         ArchiveWriter(kNumber).purge("*.*").end().take(),
         completed("Delete: A.VOR\nDelete: AB.VOR\n"), 0,
         stamped({{"ABC.VOR", x}, {"ABCD.VOR", x}})},
    });
}

// ---- the gate ------------------------------------------------------------------

// What the stamp decides, and which key goes on, are scenarios with the DOS
// tier (tests/scenarios/gate_*).  Redirected input that has run out gives its
// last byte again on DOS: the y that answered the gate must not answer the
// next question too.
TEST(DosGate, TheOneYIsUsedUp)
{
    run_scenarios({
        {"the one y used up", drive({{kStamp, stamp_of(9)}, {"F.DAT/", {}}}),
         ArchiveWriter(12)
             .add("A.TXT", kTime, bytes_of("abc"))
             .add("F.DAT", kTime, bytes_of("f"))
             .end()
             .take(),
         question("Directory already patched, next patch will be xxxxx010\n") + opening() +
             added("A.TXT") + "Add   : F.DAT\n" +
             question("Cannot create file '" + at("F.DAT") + "'\n") + "\n",
         exit_fatal, drive({{kStamp, stamp_of(9)}, {"F.DAT/", {}}, {"A.TXT", bytes_of("abc")}}),
         {.arguments = kTarget, .keys = "y"}},
    });
}

// ---- the command loop ----------------------------------------------------------

// Illegal command codes, an archive ending inside Touch's time, the header
// alone and commands behind the end are scenarios with the DOS tier.
TEST(DosCommandLoop, StopsOnWhatIsNoCommandOfAPatchArchive)
{
    auto with_magic = [](const char (&magic)[5]) {
        const std::uint8_t bytes[4] = {std::uint8_t(magic[0]), std::uint8_t(magic[1]),
                                       std::uint8_t(magic[2]), std::uint8_t(magic[3])};
        return ArchiveWriter(1).magic(bytes).add("A.TXT", kTime, bytes_of("abc")).end().take();
    };
    // The program's own path, as DOS gives it from behind the environment.
    const std::string no_database = "*ERROR: File 'C:\\PATCH.EXE' NOT a VORN Database\n";
    const std::vector<Scenario> scenarios = {
        {"the stub alone", drive({}), {}, no_database, exit_fatal, drive({})},
        {"the magic's two words swapped", drive({}), with_magic("OV0R"), no_database, exit_fatal,
         drive({})},
        {"the magic in lower case", drive({}), with_magic("0rov"), no_database, exit_fatal, drive({})},
        {"a header one byte short", drive({}), ArchiveWriter(1).truncate(267).take(), no_database,
         exit_fatal, drive({})},
        {"started by a relative name without its extension", drive({}), with_magic("0rov"),
         no_database, exit_fatal, drive({}), {.arguments = kTarget, .program = "PATCH"}},
        {"a name of length 0", drive({}), ArchiveWriter(kNumber).code(1).u16(0).take(),
         opening() + "*ERROR: Bad name in patch archive (length 0)\n", exit_fatal, drive({})},
        {"an Add of 2 GiB", drive({}),
         ArchiveWriter(kNumber).code(0).counted_name("A.TXT").i32(kTime).u32(0x80000000u).take(),
         opening() + "*ERROR: Length or offset of 2 GiB or more in patch archive 'C:\\PATCH.EXE'\n",
         exit_fatal, drive({})},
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
                        exit_fatal, before};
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
         opening() + "*ERROR: Path of '" + long_name + "' is too long\n", exit_fatal, before},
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
        {"no argument, from inside", before, archive, output(kTarget, at("GONE.TXT")), exit_incomplete,
         after, {.directory = kTarget}},
        {"two arguments, from inside", before, archive,
         "*ERROR: Give one target directory only, not also 'X'\n", exit_fatal, before,
         {.arguments = "C:\\OTHER X", .directory = kTarget}},
        {"a relative argument", before, archive, output("T", "T\\GONE.TXT"), exit_incomplete, after,
         {.arguments = "T"}},
        {"a trailing backslash", before, archive, output("C:\\T\\", "C:\\T\\GONE.TXT"),
         exit_incomplete, after, {.arguments = "C:\\T\\"}},
        {"a missing directory", before, archive, not_found("C:\\NOPE"), exit_fatal, before,
         {.arguments = "C:\\NOPE"}},
        {"a stamp holding 65535", drive({{kStamp, stamp_of(0xFFFF)}}), archive,
         not_found(kTarget), exit_fatal, drive({{kStamp, stamp_of(0xFFFF)}})},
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
