// vorn make and the builder under it.  The builder's own logic (the order of
// the commands, the DOS name rules, purge patterns, the change set, the
// checks on names and sizes, the warnings) is driven in-process on real
// scratch trees; the command itself runs as a process, and its patch
// executables are run on copies of the old tree, which must come out equal
// to the new one in contents and modification times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "maker/archive_reader.h"
#include "maker/builder.h"
#include "maker/delta.h"
#include "support/support.h"

namespace vorn::test {
namespace {

using maker::Action;
using maker::BuildOptions;
using maker::Entry;

// The patcher writes this file into the directory it patches, so files() and times() drop it
// before two trees are compared. A test that cares about the stamp reads it directly.
const std::string kStampName = "VORNPCH0.VER";

// Taken from the constants header when the test program starts, so the slices below follow that
// header. Bytes before this offset in a patch executable are the stub and those from it on are the
// archive. Several tests also spell the length as 19004, in messages and sizes, and those literals
// have to change together with it.
const long kArchiveOffset = constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET");

// The left operand is taken by value and extended, so a chain such as slice + text + slice keeps
// appending to one temporary, and named operands stay unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes the half-open range [from, to). Nothing is checked, so from <= to <= b.size() is the
// caller's duty; slice(big, 0, 2000) holds bytes 0 to 1999 and joins slice(big, 2000, 4000)
// without overlap.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// One file of a fixture tree: where, what, and when (seconds and
// nanoseconds, so that times count in whole seconds, rounded down).
struct File {
    // Relative to the root of the tree, with '/' between levels; directories come into being only
    // through the files planted below them.
    std::string path;
    Bytes content;
    // The default is 2001-09-09T01:46:40Z, the time that the test of vorn list expects. Files
    // planted without a time therefore agree in both trees and cause no touch.
    std::int64_t seconds = 1000000000;
    long nanoseconds = 0;
};

// Lays the files out in the order given. A path listed twice would leave the later content and
// time.
void plant(const fs::path& root, const std::vector<File>& files)
{
    // Needed for an empty list: the root must exist as a directory even when the tree holds no
    // file, as in the cases whose old or new side is {}.
    fs::create_directories(root);
    for (const File& f : files) {
        write_file(root / f.path, f.content);
        // Set after the content is written, because writing sets the modification time to the
        // present.
        set_time(root / f.path, f.seconds, f.nanoseconds);
    }
}

// Every file below root with its content, directories as entries ending in
// '/'; the stamp at the top left out.
std::map<std::string, Bytes> files(const fs::path& root)
{
    std::map<std::string, Bytes> tree = snapshot(root);
    // Keys are paths relative to root, so this drops the stamp at the top and leaves a file of
    // that name in a subdirectory. Erasing an absent key does nothing, so trees without a stamp
    // pass through unchanged.
    tree.erase(kStampName);
    return tree;
}

// The modification time, in whole seconds, of every file below root.
std::map<std::string, std::int64_t> times(const fs::path& root)
{
    std::map<std::string, std::int64_t> result;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        // Directories are left out, since adding or deleting a file inside one changes its time.
        // The nanoseconds are left out too: a file planted at 1234567891 s and 999999999 ns counts
        // as 1234567891.
        if (entry.is_regular_file() && stat(entry.path().c_str(), &status) == 0)
            result[fs::relative(entry.path(), root).string()] = status.st_mtim.tv_sec;
    }
    result.erase(kStampName);
    return result;
}

// A copy of a tree as an installation of it would be: contents and times.
void copy_tree(const fs::path& from, const fs::path& to)
{
    // A recursive fs::copy brings over contents and makes the target directory, but gives the
    // copies fresh modification times, hence the second pass.
    fs::copy(from, to, fs::copy_options::recursive);
    // Runs once everything is copied: the entries include directories, whose times would change
    // again if files were still being created in them.
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        struct stat status {};
        stat(entry.path().c_str(), &status);
        set_time(to / fs::relative(entry.path(), from), status.st_mtim.tv_sec,
                 status.st_mtim.tv_nsec);
    }
}

// The commands as one line, e.g. "delete a.txt, add A.TXT".
std::string listing(const std::vector<Entry>& entries)
{
    // A map looked up with at(), so an action without a word here throws and fails the test
    // instead of printing as a blank.
    static const std::map<Action, std::string> words = {{Action::purge, "purge"},
                                                        {Action::remove, "delete"},
                                                        {Action::patch, "patch"},
                                                        {Action::add, "add"},
                                                        {Action::touch, "touch"}};
    std::string text;
    for (const Entry& e : entries)
        text += (text.empty() ? "" : ", ") + words.at(e.action) + " " + e.name;
    return text;
}

// A scratch directory holding an old and a new tree.
struct Trees {
    // Declared first because members are initialised in the order of declaration, and both roots
    // below are built from it.
    TempDir work;
    fs::path old_root = work / "old";
    fs::path new_root = work / "new";

    Trees(const std::vector<File>& old_files, const std::vector<File>& new_files)
    {
        plant(old_root, old_files);
        plant(new_root, new_files);
    }

    // Options are taken by value, so one set can be reused by a test for several builds. A
    // BuildError is let through here, which fails a test that expected the trees to be accepted.
    maker::BuiltPatch build(BuildOptions options = {}) const
    {
        return maker::build_patch(old_root, new_root, options);
    }

    // The problems the builder refuses the trees with, one per line.
    std::string problems(BuildOptions options = {}) const
    {
        // Only BuildError is turned into text; any other exception escapes and fails the test, so
        // it cannot pass for a refusal.
        try {
            build(options);
        } catch (const maker::BuildError& e) {
            std::string text;
            for (const std::string& p : e.problems())
                text += p + "\n";
            return text;
        }
        // Reached when the build succeeds, so an empty string means the trees were accepted.
        return "";
    }
};

// ---------------------------------------------------------------------------
// The order of the commands.

TEST(ArchiveOrder, DeletesThenShrinkingThenGrowingPatchesThenAddsThenTouches)
{
    // Sizes default to 0 because the expected order depends on them for patches only: A.TXT of
    // 1000 bytes still goes before B.TXT of 5.
    const auto entry = [](Action a, std::string name, std::uint64_t old_size = 0,
                          std::uint64_t new_size = 0) {
        return Entry{.action = a,
                     .name = std::move(name),
                     .old_size = old_size,
                     .new_size = new_size};
    };
    // Given in an order that no rank or tie-break leaves alone.
    std::vector<Entry> entries = {
        entry(Action::touch, "T2"),
        entry(Action::add, "B.TXT", 0, 5),
        entry(Action::patch, "GROW_SMALL", 100, 200),
        entry(Action::patch, "SHRINK_BIG", 900, 800),
        entry(Action::remove, "z.txt", 10),
        entry(Action::purge, "TEMP\\*.*"),
        entry(Action::patch, "SAME_SIZE", 50, 50),
        entry(Action::add, "A.TXT", 0, 1000),
        entry(Action::patch, "GROW_BIG", 700, 701),
        entry(Action::remove, "a.txt", 99),
        entry(Action::touch, "T1"),
        entry(Action::purge, "*.BAK"),
        entry(Action::patch, "SHRINK_TIE_B", 500, 400),
        entry(Action::patch, "SHRINK_TIE_A", 600, 400),
    };
    // The sort has to be stable, since archive_order treats two purges as equal and they must keep
    // the order they were given in. TEMP\*.* stays ahead of *.BAK although '*' sorts before 'T'.
    std::stable_sort(entries.begin(), entries.end(), maker::archive_order);
    // Patches that do not grow go by new size, smallest first: 50, 400, 400, 800, the tie at 400
    // settled by name although the old sizes are 600 and 500. Growing ones follow by old size, 700
    // before 100. A patch that keeps its size counts with the shrinking ones.
    EXPECT_EQ(listing(entries),
              "purge TEMP\\*.*, purge *.BAK, "  // as given
              "delete a.txt, delete z.txt, "    // by name
              "patch SAME_SIZE, patch SHRINK_TIE_A, patch SHRINK_TIE_B, patch SHRINK_BIG, "
              "patch GROW_BIG, patch GROW_SMALL, "  // the largest old file first
              "add A.TXT, add B.TXT, "
              "touch T1, touch T2");
}

// ---------------------------------------------------------------------------
// Names.

TEST(DosNames, EightThreeRules)
{
    // Each pair is a name and the problem expected, with "" for a name DOS can hold. Device names
    // are found in any letter case and with an extension, and the message gives them in upper
    // case. Where several bytes are wrong the first is reported: CAF\xC3\xA9.TXT is refused for
    // 0xC3, not 0xA9.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"README.TXT", ""},
        {"readme.txt", ""},
        {"A", ""},
        {"12345678.123", ""},
        {"!#$%&'()", ""},
        {"-@^_`{}~.X", ""},
        {"CLOCK$.X", "the name of the DOS device CLOCK$"},
        {"con.txt", "the name of the DOS device CON"},
        {"LPT1", "the name of the DOS device LPT1"},
        {"COM10", ""},  // no device
        {"123456789.TXT", "a base of 9 characters; DOS allows 8"},
        {"A.TEXT", "an extension of 4 characters; DOS allows 3"},
        {"A.B.C", "more than one dot"},
        {".PROFILE", "nothing before its dot"},
        {"A.", "it ends in a dot"},
        {"MY FILE", "the character ' ', which DOS names cannot hold"},
        {"A+B", "the character '+', which DOS names cannot hold"},
        {"A[1]", "the character '[', which DOS names cannot hold"},
        {"TAB\t", "the byte 0x09, which DOS names cannot hold"},
        {"\xC4.\x81", "the byte 0xC4, outside printable ASCII: DOS would show it in its own "
                      "code page, not as this system does"},
        {"CAF\xC3\xA9.TXT", "the byte 0xC3, outside printable ASCII: DOS would show it in its "
                            "own code page, not as this system does"},
    };
    for (const auto& [name, problem] : cases)
        EXPECT_EQ(maker::dos_name_problem(name), problem) << name;
}

