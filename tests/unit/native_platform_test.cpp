// The Linux backend: DOS file semantics over a case-sensitive POSIX tree.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

#include "common/constants.h"
#include "common/dos_attributes.h"
#include "common/run_state.h"
#include "common/dos_names.h"
#include "platform/native.h"
#include "platform/platform.h"

namespace {

using namespace vorn::test;

// DOS attribute bits the core has no name for.
constexpr uint16_t kSystem = 0x04;
// Searches take this bit to list directories as well as files: `found("*.*", 0)` leaves out
// `dir.txt`, and with this bit it appears together with "." and "..".
constexpr uint16_t kDirectory = 0x10;

// Every test runs in a scratch directory of its own, as the patcher runs in
// its target directory, so that paths are the relative DOS paths it uses.
class NativePlatform : public ::testing::Test {
protected:
    // The working directory belongs to the whole process, so the old one is noted before the
    // change; taken afterwards, `saved_` would name the scratch directory itself.
    void SetUp() override
    {
        saved_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    // Runs before `dir_` is destroyed, so the process is no longer inside the scratch directory at
    // that point. The saved path is absolute, which lets this work even after a test that has
    // changed directory itself.
    void TearDown() override { fs::current_path(saved_); }

    // Resolves one path and hands back the host spelling. The check is EXPECT because ASSERT
    // cannot be used in a function returning a value; the zeroed buffer keeps the result a valid
    // string should the call fail.
    static std::string resolved(const std::string& dos_path)
    {
        char host[PATH_BUFFER_SIZE] = {};
        EXPECT_EQ(resolve_host_path(dos_path.c_str(), host), 0) << dos_path;
        return host;
    }

    // Every name a search returns, in the order it returns them.
    static std::vector<std::string> found(const char* pattern, uint16_t attributes)
    {
        std::vector<std::string> names;
        FindRecord record;
        // The one record carries the search from call to call. Any nonzero result ends the loop,
        // so a directory that cannot be searched and a pattern without matches both give an empty
        // list.
        for (int r = find_first(pattern, attributes, &record); r == 0; r = find_next(&record))
            names.push_back(record.name);
        return names;
    }

    TempDir dir_;
    fs::path saved_;
};

TEST(DosNameMatches, FollowsTheDosRules)
{
    struct Case {
        const char* pattern;
        const char* name;
        int matches;
    };
    // Base and extension are matched apart. "AB?.TXT" fails on "ABCD.TXT" because `?` takes the C
    // and the D is left over. "*" has an empty extension, so it takes "MAKEFILE" but not
    // "README.TXT", while the second star of "*.*" is content with no extension at all.
    const Case cases[] = {
        {"*.*", "README.TXT", 1},
        {"*.*", "MAKEFILE", 1},
        {"*.*", "archive.tar.gz", 1},
        {"*", "MAKEFILE", 1},
        {"*", "README.TXT", 0},
        {"*.", "MAKEFILE", 1},
        {"*.", "README.TXT", 0},
        // `?` takes one character or the end of its part, never more.
        {"AB?.TXT", "ABC.TXT", 1},
        {"AB?.TXT", "AB.TXT", 1},
        {"AB?.TXT", "ABCD.TXT", 0},
        {"FILE.T??", "FILE.T", 1},
        // What follows `*` in its part is ignored.
        {"A*B.TXT", "AXYZ.TXT", 1},
        {"A*B.TXT", "A.TXT", 1},
        {"A*B.TXT", "BA.TXT", 0},
        {"*Z.TXT", "A.TXT", 1},
        {"README.TXT", "readme.txt", 1},
        {"*.TXT", "Notes.Txt", 1},
        {"A.TXT", "B.TXT", 0},
        {"A.TXT", "A.TX", 0},
        {"A.TX", "A.TXT", 0},
        {"A.TXT", "A", 0},
        // Long names follow the same rule; nothing is cut to 8.3.
        {"*.TXT", "a-long-file-name.txt", 1},
        {"ABCDEFGH.TXT", "ABCDEFGHIJ.TXT", 0},
        {"LONGNAME.HTML", "longname.html", 1},
        // The last dot splits, for names and patterns alike.
        {"*.GZ", "archive.tar.gz", 1},
        {"ARCHIVE.*", "archive.tar.gz", 0},
        {"ARCHIVE.TAR.*", "archive.tar.gz", 1},
        // A leading dot starts the extension of an empty base.
        {"*", ".profile", 0},
        {".*", ".profile", 1},
        {"*.PROFILE", ".profile", 1},
        {"*.*", ".", 1},
        {"*.*", "..", 1},
        // Only ASCII letters are folded.
        {"\xC4.TXT", "\xE4.txt", 0},
    };
    // The result is compared as a number, so a match has to be exactly 1, not just nonzero.
    for (const Case& c : cases)
        EXPECT_EQ(dos_name_matches(c.pattern, c.name), c.matches)
            << "'" << c.pattern << "' against '" << c.name << "'";
}

TEST_F(NativePlatform, ResolvesDosPathsCaseBlindAgainstTheTree)
{
    // The parents do not exist yet, so `write_file` has to make them. The three spellings of
    // "both" below can stand side by side only on a case-sensitive file system.
    write_file("sub/dir/file.txt", "x");
    write_file("Mixed.Txt", "x");
    write_file("both", "x");
    write_file("BOTH", "x");
    write_file("Both", "x");
    struct Case {
        const char* dos_path;
        const char* host;
    };
    // "bOTH" equals none of the three names on disk, so byte order decides: 'B' (0x42) comes
    // before 'b' (0x62), then 'O' (0x4F) before 'o' (0x6F), which gives "BOTH". Separators are
    // turned one for one, so a doubled or trailing backslash stays doubled or trailing.
    const Case cases[] = {
        {"SUB\\DIR\\FILE.TXT", "sub/dir/file.txt"},
        {"sub/DIR\\File.txt", "sub/dir/file.txt"},
        {"MIXED.TXT", "Mixed.Txt"},
        // A name not on disk keeps the spelling it was given.
        {"SUB\\DIR\\NEW.TXT", "sub/dir/NEW.TXT"},
        {"NOPE\\FILE.TXT", "NOPE/FILE.TXT"},
        // The exact spelling wins; else the smallest in byte order.
        {"both", "both"},
        {"Both", "Both"},
        {"bOTH", "BOTH"},
        {"", ""},
        {"SUB\\\\DIR\\", "sub//dir/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolved(c.dos_path), c.host) << c.dos_path;

    // An absolute path goes through the same walk: the leading directories keep their spelling,
    // and the last two are corrected to what is on disk.
    std::string absolute = (dir_.path() / "SUB" / "Dir").string();
    EXPECT_EQ(resolved(absolute), (dir_.path() / "sub" / "dir").string());
}

// A name looked for in vain leaves its directory's names remembered; what
// the layer itself adds, what changes behind its back and a directory put
// in the place of the remembered one must all still be found.
TEST_F(NativePlatform, RemembersADirectorysNamesOnlyWhileThatHolds)
{
    write_file("sub/a.txt", "x");
    // This miss is what gets the names of "sub" remembered; without it the steps below would test
    // nothing but fresh lookups.
    EXPECT_EQ(resolved("SUB\\NEW.TXT"), "sub/NEW.TXT");

    // Made through the layer, so the remembered names have to gain "new.txt"; otherwise the next
    // lookup would give back "NEW.TXT" as typed.
    int handle = create_file("sub\\new.txt", FA_NORMAL);
    ASSERT_GE(handle, 0);
    close_handle(handle);
    EXPECT_EQ(resolved("SUB\\NEW.TXT"), "sub/new.txt");
    ASSERT_EQ(make_directory("SUB\\Made"), 0);
    EXPECT_EQ(resolved("SUB\\MADE"), "sub/Made");
    // A rename has to do both halves: the new name is found from now on, and the old one is
    // forgotten, so that "A.TXT" comes back in the spelling it was given.
    ASSERT_EQ(rename_file("SUB\\A.TXT", "sub\\Moved.txt"), 0);
    EXPECT_EQ(resolved("SUB\\MOVED.TXT"), "sub/Moved.txt");
    EXPECT_EQ(resolved("SUB\\A.TXT"), "sub/A.TXT");

    // Changed by another program: the directory's time moves.
    EXPECT_EQ(resolved("SUB\\OTHER.TXT"), "sub/OTHER.TXT");
    write_file("sub/other.txt", "x");
    // The directory's time is set outright, since a write that closely follows the lookup might
    // land in the same clock tick and leave the time unchanged. UTIME_OMIT leaves the access time
    // as it is.
    const timespec later[2] = {{UTIME_OMIT, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "sub", later, 0), 0);
    EXPECT_EQ(resolved("SUB\\OTHER.TXT"), "sub/other.txt");
    // ... and stays seen when the layer's own change follows it unlooked-at.
    EXPECT_EQ(resolved("SUB\\THIRD.TXT"), "sub/THIRD.TXT");
    write_file("sub/third.txt", "x");
    const timespec later_still[2] = {{UTIME_OMIT, UTIME_OMIT}, {2000000100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "sub", later_still, 0), 0);
    // The removal moves the directory's time too. If the layer just took the new time as its own
    // doing, the change made by the other program before it would be hidden and "third.txt" would
    // stay unfound.
    ASSERT_EQ(remove_file("sub\\other.txt"), 0);
    EXPECT_EQ(resolved("SUB\\THIRD.TXT"), "sub/third.txt");

    // Another directory under the same name, with the same time: the
    // remembered one is held open, so the new one cannot share its inode.
    EXPECT_EQ(resolved("SUB\\B.TXT"), "sub/B.TXT");
    // Taken after the lookup, so it holds the time the layer has remembered, which the replacement
    // directory is given below.
    struct stat before {};
    ASSERT_EQ(stat("sub", &before), 0);
    fs::remove_all("sub");
    write_file("sub/b.txt", "x");
    // Copied down to the nanosecond, so that the time cannot tell the two directories apart and
    // the layer has to notice by their identity.
    const timespec same[2] = {{UTIME_OMIT, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, "sub", same, 0), 0);
    EXPECT_EQ(resolved("SUB\\B.TXT"), "sub/b.txt");
}

// The buffer's size counts the terminating NUL, so the longest path is one character shorter. None
// of these names exists on disk; the limit holds for names that are merely passed through.
TEST_F(NativePlatform, ResolvedPathMustFitTheBuffer)
{
    char host[PATH_BUFFER_SIZE];
    std::string longest(PATH_BUFFER_SIZE - 1, 'x');
    ASSERT_EQ(resolve_host_path(longest.c_str(), host), 0);
    EXPECT_EQ(host, longest);
    std::string too_long(PATH_BUFFER_SIZE, 'x');
    EXPECT_EQ(resolve_host_path(too_long.c_str(), host), -1);
    // The separator counts as well: PATH_BUFFER_SIZE - 1 letters fit by themselves, but the
    // backslash behind them takes the place of the NUL.
    std::string separated = std::string(PATH_BUFFER_SIZE - 1, 'x') + "\\";
    EXPECT_EQ(resolve_host_path(separated.c_str(), host), -1);
}

// The steps build on each other: each one names, in another case, what an earlier one left behind.
// Existing parts of a path take the spelling on disk, while a new last name keeps the one given.
TEST_F(NativePlatform, FileOperationsFindTheirFilesCaseBlind)
{
    write_file("sub/old.txt", "content");
    int handle = open_for_reading("SUB\\OLD.TXT");
    ASSERT_GE(handle, 0);
    close_handle(handle);
    // An odd second on purpose: DOS file times count in steps of two seconds, and here the exact
    // value must survive.
    ASSERT_EQ(set_file_time("Sub\\Old.Txt", 1000000001), 0);
    EXPECT_EQ(time_of("sub/old.txt"), 1000000001);
    ASSERT_EQ(rename_file("SUB\\OLD.TXT", "SUB/RENAMED.TXT"), 0);
    EXPECT_TRUE(fs::exists("sub/RENAMED.TXT"));
    ASSERT_EQ(make_directory("SUB\\NEWDIR"), 0);
    EXPECT_TRUE(fs::is_directory("sub/NEWDIR"));
    ASSERT_EQ(remove_file("sub\\renamed.TXT"), 0);
    EXPECT_FALSE(fs::exists("sub/RENAMED.TXT"));
    handle = create_file("SUB/NEWDIR/Made.Txt", FA_NORMAL);
    ASSERT_GE(handle, 0);
    close_handle(handle);
    EXPECT_TRUE(fs::exists("sub/NEWDIR/Made.Txt"));
    // From here on relative paths start in NEWDIR, so the comparison below uses the absolute
    // scratch path, made canonical in case a symbolic link leads to it.
    ASSERT_EQ(change_directory("SUB\\newdir"), 0);
    char cwd[PATH_BUFFER_SIZE];
    ASSERT_EQ(current_directory(cwd), 0);
    EXPECT_EQ(fs::path(cwd), fs::canonical(dir_.path() / "sub" / "NEWDIR"));
}

TEST_F(NativePlatform, OperationsFailWhereDosWould)
{
    write_file("file.txt", "x");
    fs::create_directory("sub");
    // The operations are wrapped in functions so that they run in the loop, after the set-up
    // above. Several would succeed under plain POSIX calls: a directory can be opened for reading
    // and can have its time set, so the layer has to refuse these itself.
    const std::pair<const char*, std::function<int()>> cases[] = {
        {"open missing", [] { return open_for_reading("MISSING.TXT"); }},
        {"open directory", [] { return open_for_reading("SUB"); }},
        {"create in missing directory", [] { return create_file("NOSUCH\\A.TXT", FA_NORMAL); }},
        {"create over directory", [] { return create_file("SUB", FA_NORMAL); }},
        {"remove missing", [] { return remove_file("MISSING.TXT"); }},
        {"remove directory", [] { return remove_file("SUB"); }},
        {"time of missing", [] { return set_file_time("MISSING.TXT", 0); }},
        {"time of directory", [] { return set_file_time("SUB", 0); }},
        {"rename missing", [] { return rename_file("MISSING.TXT", "OTHER.TXT"); }},
        {"make in missing directory", [] { return make_directory("NOSUCH\\X"); }},
        {"make existing", [] { return make_directory("SUB"); }},
        {"make over file", [] { return make_directory("FILE.TXT"); }},
        {"change to missing", [] { return change_directory("MISSING"); }},
        {"change to file", [] { return change_directory("FILE.TXT"); }},
    };
    for (const auto& [what, operation] : cases)
        EXPECT_EQ(operation(), -1) << what;
    // A refused operation must leave no trace: the file keeps its content, the directory is still
    // there, and the relative paths still work because the failed changes of directory moved
    // nothing.
    EXPECT_EQ(read_file("file.txt"), bytes_of("x"));
    EXPECT_TRUE(fs::is_directory("sub"));
}

TEST_F(NativePlatform, CreateTruncatesAndKeepsTheGivenSpelling)
{
    write_file("old.txt", "old content");
    // The name is found case-blind, so the existing file is emptied under its old spelling; a
    // second file "OLD.TXT" beside it would be two files where DOS has one.
    int handle = create_file("OLD.TXT", FA_NORMAL);
    ASSERT_GE(handle, 0);
    close_handle(handle);
    EXPECT_EQ(read_file("old.txt"), Bytes{});
    EXPECT_FALSE(fs::exists("OLD.TXT"));

    handle = create_file("New.Txt", FA_NORMAL);
    ASSERT_GE(handle, 0);
    close_handle(handle);
    EXPECT_TRUE(fs::exists("New.Txt"));
    EXPECT_NE(fs::status("New.Txt").permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(NativePlatform, ReadOnlyFilesAreProtectedEvenFromRoot)
{
    write_file("ro.txt", "kept");
    // Set while the file can still be written to; once it is read-only the same call is refused,
    // as checked below with another time.
    ASSERT_EQ(set_file_time("RO.TXT", 86400), 0);
    set_read_only("ro.txt");

    // POSIX would allow this, since unlinking asks for write permission on the directory and not
    // on the file, and root passes permission checks anyway. The refusal has to come from the
    // layer's own look at the file.
    EXPECT_EQ(remove_file("RO.TXT"), -1);
    EXPECT_EQ(create_file("RO.TXT", FA_NORMAL), -1);
    EXPECT_EQ(set_file_time("RO.TXT", 172800), -1);
    EXPECT_EQ(read_file("ro.txt"), bytes_of("kept"));
    EXPECT_EQ(time_of("ro.txt"), 86400);

    int handle = open_for_reading("RO.TXT");
    ASSERT_GE(handle, 0);
    char buffer[8];
    // Asking for 8 bytes of a 4-byte file is a success; the number that arrived is in
    // `run_state.transfer_count`, not in the return value.
    ASSERT_EQ(read_block(handle, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer, run_state.transfer_count), "kept");
    close_handle(handle);
    // Read-only protects the content and the time but not the name, so a rename goes through.
    EXPECT_EQ(rename_file("RO.TXT", "MOVED.TXT"), 0);
    EXPECT_EQ(read_file("MOVED.TXT"), bytes_of("kept"));
}

// POSIX rename() silently replaces an existing target, so the layer must look for one first, and
// must do so case-blind.
TEST_F(NativePlatform, RenameNeverReplaces)
{
    write_file("a.txt", "a");
    write_file("b.txt", "b");
    fs::create_directory("sub");
    EXPECT_EQ(rename_file("A.TXT", "B.TXT"), -1);
    EXPECT_EQ(rename_file("a.txt", "b.txt"), -1);
    // The target resolves to the source itself and so counts as existing: a rename that changes
    // nothing but the case is refused.
    EXPECT_EQ(rename_file("a.txt", "A.txt"), -1);
    EXPECT_EQ(read_file("a.txt"), bytes_of("a"));
    EXPECT_EQ(read_file("b.txt"), bytes_of("b"));

    ASSERT_EQ(rename_file("A.TXT", "SUB\\C.TXT"), 0);
    EXPECT_EQ(read_file("sub/C.TXT"), bytes_of("a"));
    EXPECT_FALSE(fs::exists("a.txt"));
}

TEST_F(NativePlatform, SetFileTimeSetsTheInstantExactly)
{
    write_file("f.txt", "unchanged");
    // Covers both signs and both ends of the 32-bit range. Negative values lie before 1970: -86401
    // is one day and one second before it. -1 is also the usual error value, so it must not be
    // mistaken for one here.
    for (int32_t instant : {1, 1234567891, 0, -1, -86401, INT32_MAX, INT32_MIN}) {
        ASSERT_EQ(set_file_time("F.TXT", instant), 0) << instant;
        struct stat status {};
        ASSERT_EQ(stat("f.txt", &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, instant);
        // No fraction of a second may be left over from the time the file was written.
        EXPECT_EQ(status.st_mtim.tv_nsec, 0);
        EXPECT_EQ(status.st_atim.tv_sec, instant);
    }
    EXPECT_EQ(read_file("f.txt"), bytes_of("unchanged"));
}

TEST_F(NativePlatform, SearchReturnsMatchesInByteOrderWhileTheyAreRemoved)
{
    for (const char* name : {"c.txt", "a.txt", "B.TXT", "d.dat", "a.txt.bak", "noext"})
        write_file(name, "x");
    fs::create_directory("dir.txt");
    // Neither a file nor a directory to DOS: never found.
    ASSERT_EQ(mkfifo("fifo.dat", 0666), 0);
    fs::create_symlink("missing", "dangling.dat");

    std::vector<std::string> names;
    FindRecord record;
    // Each match is removed before the next is asked for, as a caller deleting by pattern would
    // do; this must neither skip a name nor end the search early.
    for (int r = find_first("*.TXT", 0, &record); r == 0; r = find_next(&record)) {
        names.push_back(record.name);
        EXPECT_EQ(remove_file(record.name), 0) << record.name;
    }
    // Byte order puts capitals first, so "B.TXT" precedes "a.txt". "a.txt.bak" is no match because
    // the last dot makes its extension "bak", and "dir.txt" is left out because directories were
    // not asked for.
    EXPECT_EQ(names, (std::vector<std::string>{"B.TXT", "a.txt", "c.txt"}));
    EXPECT_EQ(found("*.*", 0), (std::vector<std::string>{"a.txt.bak", "d.dat", "noext"}));
    EXPECT_EQ(found("*", 0), (std::vector<std::string>{"noext"}));
    EXPECT_EQ(found("*.*", kDirectory),
              (std::vector<std::string>{".", "..", "a.txt.bak", "d.dat", "dir.txt", "noext"}));
}

TEST_F(NativePlatform, SearchFindsTheDirectoryCaseBlindAndNothingWithoutIt)
{
    write_file("sub/one.txt", "x");
    write_file("sub/deeper/two.txt", "x");
    // The record holds the bare name without the directory, so a caller has to put the directory
    // in front again. "deeper" is missing since it is a directory.
    EXPECT_EQ(found("SUB\\*.*", 0), std::vector<std::string>{"one.txt"});
    EXPECT_EQ(found("Sub/Deeper\\TWO.TXT", 0), std::vector<std::string>{"two.txt"});
    EXPECT_TRUE(found("MISSING\\*.*", 0).empty());
    EXPECT_TRUE(found("SUB\\ONE.TXT\\*.*", 0).empty());
}

TEST_F(NativePlatform, DirectoryExistsForAnyDirectory)
{
    fs::create_directories("sub/empty");
    write_file("file.txt", "x");
    // The empty string stands for the current directory, which always exists, and a trailing
    // separator of either kind is accepted. A file of that name does not count.
    const std::pair<const char*, int> cases[] = {
        {"", 1},           {"SUB", 1},     {"sub\\", 1},    {"sub/", 1},
        {"SUB\\EMPTY", 1}, {"MISSING", 0}, {"FILE.TXT", 0},
    };
    for (const auto& [directory, exists] : cases)
        EXPECT_EQ(directory_exists(directory), exists) << "'" << directory << "'";
}

TEST_F(NativePlatform, HiddenAttributeLivesInTheXattr)
{
    // Not every file system keeps user extended attributes; without them there is nowhere to read
    // the hidden mark back from.
    if (!user_attributes_supported("."))
        GTEST_SKIP() << "no user extended attributes here";
    int handle = create_file("H.TXT", FA_HIDDEN);
    ASSERT_GE(handle, 0);
    close_handle(handle);
    char value[16] = {};
    // The length returned is that of the text without its terminating NUL, hence the - 1. The
    // buffer was zeroed, so the comparison below still sees a terminated string.
    ASSERT_EQ(getxattr("H.TXT", DOS_ATTRIBUTE_NAME, value, sizeof value),
              static_cast<ssize_t>(sizeof DOS_ATTRIBUTE_HIDDEN - 1));
    EXPECT_STREQ(value, DOS_ATTRIBUTE_HIDDEN);
    // Hidden files turn up only in searches that ask for them, but opening by name still works.
    EXPECT_TRUE(found("*.*", 0).empty());
    EXPECT_EQ(found("*.*", FA_HIDDEN), std::vector<std::string>{"H.TXT"});
    handle = open_for_reading("h.txt");
    EXPECT_GE(handle, 0);
    close_handle(handle);

    // Created again as a normal file it loses the attribute, as on DOS.
    handle = create_file("h.txt", FA_NORMAL);
    ASSERT_GE(handle, 0);
    close_handle(handle);
    EXPECT_EQ(getxattr("H.TXT", DOS_ATTRIBUTE_NAME, value, sizeof value), -1);
    EXPECT_EQ(found("*.*", 0), std::vector<std::string>{"H.TXT"});

    // Hidden does not mean protected: unlike a read-only file, this one can be removed.
    handle = create_file("H.TXT", FA_HIDDEN);
    close_handle(handle);
    EXPECT_EQ(remove_file("H.TXT"), 0);
}

TEST_F(NativePlatform, SearchReadsTheAttributesSambaWrites)
{
    if (!user_attributes_supported("."))
        GTEST_SKIP() << "no user extended attributes here";
    struct Case {
        // A std::string with an explicit length, because some of the values carry binary bytes,
        // NULs included, behind the text.
        std::string value;
        bool plain;  // found by a search with attributes 0
    };
    // The number in the text is a set of bits, and either 0x02 (hidden) or 0x04 (system) keeps the
    // file out of a plain search. 0x22 is 0x20 + 0x02 and so is hidden; 0x20 alone is not. Bytes
    // after the first NUL must not change the result.
    const Case cases[] = {
        {"0x0", true},
        {"0x20", true},
        {"0x2", false},
        {"0x22", false},
        {"0x4", false},
        {std::string("0x26\0\x04\0\x07\0\0\0", 12), false},
        {std::string("0x20\0\x04\0\x07\0\0\0", 12), true},
    };
    for (const Case& c : cases) {
        write_file("f.txt", "x");
        set_attribute_text("f.txt", c.value);
        EXPECT_EQ(found("*.*", 0).size(), c.plain ? 1u : 0u) << c.value.c_str();
        EXPECT_EQ(found("*.*", FA_HIDDEN | kSystem).size(), 1u) << c.value.c_str();
        // A new file for each case, so that no attribute is carried over from the one before.
        fs::remove("f.txt");
    }
}

TEST_F(NativePlatform, TransfersReportTheCountMoved)
{
    int handle = create_file("data.bin", FA_NORMAL);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(write_block(handle, "hello", 5), 0);
    EXPECT_EQ(run_state.transfer_count, 5);
    EXPECT_EQ(file_length(handle), 5);
    EXPECT_EQ(is_at_end(handle), 1);

    // One from the start and one further on make position 2. Measuring the length must not move
    // it, which is why the position is asked for twice.
    ASSERT_EQ(seek_to(handle, 1, SEEK_FROM_START), 0);
    ASSERT_EQ(seek_to(handle, 1, SEEK_FROM_CURRENT), 0);
    EXPECT_EQ(file_position(handle), 2);
    EXPECT_EQ(file_length(handle), 5);
    EXPECT_EQ(file_position(handle), 2);
    EXPECT_EQ(is_at_end(handle), 0);
    char buffer[16];
    // Reads "ll" at 2 and 3, which leaves position 4; one step back to 3, and the next read gets
    // "lo", two bytes of the 16 asked for. A further read at the end succeeds with a count of 0.
    ASSERT_EQ(read_block(handle, buffer, 2), 0);
    EXPECT_EQ(std::string(buffer, run_state.transfer_count), "ll");
    ASSERT_EQ(seek_to(handle, -1, SEEK_FROM_CURRENT), 0);
    ASSERT_EQ(read_block(handle, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer, run_state.transfer_count), "lo");
    ASSERT_EQ(read_block(handle, buffer, sizeof buffer), 0);
    EXPECT_EQ(run_state.transfer_count, 0);
    // The position is 5, so this would land at -5, before the start of the file.
    EXPECT_EQ(seek_to(handle, -10, SEEK_FROM_CURRENT), -1);
    close_handle(handle);

    // Failures leave the count of the last success alone.
    handle = open_for_reading("data.bin");
    ASSERT_GE(handle, 0);
    // An arbitrary value no transfer here produces, so any write to the count by a failing call
    // would show.
    run_state.transfer_count = 77;
    EXPECT_EQ(write_block(handle, "x", 1), -1);
    EXPECT_EQ(read_block(-1, buffer, 1), -1);
    EXPECT_EQ(run_state.transfer_count, 77);
    close_handle(handle);
    // A bad handle reports being at the end, so a loop that reads until the end stops on it.
    EXPECT_EQ(is_at_end(-1), 1);
    EXPECT_EQ(file_length(-1), -1);
    EXPECT_EQ(file_position(-1), -1);
    close_handle(-1);
}

// The layer reads ahead and holds written bytes; whatever mix of sizes,
// seeks, reads and measurements comes, the handle must behave as plain
// unbuffered I/O on the file would, and the file must end as written.
TEST_F(NativePlatform, BufferedTransfersBehaveAsPlainFileAccess)
{
    // The seed is fixed and the generator's sequence is laid down by the C++ standard, so a
    // failing step number can be reached again by running the test again.
    std::mt19937 random(7);
    // Around the buffer's 32 KiB and its 16 KiB direct-transfer threshold,
    // and the core's 28 KiB chunk.
    const uint16_t sizes[] = {0, 1, 2, 7, 100, 16383, 16384, 28672, 32767, 32768, 40000};
    std::string model;  // the file as it must be
    std::size_t position = 0;
    int handle = create_file("MODEL.BIN", FA_NORMAL);
    ASSERT_GE(handle, 0);
    for (int step = 0; step < 2000; step++) {
        SCOPED_TRACE(step);
        const uint16_t count = sizes[random() % std::size(sizes)];
        // Writes and reads each get two chances in six, seeks and measurements one each.
        switch (random() % 6) {
        case 0:
        case 1: {
            std::string bytes(count, '\0');
            for (char& b : bytes)
                b = static_cast<char>(random());
            ASSERT_EQ(write_block(handle, bytes.data(), count), 0);
            ASSERT_EQ(run_state.transfer_count, count);
            // Growing the string fills the gap with zero bytes, as a hole in the file reads. With
            // 10 bytes, position 50 and a count of 7 it grows to 57: bytes 10 to 49 become zero
            // and 50 to 56 take the data.
            if (model.size() < position + count)
                model.resize(position + count);
            model.replace(position, count, bytes);
            position += count;
            break;
        }
        case 2:
        case 3: {
            std::string got(count, '\0');
            ASSERT_EQ(read_block(handle, got.data(), count), 0);
            // What is left up to the end, or nothing from beyond it: with 100 bytes, position 98
            // and a count of 7, two bytes are due.
            const std::size_t expected =
                position < model.size() ? std::min<std::size_t>(count, model.size() - position) : 0;
            ASSERT_EQ(run_state.transfer_count, expected);
            // The start is capped at the size because substr throws when it lies beyond the end,
            // which a seek can bring about.
            ASSERT_EQ(got.substr(0, expected),
                      model.substr(std::min(position, model.size()), expected));
            position += expected;
            break;
        }
        case 4: {
            // Now and then past the end, where a write leaves a hole of
            // zero bytes.
            const std::size_t to = random() % (model.size() + 64);
            if (random() % 2 == 0) {
                ASSERT_EQ(seek_to(handle, static_cast<int32_t>(to), SEEK_FROM_START), 0);
            } else {
                // Relative seeks count from the position the caller sees. Having read ahead, the
                // layer may have the file itself further on, and a seek that started there would
                // land wrong.
                const int32_t by = static_cast<int32_t>(to) - static_cast<int32_t>(position);
                ASSERT_EQ(seek_to(handle, by, SEEK_FROM_CURRENT), 0);
            }
            position = to;
            break;
        }
        default:
            // These must also leave the position and the held bytes alone; if they did not, one of
            // the later steps would differ from the model.
            ASSERT_EQ(file_position(handle), static_cast<int32_t>(position));
            ASSERT_EQ(file_length(handle), static_cast<int32_t>(model.size()));
            ASSERT_EQ(is_at_end(handle), position >= model.size() ? 1 : 0);
        }
    }
    // Held bytes may reach the file as late as this, so the content on disk is compared after the
    // close.
    ASSERT_EQ(close_handle(handle), 0);
    const Bytes on_disk = read_file("MODEL.BIN");
    // Compared inside EXPECT_TRUE, so that a mismatch does not print the whole content of both
    // sides.
    EXPECT_TRUE(on_disk == Bytes(model.begin(), model.end()));
}

// Bytes held for a later write that then fails (here beyond a file size
// limit, as on a full disk) fail every later write and the close; nothing
// reports success for bytes that never reached the file.
TEST_F(NativePlatform, AHeldWriteThatFailsFailsLaterWritesAndTheClose)
{
    enum { kLimit = 1000 };
    // Runs in the child process and reports through its exit status: 0 for the expected course,
    // 11, 12 or 13 for the stage that went wrong. `_exit` leaves without the parent's clean-up
    // code running a second time.
    const auto child = [](bool measure_first) {
        char bytes[900] = {};
        int handle = create_file("LIMITED.BIN", FA_NORMAL);
        // Both are held: each reports its whole count.
        if (write_block(handle, bytes, 900) != 0 || run_state.transfer_count != 900 ||
            write_block(handle, bytes, 900) != 0 || run_state.transfer_count != 900)
            _exit(11);
        // Measuring the length needs the held 1800 bytes written, which the limit of 1000
        // prevents, so it fails. The single byte after it must fail too, although it might be held
        // without trouble.
        if (measure_first && (file_length(handle) != -1 || write_block(handle, bytes, 1) != -1))
            _exit(12);
        _exit(close_handle(handle) == -1 ? 0 : 13);
    };
    for (bool measure_first : {false, true}) {
        SCOPED_TRACE(measure_first ? "measured, written again, closed" : "closed");
        // Passing RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process, so the child
        // gets to its own exit codes only if that signal does not take its default effect.
        const RunResult run =
            run_child(fs::current_path(), {.prepare = limited(RLIMIT_FSIZE, kLimit)},
                      [&] { child(measure_first); });
        EXPECT_EQ(run.status, 0);
        // Part of the data may have got through before the limit, so the size is bounded and not
        // fixed.
        EXPECT_LE(fs::file_size("LIMITED.BIN"), static_cast<std::uintmax_t>(kLimit));
    }
}

TEST(NativeTransfer, FullDiskShowsAsAShortCount)
{
    int handle = open("/dev/full", O_WRONLY);
    if (handle < 0)
        GTEST_SKIP() << "no /dev/full";
    run_state.transfer_count = 77;
    // Writes to /dev/full fail for lack of space. That is reported as DOS does it, as success with
    // a short count, so callers must compare the count as well. The descriptor was not opened by
    // the layer, and its bytes are not held back: the count is 0 at once.
    EXPECT_EQ(write_block(handle, "data", 4), 0);
    EXPECT_EQ(run_state.transfer_count, 0);
    close(handle);
}

TEST(NativeTransfer, ReadGathersPartialReadsUntilTheEnd)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // The pause makes a single read() likely to return just "abc", so `read_block` has to go on
    // until its buffer is full or the input ends. Closing the write end supplies that end; without
    // it the call would wait for the other 11 bytes.
    std::thread writer([&] {
        EXPECT_EQ(write(pipe_ends[1], "abc", 3), 3);
        usleep(50000);
        EXPECT_EQ(write(pipe_ends[1], "de", 2), 2);
        close(pipe_ends[1]);
    });
    char buffer[16];
    EXPECT_EQ(read_block(pipe_ends[0], buffer, sizeof buffer), 0);
    writer.join();
    EXPECT_EQ(std::string(buffer, run_state.transfer_count), "abcde");
    close(pipe_ends[0]);
}

TEST(NativeWorkMemory, HoldsOneBlockAtATime)
{
    void* block = allocate_work_buffer();
    ASSERT_NE(block, nullptr);
    // Touches the block over its full length, so one that is too small has a chance to show.
    memset(block, 0xA5, WORK_BUFFER_SIZE);
    EXPECT_EQ(allocate_work_buffer(), nullptr);
    char foreign[16];
    // Releasing a pointer that is not the block, or null, must change nothing: the block stays
    // taken and the next request still fails.
    release_work_buffer(foreign);
    release_work_buffer(nullptr);
    EXPECT_EQ(allocate_work_buffer(), nullptr);
    release_work_buffer(block);
    void* again = allocate_work_buffer();
    EXPECT_EQ(again, block);
    release_work_buffer(again);
}

// Standard input is a pseudo-terminal for these; the key is typed only once
// read_key has the terminal unechoed, as a person would type it.
class NativeTerminal : public ::testing::Test {
protected:
    // The tests take the loss of ICANON as the sign that `read_key` is waiting, so the terminal
    // has to start out in line mode with echo. The master end plays the person typing, the slave
    // end is the program's terminal.
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
        ASSERT_TRUE(before_.c_lflag & ICANON);
        ASSERT_TRUE(before_.c_lflag & ECHO);
    }
    void TearDown() override
    {
        close(master_);
        close(slave_);
    }
    // Looks once a millisecond until line mode is off, or until the terminal can no longer be
    // asked. There is no time limit, so it waits as long as `read_key` has not switched the mode.
    void await_unechoed_terminal() const
    {
        termios now{};
        do
            usleep(1000);
        while (tcgetattr(slave_, &now) == 0 && (now.c_lflag & ICANON));
    }
    int master_ = -1;
    int slave_ = -1;
    termios before_{};
};

TEST_F(NativeTerminal, TakesOneUnechoedKeyAndRestoresTheTerminal)
{
    int saved_input = dup(STDIN_FILENO);
    dup2(slave_, STDIN_FILENO);
    // Typing needs a thread of its own, as `read_key` blocks this one until the key arrives.
    std::thread typist([&] {
        await_unechoed_terminal();
        EXPECT_EQ(write(master_, "y", 1), 1);
    });
    int key = read_key();
    typist.join();
    // Standard input goes back before any check, so a failure cannot leave later tests reading
    // from this terminal.
    dup2(saved_input, STDIN_FILENO);
    close(saved_input);

    EXPECT_EQ(key, 'y');
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
    // An echoed key would come back as input on the master end; a poll result of 0 means that
    // nothing arrived for 100 ms.
    pollfd echo{master_, POLLIN, 0};
    EXPECT_EQ(poll(&echo, 1, 100), 0) << "the key was echoed";
}

TEST_F(NativeTerminal, InterruptRestoresTheTerminalAndStops)
{
    // Text still in the stdio buffer would be copied by fork() and could then be printed twice.
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(slave_, STDIN_FILENO);
        read_key();
        // Reached if `read_key` returns instead of stopping; the normal exit then fails the signal
        // check below.
        _exit(0);
    }
    await_unechoed_terminal();
    // Sent directly, since this terminal is not the child's controlling one and a typed Ctrl-C
    // would raise no signal there. The wait before it makes sure there are changed settings to
    // restore.
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The process must die of the signal itself, not exit with some status, so that whoever
    // started it can see it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
}

TEST(NativeReadKey, EndOfInputIsNoKey)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(write(pipe_ends[1], "n", 1), 1);
    // With the write end closed, the second `read_key` meets the end of the input instead of
    // waiting. A pipe has no terminal settings, so this also covers reading a key where there are
    // none to change.
    close(pipe_ends[1]);
    int saved_input = dup(STDIN_FILENO);
    dup2(pipe_ends[0], STDIN_FILENO);
    int first = read_key();
    int second = read_key();
    dup2(saved_input, STDIN_FILENO);
    close(saved_input);
    close(pipe_ends[0]);
    EXPECT_EQ(first, 'n');
    EXPECT_EQ(second, -1);
}

TEST(NativeProcess, EndProcessFlushesOutputAndExitsWithTheStatus)
{
    const RunResult run = run_child(fs::current_path(), {}, [] {
        // The text has no newline, so it may still sit in a buffer when the process ends. `%8ld`
        // pads 42 with six blanks, which with the blank in the format makes the seven expected
        // below.
        console_print("%s %04x %8ld|", "left", 0xbeef, 42L);
        end_process(EXIT_FATAL);
    });
    EXPECT_EQ(run.status, EXIT_FATAL);
    EXPECT_EQ(run.output, "left beef       42|");
}

TEST(NativeProcess, ProgramPathIsTheRunningExecutable)
{
    // The word passed in is not what comes back: the result is the absolute path of the executable
    // itself.
    const char* path = program_path("word0");
    EXPECT_TRUE(fs::path(path).is_absolute()) << path;
    // Ties the test to the name of its own executable; building it under another name means
    // changing this line.
    EXPECT_EQ(fs::path(path).filename(), "native_platform_test");
    EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

}  // namespace