// Covers both outcomes of purge_pattern: the stored form of a pattern it accepts, and
// std::invalid_argument for one it refuses.
TEST(PurgePatterns, AreStoredWithBackslashesAndRefusedOutsideTheTree)
{
    // The fields are the pattern given, whether names are for DOS, and the form stored. A '/'
    // becomes '\' either way, while letters change to upper case only for DOS.
    const std::vector<std::tuple<std::string, bool, std::string>> accepted = {
        {"*.BAK", false, "*.BAK"},
        {"temp/*.bak", false, "temp\\*.bak"},
        {"temp/*.bak", true, "TEMP\\*.BAK"},
        {"A\\B\\?X*.*", false, "A\\B\\?X*.*"},
    };
    for (const auto& [given, dos, stored] : accepted)
        EXPECT_EQ(maker::purge_pattern(given, dos), stored) << given;
    // A refused pattern is empty, starts at a root, names a drive, climbs with '..', lacks a file
    // part, has an empty level, or has a wildcard in a directory level. The 128 letters are one
    // more than the 127 bytes a name may have, and LONGDIRNAME fails only under the DOS rules,
    // with a base of 11 characters.
    const std::vector<std::pair<std::string, bool>> refused = {
        {"", false},
        {"\\*.*", false},
        {"/tmp/*", false},
        {"C:*.*", false},
        {"..\\*.*", false},
        {"A\\..\\*.*", false},
        {"TEMP\\", false},
        {"A\\\\*.*", false},
        {"T*\\*.BAK", false},
        {std::string(128, 'A'), false},
        {"LONGDIRNAME\\*.*", true},
    };
    // The test checks the type of the exception but not its text; the message as a user sees it is
    // checked with the usage errors of the command.
    for (const auto& [given, dos] : refused)
        EXPECT_THROW(maker::purge_pattern(given, dos), std::invalid_argument) << given;
}

// ---------------------------------------------------------------------------
// The change set.

struct ChangeCase {
    // Printed when the case fails, since all cases share one assertion.
    std::string what;
    std::vector<File> old_files;
    std::vector<File> new_files;
    bool dos;
    // In the form listing() gives, in archive order; "" means that the pair of trees needs no
    // command at all.
    std::string expected;
};

// Each case builds a pair of real trees and compares the whole list of commands, so a superfluous
// command fails it as surely as a missing one.
TEST(ChangeSet, ClassifiesEveryPairAndOrdersTheCommands)
{
    // One shared content for the files meant to match. At 4000 bytes it is large enough for a
    // patch of a small edit to beat sending the whole file.
    const Bytes big = sample(4000, 1);
    // Four bytes are replaced by four others, so the length stays 4000 and everything on either
    // side can be copied from the old file.
    const Bytes edited = slice(big, 0, 2000) + bytes_of("EDIT") + slice(big, 2004, 4000);
    // Two pairs show how time is judged. 1000 s + 100 ns against 1000 s + 999999999 ns is the same
    // second and gives nothing, while 1000 s + 999999999 ns against 1001 s + 0 ns is one
    // nanosecond apart and gives a touch, because whole seconds are compared.
    const std::vector<ChangeCase> cases = {
        {"only in new, only in old",
         {{"GONE.TXT", bytes_of("x")}},
         {{"NEW.TXT", bytes_of("y")}},
         false,
         "delete GONE.TXT, add NEW.TXT"},
        {"same content, same second (other nanoseconds): nothing",
         {{"A", big, 1000, 100}},
         {{"A", big, 1000, 999999999}},
         false,
         ""},
        {"same content, other second: touch",
         {{"A", big, 1000, 999999999}},
         {{"A", big, 1001, 0}},
         false,
         "touch A"},
        {"a small change in a big file: patch", {{"A", big}}, {{"A", edited}}, false, "patch A"},
        {"other content throughout: the add is smaller",
         {{"A", sample(4000, 2)}},
         {{"A", sample(4000, 3)}},
         false,
         "add A"},
        {"renamed only in letter case: deleted before it is added",
         {{"readme.txt", big}},
         {{"README.TXT", big}},
         false,
         "delete readme.txt, add README.TXT"},
        {"renamed only in letter case, for DOS: the same name",
         {{"readme.txt", big}},
         {{"README.TXT", big}},
         true,
         ""},
        {"a directory respelt: the files stay where they are",
         {{"sub/a", big}, {"sub/b", big}},
         {{"SUB/a", big}, {"SUB/b", edited}},
         false,
         "patch SUB\\b"},
        {"a file becomes a directory: deleted before the add makes it",
         {{"data", bytes_of("file")}},
         {{"data/x", bytes_of("now a directory")}},
         false,
         "delete data, add data\\x"},
        {"with --dos every name is stored in upper case",
         {{"old/gone.txt", bytes_of("x")}, {"a.txt", big}},
         {{"new/came.txt", bytes_of("y")}, {"a.txt", big, 1000000001}},
         true,
         "delete OLD\\GONE.TXT, add NEW\\CAME.TXT, touch A.TXT"},
        {"empty files",
         {{"E1", {}}, {"E2", {}}, {"E3", bytes_of("was full")}},
         {{"E1", {}}, {"E2", bytes_of("now full")}, {"E3", {}}, {"E4", {}}},
         false,
         "add E2, add E3, add E4"},
    };
    for (const ChangeCase& c : cases) {
        // Fresh directories for each case, so no file of one case can be taken for part of the
        // next.
        const Trees trees(c.old_files, c.new_files);
        BuildOptions options;
        options.dos = c.dos;
        // Makes an add carry its content itself, which puts the whole content of a file on the
        // scale when add and patch are compared.
        options.plain_adds = true;
        EXPECT_EQ(listing(trees.build(options).entries), c.expected) << c.what;
    }
}

// An add costs 8 bytes besides its content; the best patch of a file that
// grows by one byte at its end is a copy and a one-byte insert, 35 bytes in
// all.  The add wins up to a 27-byte new file, a tie included.
TEST(ChangeSet, ChoosesTheSmallerOfAddAndPatchByExactBytes)
{
    // The sizes straddle the turning point. With 25 and 26 old bytes the add costs 34 and 35
    // against 35 for the patch and is chosen; with 27 and 28 it would cost 36 and 37, so the patch
    // is.
    for (const std::size_t old_size : {25u, 26u, 27u, 28u}) {
        const Bytes old_content = sample(old_size, 7);
        // The new file repeats the old one and adds a single byte, so the cheapest patch has the
        // same size for all four lengths.
        const Trees trees({{"F", old_content}}, {{"F", old_content + bytes_of("!")}});
        const maker::BuiltPatch patch = trees.build({.plain_adds = true});
        ASSERT_EQ(patch.entries.size(), 1u);
        // What is left after the fixed parts is the one entry, which lets the size be checked to
        // the byte.
        const std::uint64_t entry_bytes = patch.archive.size() - 268 - 2;  // header, end
        // The new file has old_size + 1 bytes and an add costs 8 more. <= rather than < gives the
        // tie at old_size 26 to the add.
        if (old_size + 1 + 8 <= 35) {
            EXPECT_EQ(patch.entries[0].action, Action::add) << old_size;
            // At the tie, old_size 26, this is 6 + 8 + 27 = 41 bytes, the same as the 6 + 35 of
            // the patch below.
            EXPECT_EQ(entry_bytes, 2 + 2 + 2 + 8 + old_size + 1) << old_size;
        } else {
            EXPECT_EQ(patch.entries[0].action, Action::patch) << old_size;
            EXPECT_EQ(entry_bytes, 2 + 2 + 2 + 35u) << old_size;
        }
    }
}

// Each file of the trees falls into a different class, so a file counted under the wrong heading
// changes two of the counters.
TEST(ChangeSet, SummaryCountsWhatTheArchiveDoes)
{
    // Shared by all five old files, so what separates them is their names, times and the cut to
    // 3000 bytes.
    const Bytes big = sample(4000, 1);
    const Trees trees({{"KEEP", big}, {"EDIT", big}, {"TIME", big}, {"GONE", big}, {"case", big}},
                      {{"KEEP", big},
                       {"EDIT", slice(big, 0, 3000)},
                       {"TIME", big, 2000000000},
                       {"CASE", big},
                       {"NEW", bytes_of("12345")}});
    BuildOptions options;
    options.purge_patterns = {"*.BAK"};
    const maker::BuiltPatch patch = trees.build(options);
    const maker::Summary& s = patch.summary;
    // Names within a class go in byte order, in which upper case comes first: GONE is deleted
    // before case.
    EXPECT_EQ(listing(patch.entries),
              "purge *.BAK, delete GONE, delete case, patch EDIT, add CASE, add NEW, touch TIME");
    // CASE and NEW. The respelt file counts once as an add here and once as a deletion below, not
    // as unchanged.
    EXPECT_EQ(s.added, 2u);
    EXPECT_EQ(s.patched, 1u);
    // GONE and case.
    EXPECT_EQ(s.deleted, 2u);
    EXPECT_EQ(s.touched, 1u);
    EXPECT_EQ(s.purges, 1u);
    // KEEP alone: the file with a new time is counted as touched and not here as well.
    EXPECT_EQ(s.unchanged, 1u);
    EXPECT_EQ(s.bounded, 0u);
    EXPECT_EQ(s.archive_bytes, patch.archive.size());
    // The size of the whole new tree, unchanged files included: KEEP, TIME and CASE with 4000
    // bytes each, EDIT with 3000 and NEW with 5 make 15005.
    EXPECT_EQ(s.new_bytes, 4u * 4000 - 1000 + 5);
}

// ---------------------------------------------------------------------------
// What the archive cannot hold.

struct ProblemCase {
    std::string what;
    std::vector<File> old_files;
    std::vector<File> new_files;
    bool dos;
    std::vector<std::string> purges;
    // One message per element without its line end, in the order the builder reports them; the
    // test replaces the marks and adds the newlines.
    std::vector<std::string> expected;  // <old> and <new> stand for the roots of the trees
};

// The complete text is compared, so a case also proves that no further problem is reported. The
// SUB/VTmpFl69.pch and K.BAK files are there for this: they resemble the refused ones and must
// stay unmentioned.
TEST(Problems, EachNamesItsFileAndNothingIsBuilt)
{
    // 123 + 4 characters. With "x" in front it has 128 bytes, one too many, and with the directory
    // "d" and its separator 129.
    const std::string long_name = std::string(123, 'n') + ".txt";  // 127 bytes: fits
    // Details the table pins down: a bad directory is told once, not for each file in it; the
    // temporary file's name is refused at the top in any letter case but allowed in SUB; purge
    // patterns match regardless of case, and '?' takes one character, so TEMP\?.VOR hits X.VOR and
    // misses SAVE1.VOR. The time 2147483648 is one second past the largest signed 32-bit value.
    const std::vector<ProblemCase> cases = {
        {"two new names that differ only in case",
         {},
         {{"a.txt", bytes_of("1")}, {"A.TXT", bytes_of("2")}},
         false,
         {},
         {"<new>/A.TXT and <new>/a.txt differ only in letter case; a DOS directory holds only one "
          "of them"}},
        {"two directories that differ only in case",
         {},
         {{"Sub/x", bytes_of("1")}, {"SUB/y", bytes_of("2")}},
         false,
         {},
         {"<new>/SUB and <new>/Sub differ only in letter case; a DOS directory holds only one of "
          "them"}},
        {"a case clash in the old tree too",
         {{"x", {}}, {"X", {}}},
         {},
         false,
         {},
         {"<old>/X and <old>/x differ only in letter case; a DOS directory holds only one of "
          "them"}},
        {"a 128-byte name",
         {},
         {{"d/" + long_name, {}}},
         false,
         {},
         {"<new>/d/" + long_name + ": its name in the archive, 'd\\" + long_name +
          "', is 129 bytes; at most 127 fit"}},
        {"a 128-byte name to delete",
         {{"x" + long_name, {}}},
         {},
         false,
         {},
         {"<old>/x" + long_name + ": its name in the archive, 'x" + long_name +
          "', is 128 bytes; at most 127 fit"}},
        {"a backslash in a name",
         {},
         {{"a\\b", {}}},
         false,
         {},
         {"<new>/a\\b: its name holds a '\\', which the patcher takes for the separator between "
          "directory levels"}},
        {"a name that reads as a drive",
         {},
         {{"c:x", {}}},
         false,
         {},
         {"<new>/c:x: the patcher would read its name, 'c:x', as a path outside the directory it "
          "patches"}},
        {"the patcher's temporary file",
         {},
         {{"vtmpfl69.PCH", {}}, {"SUB/VTmpFl69.pch", {}}},
         false,
         {},
         {"<new>/vtmpfl69.PCH: the patcher rebuilds every patched file under this name, so a "
          "patched directory cannot keep it"}},
        {"a file where the old tree has a directory",
         {{"data/x", {}}},
         {{"DATA", bytes_of("file")}},
         false,
         {},
         {"<new>/DATA: a file where <old>/data is a directory, which the patcher cannot remove"}},
        {"a purge that would remove a new file",
         {},
         {{"TEMP/KEEP.BAK", {}}, {"TEMP/SAVE1.VOR", {}}, {"TEMP/X.VOR", {}}, {"K.BAK", {}}},
         false,
         {"temp/*.bak", "TEMP\\?.VOR"},
         {"<new>/TEMP/KEEP.BAK: matches --purge 'temp\\*.bak', which would remove it from the "
          "patched directory",
          "<new>/TEMP/X.VOR: matches --purge 'TEMP\\?.VOR', which would remove it from the patched "
          "directory"}},
        {"names DOS cannot hold",
         {{"OLDLONGNAME.TXT", {}}},
         {{"Long Directory/A.TXT", {}},
          {"Long Directory/B.TXT", {}},
          {"readme.text", {}},
          {"ok/aux.c", {}}},
         true,
         {},
         {"<new>/Long Directory: no DOS directory name: a base of 14 characters; DOS allows 8",
          "<new>/ok/aux.c: no DOS file name: the name of the DOS device AUX",
          "<new>/readme.text: no DOS file name: an extension of 4 characters; DOS allows 3",
          "<old>/OLDLONGNAME.TXT: no DOS file name: a base of 11 characters; DOS allows 8"}},
        {"a modification time past 2038",
         {},
         {{"LATE", {}, 2147483648}},
         false,
         {},
         {"<new>/LATE: its modification time is outside the archive's 32-bit seconds since 1970 "
          "(1901 to 2038)"}},
    };
    // The loop copies each case into options of its own, so no purge pattern or DOS setting
    // carries over.
    for (const ProblemCase& c : cases) {
        const Trees trees(c.old_files, c.new_files);
        BuildOptions options;
        options.dos = c.dos;
        options.purge_patterns = c.purges;
        options.jobs = 4;  // the directories are read at once, the problems told in order
        // Built up here because the roots are scratch directories whose paths are known only once
        // the trees exist.
        std::string expected;
        // The line is copied, not referenced, because the marks are replaced in place and the
        // table is const.
        for (std::string line : c.expected) {
            for (const auto& [mark, root] : {std::pair{"<old>", trees.old_root.string()},
                                             std::pair{"<new>", trees.new_root.string()}})
                for (auto at = line.find(mark); at != std::string::npos; at = line.find(mark))
                    line.replace(at, std::strlen(mark), root);
            expected += line + "\n";
        }
        // Both sides end each message with a newline, so the number and order of the messages are
        // compared along with their text.
        EXPECT_EQ(trees.problems(options), expected) << c.what;
    }
    // A 127-byte name, a temporary-file name below the top, spared and
    // unmatched names: none of them a problem.
    const Trees fine({}, {{"d/" + long_name.substr(2), {}},
                          {"SUB/VTmpFl69.pch", {}},
                          {"TEMP/SAVE1.VOR", {}},
                          {"TEMP/KEEP.TXT", {}}});
    BuildOptions options;
    // TEMP/SAVE1.VOR matches the second pattern and still is no problem, which is the spared name;
    // TEMP/KEEP.TXT matches neither.
    options.purge_patterns = {"TEMP\\*.BAK", "TEMP\\*.VOR"};
    EXPECT_EQ(fine.problems(options), "");
}

// The limit is tested from both sides: this file of 2^31 bytes is refused, and the first memory
// test below packs one of 2^31 - 1.
TEST(Problems, AFileOfTwoGibibytesIsRefused)
{
    const Trees trees({}, {{"SMALL", {}}});
    const fs::path huge = trees.new_root / "HUGE.DAT";
    // Created empty first, because resize_file changes a file that exists and does not make one.
    write_file(huge, Bytes{});
    std::error_code ec;
    // The error goes into ec instead of being thrown, so a file system that cannot hold such a
    // file leads to a skipped test and not a failed one. The shift is done in std::uintmax_t
    // because 1 << 31 does not fit a 32-bit int.
    fs::resize_file(huge, std::uintmax_t{1} << 31, ec);  // sparse where the file system allows
    if (ec)
        GTEST_SKIP() << "no sparse file of 2^31 bytes here: " << ec.message();
    // The size is enough for the refusal; the file is new and no old content is involved.
    EXPECT_EQ(trees.problems(), huge.string() +
                                    ": 2147483648 bytes; the archive holds files of less than "
                                    "2^31 bytes\n");
}

// ---------------------------------------------------------------------------
// What the archive passes over.

TEST(Warnings, OneForEachEntryTheArchiveCannotHoldOrChange)
{
    const Bytes content = bytes_of("content");
    // The stamp planted in the new tree holds 5 while the patch number below is 4, so the warning
    // shows which of the two it speaks of. Docs and docs differ only in case, and GONE has no
    // counterpart in the new tree.
    Trees trees({{"Docs/A.TXT", content}, {"GONE/SUB/B.TXT", content}, {"KEEP.TXT", content}},
                {{"docs/A.TXT", content}, {"KEEP.TXT", content}, {kStampName, {0x05, 0x00}}});
    // plant() makes regular files only, so the directory, the links and the FIFO are added by
    // hand.
    fs::create_directory(trees.new_root / "EMPTY");
    fs::create_symlink("KEEP.TXT", trees.new_root / "LINK");
    // A pipe that no process writes to: opening it for reading would block, so a builder that read
    // it would hang here.
    ASSERT_EQ(mkfifo((trees.new_root / "FIFO").c_str(), 0600), 0);
    // The target does not exist, so the link has to be reported for what it is and not followed.
    fs::create_symlink("/nowhere", trees.old_root / "DANGLING");
    std::vector<std::string> warnings;
    BuildOptions options;
    // Differs from the 5 in the planted stamp on purpose; the warning must name this number.
    options.patch_number = 4;
    // The lambda holds a reference to warnings, which is declared before the build and outlives
    // it.
    options.warn = [&](const std::string& w) { warnings.push_back(w); };

    const maker::BuiltPatch patch = trees.build(options);

    const std::string o = trees.old_root.string();
    const std::string n = trees.new_root.string();
    // First what each tree cannot pass on, old tree then new, names in byte order; then what shows
    // only when the two are compared: the directory spelt differently, the one that is gone, and
    // the stamp. GONE gets one warning although GONE/SUB vanishes from the new tree as well.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            o + "/DANGLING: a symbolic link; passed over (the archive holds "
                                "regular files only)",
                            n + "/EMPTY: an empty directory; passed over (the archive holds "
                                "files only)",
                            n + "/FIFO: a FIFO; passed over (the archive holds regular files "
                                "only)",
                            n + "/LINK: a symbolic link; passed over (the archive holds regular "
                                "files only)",
                            n + "/docs: spelt 'Docs' in " + o +
                                "; the patcher renames no directory, so that spelling stays",
                            o + "/GONE: not in " + n +
                                "; the patcher removes no directory, so it stays, emptied of "
                                "the files it had",
                            n + "/" + kStampName +
                                ": left out; the patched directory gets the patcher's own "
                                "stamp, holding release 4",
                        }));
    // The warned-of entries add no command, and docs/A.TXT counts as unchanged despite the other
    // spelling of its directory.
    EXPECT_EQ(listing(patch.entries), "delete GONE\\SUB\\B.TXT");
}

// The directories are read on several threads at once; what they hold is
// told in the order of a walk, one directory after another, names in byte
// order, whatever the number of threads and whichever read ends first.
TEST(Warnings, AndProblemsComeInTheWalksOrderOnAnyNumberOfThreads)
{
    // Forty directories, D10 to D49, give several threads something to do at once. Starting at 10
    // keeps every number at two digits, so byte order and counting order agree; D9 would sort
    // after D10.
    std::vector<File> old_files;
    for (int d = 0; d < 40; d++)
        for (int f = 0; f < 3; f++)
            old_files.push_back({"D" + std::to_string(10 + d) + "/F" + std::to_string(f), {}});
    // The new tree shares no directory with the old one, so all that is expected below comes from
    // reading the old tree.
    Trees trees(old_files, {{"KEEP", {}}});
    std::vector<std::string> expected_warnings;
    std::string expected_problems;
    // Adds the oddities and writes down what is expected of them in the same pass, so the expected
    // order is that of the directories by construction. D10 (d = 0) gets all three kinds, which
    // tests their order within one directory.
    for (int d = 0; d < 40; d++) {
        const fs::path dir = trees.old_root / ("D" + std::to_string(10 + d));
        // The empty directory E is noted before the link L because a walk in byte order meets it
        // first.
        if (d % 4 == 0) {
            fs::create_directory(dir / "E");
            expected_warnings.push_back((dir / "E").string() +
                                        ": an empty directory; passed over (the archive holds "
                                        "files only)");
        }
        if (d % 3 == 0) {
            fs::create_symlink("F0", dir / "L");
            expected_warnings.push_back((dir / "L").string() +
                                        ": a symbolic link; passed over (the archive holds "
                                        "regular files only)");
        }
        if (d % 5 == 0) {
            // f1 beside the planted F1 is a clash in letter case. It makes the build fail, so the
            // run tests the order of problems and of warnings together.
            write_file(dir / "f1", Bytes{});
            expected_problems += (dir / "F1").string() + " and " + (dir / "f1").string() +
                                 " differ only in letter case; a DOS directory holds only one "
                                 "of them\n";
        }
    }
    // One thread gives the plain walk and eight give reads that overlap; both must match the same
    // expectations.
    for (const unsigned jobs : {1u, 8u}) {
        SCOPED_TRACE(jobs);
        std::vector<std::string> warnings;
        BuildOptions options;
        options.jobs = jobs;
        options.warn = [&](const std::string& w) { warnings.push_back(w); };
        // The builder refuses these trees, yet the warnings must have been delivered before it
        // does. They hold nothing about D10 to D49 being absent from the new tree.
        EXPECT_EQ(trees.problems(options), expected_problems);
        EXPECT_EQ(warnings, expected_warnings);
    }
}

// A file read for its delta must still have the size its tree was read
// with: one that grew or shrank in between is named, and nothing is built.
// (Small files are read whole, larger ones mapped.)
TEST(Problems, AFileThatChangesAfterItsTreeWasReadIsRefused)
{
    // Three MiB, cut down for the other files, so FIRST stays larger than the 2 MiB of the largest
    // LATER.
    const Bytes large = sample(3 << 20, 6);
    // size is what LATER has when the trees are read, becomes what it has when its content is
    // needed.
    struct SizeChange {
        const char* what;
        std::size_t size;
        std::size_t becomes;
    };
    // Growing and shrinking by a single byte is enough to be noticed. The third case is there for
    // the other way of reading, used for larger files.
    for (const SizeChange& c : {SizeChange{"a small file that grows", 1000, 1001},
                                SizeChange{"a small file that shrinks", 1000, 999},
                                SizeChange{"a large file that grows", 2 << 20, (2 << 20) + 1}}) {
        SCOPED_TRACE(c.what);
        const Bytes content = slice(large, 0, c.size);
        // The largest pair is worked on first: once it is done, the other
        // changes under the builder's feet.
        const Trees trees({{"FIRST", large}, {"LATER", content}},
                          {{"FIRST", slice(large, 1, large.size())}, {"LATER", content}});
        BuildOptions options;
        // Local to each case, so the change is made anew every time.
        bool changed = false;
        // The progress callback serves as the moment to interfere: it runs inside the build, after
        // the trees have been read. std::exchange returns the former value, so LATER is rewritten
        // at the first call and left alone at later ones.
        options.progress = [&](const maker::Progress&) {
            if (!std::exchange(changed, true))
                write_file(trees.new_root / "LATER", slice(large, 0, c.becomes));
        };
        // Only the changed file is named; FIRST, already worked on, is not mentioned.
        EXPECT_EQ(trees.problems(options), (trees.new_root / "LATER").string() +
                                               ": changed while vorn was reading its tree\n");
    }
}

// ---------------------------------------------------------------------------
// vorn make as a process.

struct VornRun {
    // Stays -1 unless a run fills it in, so a default value does not look like success.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs vorn with args in cwd; standard error is kept apart from standard
// output (and is no terminal, so there is no progress bar).
VornRun vorn(const std::vector<std::string>& args, const fs::path& cwd)
{
    // Lives until the function returns, long enough for the captured text to be read back.
    const TempDir errors;
    const fs::path err = errors / "stderr";
    // A small shell script redirects standard error. "sh" becomes $0 and the error file $1; after
    // shift, "$@" is vorn with its arguments, passed as separate words so that blanks, backslashes
    // and wildcards in them survive. exec puts vorn in the place of the shell, so the status is
    // its own.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh", err.string(), VORN_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run_program(argv, cwd);
    // Read after the process has ended, when everything it wrote is in the file.
    const Bytes e = read_file(err);
    return {r.status, r.output, std::string(e.begin(), e.end())};
}

// A release of a small program: every kind of command, subdirectories,
// empty files, odd seconds and nanoseconds, a file renamed in letter case,
// and the stamp the run leaves.
struct Release {
    // Must stay ahead of the two roots, which are built from it.
    TempDir work;
    fs::path old_root = work / "old";
    fs::path new_root = work / "new";

    Release()
    {
        // 50000 bytes. The new version swaps 100 of them in the middle and adds 500 at the end,
        // which makes it the one patch that grows.
        const Bytes game = sample(50000, 1);
        const Bytes shrink = sample(10000, 4);
        // 150 + 26 = 176 bytes, the size that the memory test passes to exact_delta_memory.
        const Bytes readme = bytes_of(std::string(150, '=') + "\nRelease 1 of the program\n");
        Bytes readme2 = readme;
        // Index 176 - 17 = 159 is the digit: 150 '=' signs, a newline and the eight characters of
        // "Release " come before it. The text becomes "Release 2" at the same length.
        readme2[readme2.size() - 17] = '2';
        // The same bytes go into both trees with times one second apart, which gives the release
        // its touch.
        const Bytes level1 = sample(3000, 2);
        // LEVEL2.DAT has no successor and notes.txt returns as NOTES.TXT, so the release has two
        // deletions.
        plant(old_root, {{"GAME.EXE", game},
                         {"README.TXT", readme},
                         {"DATA/LEVEL1.DAT", level1, 1000000000, 500},
                         {"DATA/LEVEL2.DAT", sample(2000, 3)},
                         {"notes.txt", bytes_of("notes\n")},
                         {"SAME.TXT", bytes_of("same\n"), 1000000007, 1},
                         {"SHRINK.BIN", shrink},
                         {"EMPTY.DAT", {}}});
        // SAME.TXT differs in nanoseconds only and EMPTY.DAT not at all, so two files are
        // unchanged. The sizes add up to 50500 + 176 + 3000 + 5000 + 5 + 6 + 5 + 6010 = 64702
        // bytes without the stamp. The stamp holds 2, the number make() passes, and draws no
        // warning.
        plant(new_root,
              {{"GAME.EXE",
                slice(game, 0, 25000) + sample(100, 9) + slice(game, 25100, 50000) +
                    sample(500, 10),
                1234567891, 999999999},
               {"README.TXT", readme2, 1234567893},
               {"DATA/LEVEL1.DAT", level1, 1000000001, 3},
               {"DATA/LEVEL3.DAT", sample(5000, 5), 1234567895},
               {"NEWS/NEWS.TXT", bytes_of("news\n"), 1234567897},
               {"NOTES.TXT", bytes_of("notes\n"), 1234567899},
               {"SAME.TXT", bytes_of("same\n"), 1000000007, 900000000},
               {"SHRINK.BIN", slice(shrink, 0, 6000) + bytes_of("0123456789"), 1234567901},
               {"EMPTY.DAT", {}},
               {"NEW.EMP", {}, 1234567903},
               {kStampName, {0x02, 0x00}}});
    }

    // Runs vorn make on the two trees with release number 2. The extra options go last and the
    // output lands beside the trees, not inside them, where vorn would refuse it.
    VornRun make(std::vector<std::string> extra, const std::string& out = "PATCH.EXE") const
    {
        std::vector<std::string> args = {"make", old_root.string(),     new_root.string(),
                                         "-o",   (work / out).string(), "--number",
                                         "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return vorn(args, work.path());
    }
};

// The commands a patch run printed, one per line, without their progress.
std::vector<std::string> command_lines(const std::string& output)
{
    std::vector<std::string> lines;
    // The labels are padded to six characters, which is why the blanks inside the alternatives
    // matter. [^\n]* ends each match at its line, and text that matches no label is skipped.
    const std::regex command("(Add   |Patch |Delete|Touch ): [^\n]*");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), command);
         it != std::sregex_iterator(); ++it)
        lines.push_back(it->str());
    return lines;
}

// The round trip: make the patch, run it on a copy of the old tree, and compare that copy with the
// new tree.
TEST(MakeCommand, ItsPatchBringsACopyOfTheOldTreeToTheNewOne)
{
    const Release release;
    const VornRun made = release.make({});
    ASSERT_EQ(made.status, 0) << made.err;
    // A clean release leaves standard error empty, so an unexpected warning shows up here.
    EXPECT_EQ(made.err, "");
    // The path is put into the pattern with a backslash before each special character, so the dot
    // of PATCH.EXE matches a dot and nothing else. Sizes and seconds vary and are matched by
    // shape; the counts and the 64702 bytes are fixed by the fixture.
    EXPECT_TRUE(std::regex_match(
        made.out, std::regex(std::regex_replace((release.work / "PATCH.EXE").string(),
                                                std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                             ": 4 added, 3 patched, 2 deleted, 1 touched; archive [0-9]+ bytes, "
                             "[0-9]+\\.[0-9]{2}% of the new tree's 64702 bytes; [0-9]+\\.[0-9]{2} "
                             "s\n")))
        << made.out;

    const fs::path target = release.work / "T";
    // The patch runs on a copy with the old times, so files it does not touch must keep them to
    // pass the comparison of times.
    copy_tree(release.old_root, target);
    const RunResult run =
        run_program({(release.work / "PATCH.EXE").string(), target.string()}, release.work.path());
    EXPECT_EQ(run.status, 0) << run.output;
    // The patches show the sorting at work: README.TXT stays at 176 bytes, SHRINK.BIN shrinks to
    // 6010, and GAME.EXE, which grows, comes last of the three.
    EXPECT_EQ(command_lines(run.output),
              (std::vector<std::string>{"Delete: DATA\\LEVEL2.DAT", "Delete: notes.txt",
                                        "Patch : README.TXT", "Patch : SHRINK.BIN",
                                        "Patch : GAME.EXE",
                                        // Each new file with content comes as an empty add and
                                        // a patch of it; an empty one has nothing to check.
                                        "Add   : DATA\\LEVEL3.DAT", "Patch : DATA\\LEVEL3.DAT",
                                        "Add   : NEW.EMP", "Add   : NEWS\\NEWS.TXT",
                                        "Patch : NEWS\\NEWS.TXT", "Add   : NOTES.TXT",
                                        "Patch : NOTES.TXT", "Touch : DATA\\LEVEL1.DAT"}));
    EXPECT_EQ(files(target), files(release.new_root));
    // Whole seconds only, as the fixture gives files fractions of a second that the archive does
    // not carry.
    EXPECT_EQ(times(target), times(release.new_root));
    // Checked by itself because files() and times() both leave the stamp out.
    EXPECT_EQ(read_file(target / kStampName), (Bytes{0x02, 0x00}));
}

TEST(MakeCommand, SameInputsGiveTheSameBytesWhateverTheJobs)
{
    // A single fixture for all runs, so the inputs are the same down to their times.
    const Release release;
    // The three calls also cover three ways to write the option: apart, attached to the short
    // form, and with '=' after the long form.
    ASSERT_EQ(release.make({"-j", "1"}, "ONE.EXE").status, 0);
    ASSERT_EQ(release.make({"-j8"}, "EIGHT.EXE").status, 0);
    // A second run with eight jobs, to catch a result that depends on how the threads happen to
    // interleave.
    ASSERT_EQ(release.make({"--jobs=8"}, "AGAIN.EXE").status, 0);
    const Bytes one = read_file(release.work / "ONE.EXE");
    EXPECT_EQ(read_file(release.work / "EIGHT.EXE"), one);
    EXPECT_EQ(read_file(release.work / "AGAIN.EXE"), one);
}

// With too little memory for the exact delta a file is still patched, by another matcher, and the
// result has to be just as correct.
TEST(MakeCommand, AFileBeyondTheMemoryGetsTheBoundedMatcherAndStillPatches)
{
    const Release release;
    // Room for the exact delta of README.TXT's 176 bytes, too little for
    // SHRINK.BIN's 10000 and GAME.EXE's 50000.
    const std::size_t memory = maker::exact_delta_memory(176, 176);
    // Guards the premise: were the need of SHRINK.BIN's pair not above the limit, the test would
    // no longer reach the bounded matcher.
    ASSERT_LT(memory, maker::exact_delta_memory(10000, 6010));
    const VornRun made = release.make({"--memory", std::to_string(memory), "--json"});
    ASSERT_EQ(made.status, 0) << made.err;
    // SHRINK.BIN and GAME.EXE; README.TXT fits the limit exactly and is not counted.
    EXPECT_NE(made.out.find("\"bounded\":2,"), std::string::npos) << made.out;
    // The notes come in the order of the patches in the archive and do not say "warning".
    EXPECT_EQ(made.err, "vorn make: SHRINK.BIN: its exact delta needs more than --memory; made "
                        "by the bounded-memory matcher\n"
                        "vorn make: GAME.EXE: its exact delta needs more than --memory; made by "
                        "the bounded-memory matcher\n");
    // Applied like any other patch: the choice of matcher must not show in the patched tree.
    const fs::path target = release.work / "T";
    copy_tree(release.old_root, target);
    EXPECT_EQ(run_program({(release.work / "PATCH.EXE").string(), target.string()},
                          release.work.path())
                  .status,
              0);
    EXPECT_EQ(files(target), files(release.new_root));
    EXPECT_EQ(times(target), times(release.new_root));
}

TEST(MakeCommand, JsonSummaryIsOneObjectOfCounts)
{
    const Release release;
    // The purge raises one more counter above 0, so fewer of the eight could be swapped unnoticed.
    const VornRun made = release.make({"--json", "--purge", "TEMP/*.BAK"});
    ASSERT_EQ(made.status, 0) << made.err;
    // One newline means one line of output, so the usual summary is not printed beside the object.
    ASSERT_EQ(std::count(made.out.begin(), made.out.end(), '\n'), 1) << made.out;
    // Python's json module does the parsing, which proves the output is valid JSON. The script
    // prints the keys in their order, then the first eight counts with new_bytes, then sizes and
    // share, then a check of seconds, whose value differs from run to run.
    const RunResult parsed =
        run_python("import json, sys\n"
                   "d = json.load(sys.stdin)\n"
                   "print(*d)\n"
                   "print(*(d[k] for k in list(d)[:8]), d['new_bytes'])\n"
                   "print(d['archive_bytes'], d['executable_bytes'], d['share'])\n"
                   "print(type(d['seconds']).__name__, d['seconds'] >= 0)\n",
                   made.out);
    ASSERT_EQ(parsed.status, 0) << made.out;
    std::istringstream lines(parsed.output);
    std::string keys, counts;
    std::uint64_t archive = 0, executable = 0;
    double share = 0;
    std::string seconds;
    std::getline(lines, keys);
    std::getline(lines, counts);
    lines >> archive >> executable >> share;
    // Extraction with >> stops before the newline; without this the next getline would return an
    // empty line.
    lines.ignore();
    std::getline(lines, seconds);
    // The order of the keys is part of what is tested, because the script takes the first eight by
    // position.
    EXPECT_EQ(keys, "added patched deleted touched purges unchanged bounded unchecked "
                    "archive_bytes executable_bytes new_bytes share seconds");
    // In the order of the keys: 4 added, 3 patched, 2 deleted, 1 touched, 1 purge, 2 unchanged, 0
    // bounded, 0 unchecked, and then the bytes of the new tree.
    EXPECT_EQ(counts, "4 3 2 1 1 2 0 0 64702");
    // The executable is the stub followed by the archive with nothing in between.
    EXPECT_EQ(executable, archive + static_cast<std::uint64_t>(kArchiveOffset));
    EXPECT_EQ(executable, fs::file_size(release.work / "PATCH.EXE"));
    // share is a fraction of the new tree, not a percentage as in the one-line summary.
    EXPECT_NEAR(share, static_cast<double>(archive) / 64702, 1e-6);
    EXPECT_EQ(seconds, "float True");
    // --quiet silences the one-line summary, never the asked-for JSON.
    EXPECT_EQ(release.make({"--quiet"}).out, "");
    EXPECT_EQ(release.make({"-q", "--json"}).out.front(), '{');
}

TEST(MakeCommand, NotesFillTheHeaderPathsCutTo127Bytes)
{
    const Release release;
    // An old tree whose path as given is longer than a header field.
    const fs::path deep = release.work / std::string(60, 'd') / std::string(60, 'e') / "old";
    // rename does not create directories, so the parents of the new place have to exist first.
    fs::create_directories(deep.parent_path());
    fs::rename(release.old_root, deep);
    // Guards the premise: a shorter path would not be cut, and the test would prove nothing about
    // cutting.
    ASSERT_GT(deep.string().size(), 127u);
    const fs::path out = release.work / "NOTES.EXE";
    // Release::make() passes old_root, which has just been moved away, so the command is spelt
    // out. "new" is relative to the working directory to show that the path is stored as typed.
    ASSERT_EQ(vorn({"make", deep.string(), "new", "-o", out.string(), "--number", "2", "--notes"},
                   release.work.path())
                  .status,
              0);
    // The same trees without --notes, to show which bytes the option changes.
    ASSERT_EQ(vorn({"make", deep.string(), "new", "-o", (release.work / "BARE.EXE").string(),
                    "--number", "2"},
                   release.work.path())
                  .status,
              0);
    const Bytes with = read_file(out);
    const Bytes without = read_file(release.work / "BARE.EXE");
    // Cuts one 128-byte field out of the archive header; at counts from the start of the archive,
    // not of the executable.
    const auto field = [](const Bytes& exe, std::size_t at) {
        return slice(exe, static_cast<std::size_t>(kArchiveOffset) + at,
                     static_cast<std::size_t>(kArchiveOffset) + at + 128);
    };
    // The first 127 bytes of the path and a closing zero: even a path that is cut ends within its
    // field.
    EXPECT_EQ(field(with, 6), bytes_of(deep.string().substr(0, 127)) + Bytes(1, 0));
    // Three characters and 125 zeros fill the 128 bytes.
    EXPECT_EQ(field(with, 134), bytes_of("new") + Bytes(125, 0));
    // Without --notes both fields are zeros, so the executable does not reveal the paths it was
    // made from.
    EXPECT_EQ(field(without, 6), Bytes(128, 0));
    EXPECT_EQ(field(without, 134), Bytes(128, 0));
    // Nothing else differs.
    EXPECT_EQ(slice(with, 0, kArchiveOffset + 6), slice(without, 0, kArchiveOffset + 6));
    EXPECT_EQ(slice(with, kArchiveOffset + 262, with.size()),
              slice(without, kArchiveOffset + 262, without.size()));
}

TEST(MakeCommand, TheStubFollowsTheTargetUnlessOneIsGiven)
{
    // A patch for DOS names carries the DOS patcher unless told otherwise.
    const Release release;
    const Bytes native_stub = read_file(VORN_STUB);
    // The DOS patcher lies in the same directory as the tool.
    const Bytes dos_stub = read_file(fs::path(VORN_TOOL).parent_path() / "vornpatch.exe");
    // The stub is held by reference; both contents are local to the test and outlive the table.
    const struct {
        std::vector<std::string> options;
        const Bytes& stub;
    } cases[] = {{{}, native_stub},
                 {{"--dos"}, dos_stub},
                 {{"--dos", "--stub", "native"}, native_stub},
                 {{"--stub", "dos"}, dos_stub}};
    for (const auto& c : cases) {
        const VornRun r = release.make(c.options, "OUT.EXE");
        ASSERT_EQ(r.status, 0) << r.err;
        // Comparing the start of the executable, over the length of the stub, tells which patcher
        // was used. An explicit --stub wins over the choice that --dos implies.
        EXPECT_EQ(slice(read_file(release.work / "OUT.EXE"), 0, c.stub.size()), c.stub)
            << c.options.size() << " options";
    }
}

// The DOS and Windows patchers read the archive's names in code page 437:
// for them each name beyond ASCII that the archive holds gets a warning,
// once, showing the name they will use; an unchanged file, which the
// archive never names, gets none.  The native patcher takes the bytes as
// they are.  A --stub FILE is told by its header.  Whatever the stub, the
// archive is the same.
TEST(MakeCommand, NamesBeyondAsciiAreWarnedOfForThePatchersOfCodePage437)
{
    // Relative paths are used throughout, and vorn runs in this directory, so the warnings show
    // short names such as old/€uro.txt.
    const TempDir work;
    write_file(work / "old/café.txt", "old");
    write_file(work / "new/café.txt", "new, longer");
    write_file(work / "old/€uro.txt", "gone");
    write_file(work / "new/Ωμέγα/日本.dat", "added");
    // Equal in both trees in content and time, so the archive does not name it and no warning may
    // mention it.
    for (const char* tree : {"old", "new"})
        write_file(work / tree / "same ü.txt", "unchanged");
    // Done after all files are written, so that every file has the same time and the unchanged one
    // is not touched.
    for (const auto& entry : fs::recursive_directory_iterator(work.path()))
        if (entry.is_regular_file())
            set_time(entry.path(), 1000000000, 0);
    // Copies under neutral names: the tool has to tell from the content of a file, not from its
    // name, what kind of patcher it is.
    fs::copy_file(VORN_STUB, work / "elf.stub");
    fs::copy_file(VORN_DOS_STUB, work / "mz.stub");

    // The deleted file is shown by its name in the old tree and the others by theirs in the new.
    // The odd letters are the UTF-8 bytes read in code page 437: '€' is E2 82 AC, which gives Γ, é
    // and ¼.
    const auto warnings = [&](const std::string& patcher) {
        const std::string said = ": " + patcher +
                                 " reads names in code page 437, so it names "
                                 "this file '";
        const std::string w = "vorn make: warning: ";
        return w + "old/€uro.txt" + said + "Γé¼uro.txt'\n" + w + "new/café.txt" + said +
               "caf├⌐.txt'\n" + w + "new/Ωμέγα/日本.dat" + said + "╬⌐╬╝╬¡╬│╬▒\\µùÑµ£¼.dat'\n";
    };
    std::vector<std::pair<std::string, std::string>> cases = {
        {"native", ""},
        {"dos", warnings("the DOS patcher")},
        {(work / "elf.stub").string(), ""},
        {(work / "mz.stub").string(), warnings("a DOS or Windows patcher")},
    };
    // The Windows patcher is part of some builds only, and without it the case would fail for want
    // of a stub.
    if (VORN_WITH_WINDOWS)
        cases.emplace_back("windows", warnings("the Windows patcher"));
    std::optional<Bytes> archive;
    for (const auto& [stub, err] : cases) {
        SCOPED_TRACE(stub);
        // Each run writes over P.EXE, which is read back before the next one starts.
        const VornRun r =
            vorn({"make", "old", "new", "-o", "P.EXE", "-n", "2", "--stub", stub}, work.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, err);
        const Bytes exe = read_file(work / "P.EXE");
        const Bytes behind = slice(exe, kArchiveOffset, exe.size());
        // On the first pass the optional is empty and value_or compares the bytes with themselves;
        // from the second on they are compared with the archive of the run before.
        EXPECT_EQ(behind, archive.value_or(behind));
        archive = behind;
    }
}

TEST(MakeCommand, StubIsAnyFileOfTheArchiveOffsetAndNothingElse)
{
    const Release release;
    const Bytes stub = read_file(VORN_STUB);
    Bytes other = stub;
    // Byte 100 lies well behind the signature at the start, which a stub must have unless
    // --force-stub is given.
    other[100] ^= 0xFF;  // any bytes will do, so long as the length is right
    write_file(release.work / "other.stub", other);
    // One byte short and one byte long, the nearest lengths that must be refused.
    write_file(release.work / "short.stub", slice(stub, 0, stub.size() - 1));
    write_file(release.work / "long.stub", stub + Bytes(1, 0));
    fs::create_directory(release.work / "dir.stub");

    const VornRun native = release.make({"--stub", "native"}, "NATIVE.EXE");
    ASSERT_EQ(native.status, 0) << native.err;
    EXPECT_EQ(slice(read_file(release.work / "NATIVE.EXE"), 0, stub.size()), stub);
    const VornRun file =
        release.make({"--stub", (release.work / "other.stub").string()}, "FILE.EXE");
    ASSERT_EQ(file.status, 0) << file.err;
    const Bytes exe = read_file(release.work / "FILE.EXE");
    // The stub is copied as it is, altered byte included.
    EXPECT_EQ(slice(exe, 0, stub.size()), other);
    // Everything behind the stub equals that of the native run: the choice of stub does not reach
    // into the archive.
    EXPECT_EQ(slice(exe, stub.size(), exe.size()),
              slice(read_file(release.work / "NATIVE.EXE"), stub.size(), exe.size()));

    const std::string w = release.work.path().string();
    // A wrong length is reported with the path twice, once for the option and once for the file. A
    // directory and a missing file have messages of their own.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"short.stub", "vorn make: --stub " + w + "/short.stub: " + w +
                           "/short.stub is 19003 bytes, but a stub is exactly 19004 (the "
                           "patcher looks for its archive there)\n"},
        {"long.stub", "vorn make: --stub " + w + "/long.stub: " + w +
                          "/long.stub is 19005 bytes, but a stub is exactly 19004 (the patcher "
                          "looks for its archive there)\n"},
        {"dir.stub", "vorn make: --stub " + w + "/dir.stub: not a regular file\n"},
        {"missing.stub", "vorn make: --stub " + w + "/missing.stub: no such file\n"},
    };
    for (const auto& [name, message] : refused) {
        const VornRun r = release.make({"--stub", (release.work / name).string()}, "REFUSED.EXE");
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, message);
        // All refusals share one output name, so a file left behind by any of them is caught.
        EXPECT_FALSE(fs::exists(release.work / "REFUSED.EXE")) << name;
    }
}

TEST(MakeCommand, ProblemsFailWithoutTouchingTheOutput)
{
    const Release release;
    // news beside NEWS is a clash between directories. The files in them differ in case as well,
    // but only the directories are reported.
    write_file(release.new_root / "news" / "NEWS.txt", bytes_of("clash"));
    // An earlier patch at the output path, so that damage or truncation by a failed run would
    // show.
    write_file(release.work / "PATCH.EXE", bytes_of("an older patch"));
    const VornRun r = release.make({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorn make: " + (release.new_root / "NEWS").string() + " and " +
                         (release.new_root / "news").string() +
                         " differ only in letter case; a DOS directory holds only one of them\n"
                         "vorn make: nothing written\n");
    EXPECT_EQ(read_file(release.work / "PATCH.EXE"), bytes_of("an older patch"));
    // The directory holds no temporary file of a write either.
    EXPECT_EQ(std::distance(fs::directory_iterator(release.work.path()), {}), 3);
}

TEST(MakeCommand, UsageErrorsExitTwoOtherFailuresOne)
{
    const Release release;
    const std::string o = release.old_root.string();
    const std::string n = release.new_root.string();
    const std::string p = (release.work / "P.EXE").string();
    // Expected after every message with status 2, and after none with status 1, where the command
    // line was well formed.
    const std::string usage = "usage: vorn make OLD_DIR NEW_DIR -o PATCH --number N [options]\n"
                              "('vorn help make' tells more)\n";
    // Each entry holds the arguments after "make", the exit status and the message. The numbers 0
    // and 65535 sit just outside the range 1 to 65534. The output inside NEW_DIR goes through a
    // directory "sub" that does not exist, so the check cannot depend on finding it.
    const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases = {
        {{o, n, "--number", "2"}, 2, "-o PATCH is needed: the patch executable to write\n" + usage},
        {{o, n, "-o", p},
         2,
         "--number N is needed: the release the patch brings the directory to\n" + usage},
        {{o, "-o", p, "-n", "2"}, 2, "OLD_DIR and NEW_DIR are both needed\n" + usage},
        {{o, n, n, "-o", p, "-n", "2"},
         2,
         "only OLD_DIR and NEW_DIR go without an option, not '" + n + "'\n" + usage},
        {{o, n, "-o", p, "-n", "0"},
         2,
         "--number takes a release number from 1 to 65534, not '0'\n" + usage},
        {{o, n, "-o", p, "-n", "65535"},
         2,
         "--number takes a release number from 1 to 65534, not '65535'\n" + usage},
        {{o, n, "-o", p, "-n", "2x"},
         2,
         "--number takes a release number from 1 to 65534, not '2x'\n" + usage},
        {{o, n, "-o", p, "-n", "2", "-n", "3"}, 2, "-n is given twice\n" + usage},
        {{o, n, "-o", p, "-n", "2", "-j", "0"},
         2,
         "--jobs takes a count from 1 to 4096, not '0'\n" + usage},
        {{o, n, "-o", p, "-n", "2", "--memory", "12X"},
         2,
         "--memory takes a size such as 800M or 4G, not '12X'\n" + usage},
        {{o, n, "-o", p, "-n", "2", "--memory", "0"},
         2,
         "--memory takes a size such as 800M or 4G, not '0'\n" + usage},
        {{o, n, "-o", p, "-n", "2", "--purge", "..\\*.*"},
         2,
         "--purge '..\\*.*': it must stay inside the patched directory: no leading '\\', drive "
         "or '..'\n" +
             usage},
        {{o, n, "-o", p, "-n", "2", "--dos=yes"}, 2, "--dos takes no value\n" + usage},
        {{o, n, "-o", p, "-n", "2", "--fast"}, 2, "no option --fast\n" + usage},
        {{o, n, "-o", p, "-n", "2", "--stub"}, 2, "--stub needs a value\n" + usage},
        {{o, (release.work / "nowhere").string(), "-o", p, "-n", "2"},
         1,
         "NEW_DIR '" + (release.work / "nowhere").string() + "' is not a directory\n"},
        {{(release.work / "PATCH.EXE").string(), n, "-o", p, "-n", "2"},
         1,
         "OLD_DIR '" + (release.work / "PATCH.EXE").string() + "' is not a directory\n"},
        {{o, n, "-o", p, "-n", "2", "-o", (release.new_root / "P.EXE").string()},
         2,
         "-o is given twice\n" + usage},
        {{o, n, "-o", (release.new_root / "sub" / "P.EXE").string(), "-n", "2"},
         1,
         "-o " + (release.new_root / "sub" / "P.EXE").string() + " lies inside NEW_DIR '" + n +
             "'; a later make from the trees would take it for a file of theirs\n"},
        {{o, n, "-o", (release.work / "no" / "P.EXE").string(), "-n", "2"},
         1,
         "cannot create a temporary file beside " + (release.work / "no" / "P.EXE").string() +
             ": No such file or directory\n"},
    };
    // The case that passes this path as OLD_DIR needs something that exists and is no directory.
    // The table holds only the path, so writing the file here is early enough.
    write_file(release.work / "PATCH.EXE", bytes_of("a file, not a directory"));
    for (const auto& [args, status, message] : cases) {
        std::vector<std::string> argv = {"make"};
        argv.insert(argv.end(), args.begin(), args.end());
        const VornRun r = vorn(argv, release.work.path());
        EXPECT_EQ(r.status, status) << message;
        EXPECT_EQ(r.err, "vorn make: " + message);
        EXPECT_EQ(r.out, "");
        // Whatever the reason for the failure, no output may appear.
        EXPECT_FALSE(fs::exists(p)) << message;
    }
}

TEST(MakeCommand, HelpTellsTheUsageAndEveryOption)
{
    const TempDir work;
    const VornRun help = vorn({"help", "make"}, work.path());
    EXPECT_EQ(help.status, 0);
    // Only the first line is compared word for word; below it the text is searched for the
    // options.
    EXPECT_TRUE(
        help.out.starts_with("usage: vorn make OLD_DIR NEW_DIR -o PATCH --number N [options]\n"));
    for (const std::string option : {"--output", "--number", "--dos", "--purge", "--stub",
                                     "--notes", "--jobs", "--memory", "--quiet", "--json"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // Both ways of asking must give the same text.
    EXPECT_EQ(vorn({"make", "--help"}, work.path()).out, help.out);
}

// On a terminal, standard error carries a progress bar that ends wiped.
TEST(MakeCommand, ProgressBarOnATerminalOnly)
{
    const Release release;
    // The run happens on a terminal of its own, unlike vorn(), whose standard error is a file and
    // therefore shows no bar.
    const RunResult run =
        run_on_terminal({VORN_TOOL, "make", release.old_root.string(), release.new_root.string(),
                         "-o", (release.work / "PTY.EXE").string(), "-n", "2", "-j1"},
                        release.work.path());
    const std::string& seen = run.output;
    ASSERT_EQ(run.status, 0) << seen;
    // The bar when everything is done: 24 marks and 10 of 10 files, the number of files in the new
    // tree without the stamp. Speed and time left depend on the machine and are matched by shape.
    EXPECT_TRUE(std::regex_search(
        seen,
        std::regex(R"(\r\[#{24}\] 10/10 files  0\.1/0\.1 MiB  [0-9.]+ MiB/s  [-:0-9]+ left)")))
        << seen;
    // Carriage return and "erase to end of line" come right before the summary, so it takes the
    // line the bar was on.
    EXPECT_NE(seen.find("\r\033[K" + (release.work / "PTY.EXE").string() + ": "), std::string::npos)
        << seen;
}

// ---------------------------------------------------------------------------
// Rough edges: what vorn make refuses, warns about, or lets pass, with its
// messages.

// A file of size bytes that holds no data (a hole), with text at offset.
void sparse_file(const fs::path& path, std::uint64_t size, std::uint64_t offset = 0,
                 std::string_view text = {})
{
    // Unlike write_file, open does not make directories, and the callers pass paths in trees that
    // do not exist yet.
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An ASSERT returns from the function it stands in, which is why this helper returns void; the
    // test that called it goes on, with the failure recorded.
    ASSERT_GE(fd, 0);
    // Extending an empty file this way gives zeros when read, mostly without using disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    // Writes in place at offset, so the size stays as set as long as offset + text ends within it.
    if (!text.empty()) {
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(text.size()));
    }
    ::close(fd);
    // The same fixed time for every such file, so two of them differ by content alone.
    set_time(path, 1000000000, 0);
}

TEST(MakeCommand, RoughEdgesAreRefusedWarnedOfOrLetPass)
{
    struct Case {
        std::string what;
        // Receives the paths of two directories that do not exist yet and fills them; it may leave
        // the new one out.
        std::function<void(const fs::path& old_root, const fs::path& new_root)> lay_out;
        // $W is replaced here too. When the first option starts with $W/old the options name both
        // trees themselves.
        std::vector<std::string> options;  // {} OLD and NEW are work/old and work/new
        int status;
        std::string err;  // $W stands for the work directory
    };
    // Exactly as long as a stub, so the check of the length passes and the one on the program
    // header has to refuse it.
    const Bytes zeros(19004, 0);
    // The smallest pair that needs a command. Cases use it when the trees themselves are not the
    // point.
    const auto small_trees = [](const fs::path& old_root, const fs::path& new_root) {
        plant(old_root, {{"A.TXT", bytes_of("old")}});
        plant(new_root, {{"A.TXT", bytes_of("new")}});
    };
    // The two files of 2^31 bytes belong together: with equal content the size does not matter,
    // since the archive does not hold the file, and with a few bytes changed it does. "the same"
    // and "not same" have the same length, so only the content tells them apart.
    const std::vector<Case> cases = {
        {"a stub of zeros",
         [&](const fs::path& o, const fs::path& n) {
             small_trees(o, n);
             write_file(o.parent_path() / "ZEROS", zeros);
         },
         {"--stub", "$W/ZEROS"},
         1,
         "vorn make: --stub $W/ZEROS: $W/ZEROS does not start as a program does (an ELF or MZ "
         "header); --force-stub takes it anyway\n"},
        {"a stub of zeros, forced",
         [&](const fs::path& o, const fs::path& n) {
             small_trees(o, n);
             write_file(o.parent_path() / "ZEROS", zeros);
         },
         {"--stub", "$W/ZEROS", "--force-stub"},
         0,
         ""},
        {"a DOS stub for a native patch: a program all the same",
         small_trees,
         {"--stub", "dos"},
         0,
         ""},
        {"--dos and a UTF-8 name",
         [](const fs::path& o, const fs::path& n) {
             plant(o, {{"A.TXT", bytes_of("old")}});
             plant(n, {{"A.TXT", bytes_of("old")}, {"CAF\xC3\xA9.TXT", bytes_of("new")}});
         },
         {"--dos"},
         1,
         "vorn make: $W/new/CAF\xC3\xA9.TXT: no DOS file name: the byte 0xC3, outside printable "
         "ASCII: DOS would show it in its own code page, not as this system does\n"
         "vorn make: nothing written\n"},
        {"a purge that matches nothing in OLD",
         small_trees,
         {"--purge", "TEMP\\*.BAK", "--purge", "*.TXT~"},
         0,
         "vorn make: warning: --purge 'TEMP\\*.BAK' matches no file of $W/old\n"
         "vorn make: warning: --purge '*.TXT~' matches no file of $W/old\n"},
        {"OLD and NEW the same directory",
         [](const fs::path& o, const fs::path&) {
             plant(o, {{"A.TXT", bytes_of("same")}});
         },
         {"$W/old", "$W/old"},
         0,
         "vorn make: warning: OLD_DIR and NEW_DIR are the same directory; the patch changes no "
         "file\n"},
        {"equal trees",
         [](const fs::path& o, const fs::path& n) {
             plant(o, {{"A.TXT", bytes_of("same")}});
             plant(n, {{"A.TXT", bytes_of("same")}});
         },
         {},
         0,
         "vorn make: warning: OLD_DIR and NEW_DIR hold the same files, with the same content "
         "and times; the patch changes no file\n"},
        {"an unchanged file of 2^31 bytes: never in the archive",
         [](const fs::path& o, const fs::path& n) {
             sparse_file(o / "HUGE.DAT", std::uint64_t{1} << 31, 12345, "the same");
             sparse_file(n / "HUGE.DAT", std::uint64_t{1} << 31, 12345, "the same");
             plant(o, {{"A.TXT", bytes_of("old")}});
             plant(n, {{"A.TXT", bytes_of("new")}});
         },
         {},
         0,
         ""},
        {"a changed file of 2^31 bytes",
         [](const fs::path& o, const fs::path& n) {
             sparse_file(o / "HUGE.DAT", std::uint64_t{1} << 31, 12345, "the same");
             sparse_file(n / "HUGE.DAT", std::uint64_t{1} << 31, 12345, "not same");
         },
         {},
         1,
         "vorn make: $W/new/HUGE.DAT: 2147483648 bytes, and not the same as in the old tree; "
         "the archive holds files of less than 2^31 bytes\n"
         "vorn make: nothing written\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory for each case, so the check for P.EXE at the end cannot see the output of an
        // earlier one.
        const TempDir work;
        c.lay_out(work / "old", work / "new");
        // Covers the case that lays out only the old tree; where the directory exists already this
        // does nothing.
        fs::create_directories(work / "new");
        // Replaces every $W, searching from the start each time, which ends as long as the path of
        // the work directory does not contain the mark.
        const auto expand = [&](std::string text) {
            for (std::size_t at; (at = text.find("$W")) != std::string::npos;)
                text.replace(at, 2, work.path().string());
            return text;
        };
        std::vector<std::string> args = {"make"};
        // Tells the case that passes the trees itself from the others, whose first option is a
        // switch.
        const bool trees_given = !c.options.empty() && c.options[0].starts_with("$W/old");
        if (!trees_given) {
            args.push_back((work / "old").string());
            args.push_back((work / "new").string());
        }
        for (const std::string& option : c.options)
            args.push_back(expand(option));
        // -q silences the summary and leaves the warnings, which are what the cases compare.
        args.insert(args.end(), {"-o", (work / "P.EXE").string(), "-n", "2", "-q"});
        const VornRun r = vorn(args, work.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, expand(c.err));
        // Ties the file to the status: written on success, warnings or not, and absent after a
        // refusal.
        EXPECT_EQ(fs::exists(work / "P.EXE"), c.status == 0);
    }
}

// ---------------------------------------------------------------------------
// Checked content.

// A new file comes as an empty add and a patch of it whose insert is the
// content: damaged in transit, the CRC stops it, and the file holds none of
// the damaged bytes.
TEST(MakeCommand, DamagedAddedFileFailsItsCrcCheck)
{
    const TempDir work;
    const Bytes content = sample(5000, 9);
    // KEEP.TXT is the same in both trees, so the archive holds nothing but the commands for
    // NEW.DAT.
    plant(work / "old", {{"KEEP.TXT", bytes_of("kept")}});
    plant(work / "new", {{"KEEP.TXT", bytes_of("kept")}, {"NEW.DAT", content}});
    const fs::path exe = work / "P.EXE";
    ASSERT_EQ(
        vorn({"make", work / "old", work / "new", "-o", exe, "-n", "2", "-q"}, work.path()).status,
        0);
    Bytes bytes = read_file(exe);
    // Takes the whole executable; the offsets it reports count from the start of these bytes,
    // which lets the test change the file at the right place.
    const maker::Archive archive = maker::read_archive(bytes);
    ASSERT_EQ(archive.entries.size(), 3u);  // with the end command
    EXPECT_EQ(maker::command_name(archive.entries[0].code), "add");
    // The add brings no content of its own, so it cannot write damaged bytes.
    EXPECT_EQ(archive.entries[0].length, 0u);
    ASSERT_TRUE(archive.entries[1].patch);  // and its patch, one insert
    const maker::PatchBody& body = *archive.entries[1].patch;
    ASSERT_EQ(body.steps.size(), 1u);
    // The patch starts from the empty file just added, so its single step has to carry all 5000
    // bytes.
    EXPECT_EQ(body.old_length, 0u);
    EXPECT_EQ(archive.totals.unchecked_adds, 0u);
    // One flipped bit inside the inserted content. The length and the commands stay intact, so the
    // CRC alone can notice.
    bytes[body.steps[0].offset + 1234] ^= 0x10;
    write_file(exe, bytes);

    copy_tree(work / "old", work / "T");
    const RunResult run = run_program({exe.string(), (work / "T").string()}, work.path());
    EXPECT_NE(run.output.find("Crc Check Failed... patch unsuccessful\n"), std::string::npos)
        << run.output;
    // The file stays as the add left it, empty, and not half written.
    EXPECT_EQ(read_file(work / "T" / "NEW.DAT"), Bytes{});
    // A completed run in which the file did not take effect.
    EXPECT_EQ(run.status, exit_incomplete);
}

// With --plain-adds the same file goes as an add with its content, which
// vorn list reports unchecked.
TEST(MakeCommand, PlainAddsAreListedUnchecked)
{
    const TempDir work;
    plant(work / "old", {{"KEEP.TXT", bytes_of("kept")}});
    // E is there for contrast: an add without content has nothing that could go unchecked.
    plant(work / "new", {{"KEEP.TXT", bytes_of("kept")}, {"NEW.DAT", sample(100, 3)}, {"E", {}}});
    const fs::path exe = work / "P.EXE";
    const VornRun made =
        vorn({"make", work / "old", work / "new", "-o", exe, "-n", "2", "--plain-adds", "--json"},
             work.path());
    ASSERT_EQ(made.status, 0) << made.err;
    // One, not two: the empty file does not count.
    EXPECT_NE(made.out.find("\"unchecked\":1,"), std::string::npos) << made.out;
    const VornRun listed = vorn({"list", exe}, work.path());
    // The time is the default of the fixture, 1000000000 seconds, written out in UTC.
    EXPECT_NE(listed.out.find("add    NEW.DAT: time 2001-09-09T01:46:40Z, 100 bytes, unchecked\n"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("add    E: time 2001-09-09T01:46:40Z, 0 bytes\n"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("unchecked: 1 add with content, which no CRC checks\n"),
              std::string::npos)
        << listed.out;
}

// ---------------------------------------------------------------------------
// Memory: vorn make's peak, as the kernel measures its process, stays within
// --memory and the margin that the help states.

// Runs vorn with args and returns its peak resident memory in bytes, or -1
// when it does not exit 0.
long peak_of(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {VORN_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    // posix_spawn wants an array of writable char pointers. They point into the strings of argv,
    // which therefore must not change until the process has started.
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(a.data());
    // The null pointer marks the end of the argument list.
    pointers.push_back(nullptr);
    pid_t pid = 0;
    // Starts vorn directly, without the shell that vorn() uses, so the process measured is the
    // tool itself.
    if (posix_spawn(&pid, VORN_TOOL, nullptr, nullptr, pointers.data(), environ) != 0)
        return -1;
    int status = 0;
    struct rusage usage {};
    // wait4 returns the resource usage of this one child, so earlier runs in the same test program
    // do not enter the figure. A run that failed or was killed gives -1, as its peak would mean
    // nothing.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // Linux reports ru_maxrss in KiB.
    return usage.ru_maxrss * 1024;
}

// 40 MiB on top of --memory; with 64M the peak may reach 104 MiB.
constexpr long kMargin = 40L << 20;

// AddressSanitizer's shadow of every byte touched and its quarantine of
// freed memory are its own: a sanitized vorn's peak says nothing of vorn's.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ASAN
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VORN_TEST_ASAN)
// Two tests are needed to find the sanitizer: Clang answers __has_feature and GCC defines
// __SANITIZE_ADDRESS__. The inner #if is nested because a compiler without __has_feature could not
// parse it in one condition. Sanitized builds still run the memory tests and skip only the
// comparison of the peak.
constexpr bool kPeakMeasurable = false;
#else
constexpr bool kPeakMeasurable = true;
#endif

TEST(MakeMemory, SparseFileOfTwoGibibytesStaysWithinTheLimit)
{
    const TempDir work;
    // The largest size the archive takes, one byte below the 2^31 that are refused.
    constexpr std::uint64_t kSize = (std::uint64_t{1} << 31) - 1;
    sparse_file(work / "old" / "BIG.DAT", kSize);
    // Seven bytes changed near the middle, with only zeros around them: long runs of equal bytes
    // that match at countless places.
    sparse_file(work / "new" / "BIG.DAT", kSize, 1000000000, "CHANGED");
    const fs::path exe = work / "P.EXE";
    const long peak = peak_of(
        {"make", work / "old", work / "new", "-o", exe, "-n", "2", "-q", "--memory", "64M"});
    // Catches the -1 of a failed run, which would otherwise pass the upper limit below.
    ASSERT_GT(peak, 0);
    if (kPeakMeasurable) {
        EXPECT_LE(peak, (64L << 20) + kMargin);
    }
    const maker::Archive archive = maker::read_archive(read_file(exe));
    // The file has to go as a patch, not as an add that would carry 2 GiB of content.
    ASSERT_EQ(archive.totals.patches, 1u);
    EXPECT_EQ(archive.totals.new_bytes, kSize);
    // 19004 bytes of stub leave fewer than 1000 for the archive, so the zeros must have been
    // copied from the old file and not stored.
    EXPECT_LT(read_file(exe).size(), std::size_t{19004 + 1000});
}

TEST(MakeMemory, ZerosOf256MebibytesStayWithinTheLimitAndApply)
{
    const TempDir work;
    // Four times the 64M allowed below, so not even one of the two files can be held in that
    // memory.
    constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
    // The text is in the old file and the new one is zeros throughout, so the patch has to make
    // those bytes disappear.
    sparse_file(work / "old" / "ZEROS.BIN", kSize, 77777777, "a few bytes that are not zeros");
    sparse_file(work / "new" / "ZEROS.BIN", kSize);
    const fs::path exe = work / "P.EXE";
    const long peak = peak_of(
        {"make", work / "old", work / "new", "-o", exe, "-n", "2", "-q", "--memory", "64M"});
    ASSERT_GT(peak, 0);
    if (kPeakMeasurable) {
        EXPECT_LE(peak, (64L << 20) + kMargin);
    }
    EXPECT_LT(read_file(exe).size(), std::size_t{19004 + 1000});
    // Here the patch is applied as well: a small patch made within the limit is worth nothing if
    // it rebuilds the wrong file.
    copy_tree(work / "old", work / "T");
    const RunResult run = run_program({exe.string(), (work / "T").string()}, work.path());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(fs::file_size(work / "T" / "ZEROS.BIN"), kSize);
    const Bytes applied = read_file(work / "T" / "ZEROS.BIN");
    // Checks every byte; any remnant of the old text would show as a byte other than zero.
    EXPECT_TRUE(std::all_of(applied.begin(), applied.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace vorn::test
