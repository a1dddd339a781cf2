// The operations as a user meets them: real patch executables, built from
// the real stub, run as processes on scratch directories.  Every run is
// judged by its exact console bytes, its exit status and the tree it leaves
// (contents, and where the operation promises them, times, permissions and
// the DOS attributes kept in user.DOSATTRIB).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "maker/archive_writer.h"
#include "support.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Tree = std::map<std::string, Bytes>;
using Ops = std::vector<PatchOp>;

// Exit status that expect_stopped demands of a run that ends early: no completion line and no
// stamp.
constexpr int kFatal = 21;
// Taken from the constants header when the test program starts, so the tests follow the value
// defined there and need no second copy of it.
const int kIncomplete = static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_INCOMPLETE"));
// The stamp holds this number as two bytes, low byte first, so 7 is expected on disk as 07 00.
constexpr std::uint16_t kPatchNumber = 7;

// Odd seconds: a DOS file time would lose them, a Linux one must not.
constexpr std::int32_t kTime = 1700000001;
// Differs from kTime and kOldTime, so a time check tells which entry set the time, or that none
// did.
constexpr std::int32_t kNewTime = 1234567891;
// What every file a test puts down carries, so that "unchanged" is visible.
constexpr std::int32_t kOldTime = 1000000000;

// The code of a patch entry written piece by piece.
constexpr std::uint16_t kCmdPatch = 2;

// The patcher builds a rebuilt file under this name directly in the target directory, whatever
// directory the old file is in. A test that needs that step to fail puts a directory of this name
// there.
const std::string kTempName = "VTmpFl69.pch";
// Written at the top of the target by a run that reaches its end. Scene::tree leaves it out and
// Scene::stamp reads it, so tests of the tree need not list it.
const std::string kStampName = "VORNPCH0.VER";

// Data that reads as the code 22 wherever it is taken for a code, so that a
// patcher which read passed-over data instead of moving past it stops with
// an illegal-code message.
Bytes decoy(std::size_t n)
{
    // Taken low byte first, the two bytes at an even offset give 0x0016, which is 22, and the two
    // at an odd offset give 0x1600. The size may be odd, in which case the last byte is 0x16.
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; i++)
        bytes[i] = (i % 2 == 0) ? 0x16 : 0x00;
    return bytes;
}

// Seconds and nanoseconds are returned together, so comparing with at_second also fails when a
// stray fraction of a second was left behind. A missing file throws and ends the test, so it can't
// pass for a file with some default time.
std::pair<std::int64_t, long> mtime(const fs::path& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// The counterpart of mtime for an expected value: the second itself with no nanoseconds, which is
// what an archive's whole-second times must give.
std::pair<std::int64_t, long> at_second(std::int64_t seconds) { return {seconds, 0}; }

// Zero nanoseconds are set as well, since a check against at_second would otherwise fail on a file
// that nobody touched.
void set_mtime(const fs::path& path, std::int64_t seconds)
{
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path.string());
}

// The attribute is text in base 16, with or without a leading 0x, and bit 0x2 is the hidden one:
// "0x2" gives true and "0x4" gives false. A file without the attribute makes getxattr return -1
// and counts as not hidden.
bool is_hidden(const fs::path& path)
{
    // getxattr adds no terminator. The buffer starts out as zeros and its last byte is never
    // offered to the call, so strtoul finds an end even when the value fills the rest.
    char value[64] = {};
    const ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    return n > 0 && (std::strtoul(value, nullptr, 16) & 0x2) != 0;
}

// Looks at the owner's mode bit and does not try to open the file, because an open by root
// succeeds whatever the bits say.
bool owner_can_write(const fs::path& path)
{
    return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Writes past the limit fail as they do on a full disk: the patcher inherits
// the limit, and with SIGXFSZ ignored a write beyond it comes back short or
// failed instead of ending the process.
class FileSizeLimit {
public:
    // Lowers the limit of the test process itself, which a child started afterwards inherits. The
    // object must therefore live for the whole run of the patcher and no longer, or the test's own
    // writes would meet the limit too.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // An ignored signal stays ignored across exec, while a handler would be reset to the
        // default action. That is why SIG_IGN reaches the patcher.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        // The soft limit alone is lowered. The hard limit stays as it was, because an unprivileged
        // process could not raise it again in the destructor.
        limited.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &limited) != 0)
            throw std::runtime_error("cannot limit the file size");
    }
    ~FileSizeLimit()
    {
        // The limit is lifted before the signal's old action returns, so there is no moment at
        // which a write of this process could hit the limit and be killed for it.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    // A copy would put the saved limit back a second time, and the first of the two to go would
    // lift the limit while the other still counted on it.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    // The state from before the constructor, both limits included, which the destructor puts back
    // unchanged.
    rlimit saved_ {};
    void (*previous_)(int) = SIG_DFL;
};

// One target directory T in a scratch directory, the patch executable beside
// it (never inside, so that it is no part of the tree), and the run.
class Scene {
public:
    // Uses tmp_ to form dir_, which works because tmp_ is declared first and members are
    // initialised in the order of their declaration.
    Scene() : dir_(tmp_ / "T") { fs::create_directory(dir_); }

    const fs::path& scratch() const { return tmp_.path(); }
    const fs::path& dir() const { return dir_; }
    // Takes a path as it is on disk, with '/' and the exact case. A path for a message goes
    // through at() instead, which joins with a backslash as the patcher does.
    fs::path file(std::string_view rel) const { return dir_ / rel; }
    std::string target() const { return dir_.string(); }
    // A path as the patcher builds it for its messages.
    std::string at(std::string_view name) const { return target() + "\\" + std::string(name); }

    // The time is set after the content, since writing the file would move its time to the
    // present. Tests then read kOldTime as proof that the file was left alone.
    void put(std::string_view rel, const Bytes& content) const
    {
        write_file(file(rel), content);
        set_mtime(file(rel), kOldTime);
    }
    // Text is stored as its bytes, so this gives the same file and the same kOldTime as the
    // overload for Bytes.
    void put(std::string_view rel, std::string_view text) const { put(rel, bytes_of(text)); }
    // Takes away the write bits of owner, group and others and leaves the other bits alone. Linux
    // decides on an unlink by the directory's permissions, not the file's, so where a test expects
    // such a file to survive, it is the patcher that has to look at the file's own bits.
    void put_read_only(std::string_view rel, const Bytes& content) const
    {
        put(rel, content);
        fs::permissions(file(rel),
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    // The attribute value is stored as text, "0x2" for hidden or "0x4" for system, without a
    // terminator. Setting an extended attribute does not change the modification time, so the file
    // still carries kOldTime.
    void put_with_attributes(std::string_view rel, const Bytes& content,
                             std::string_view attributes) const
    {
        put(rel, content);
        if (setxattr(file(rel).c_str(), "user.DOSATTRIB", attributes.data(), attributes.size(),
                     0) != 0)
            throw std::runtime_error("cannot set user.DOSATTRIB on " + std::string(rel));
    }
    // Makes missing parents too, so "data/Sub" needs no earlier call for "data".
    void make_dir(std::string_view rel) const { fs::create_directories(file(rel)); }

    // Runs with the target directory as its one argument, from the scratch
    // directory.
    RunResult run(const ArchiveWriter& archive, std::string_view answers = {},
                  std::optional<rlim_t> file_size_limit = {})
    {
        return run_as(archive, {target()}, scratch(), answers, file_size_limit);
    }

    // Builds the executable from the archive's present bytes and passes the arguments on as they
    // stand, so a test can use a relative or empty target together with a directory to start in.
    // The answers are the text the run gets to read when it asks.
    RunResult run_as(const ArchiveWriter& archive, const std::vector<std::string>& args,
                     const fs::path& cwd, std::string_view answers = {},
                     std::optional<rlim_t> file_size_limit = {})
    {
        // The executable is written before the file size limit is set. Under a limit of 2000 or
        // 50000 bytes this write could fail in the test process itself.
        const fs::path exe = make_patch_executable(scratch(), archive.bytes());
        std::vector<std::string> argv {exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Lives until the function returns, which is after run_program has its result. The tree is
        // then read, and the next scene set up, without the limit.
        std::optional<FileSizeLimit> limit;
        if (file_size_limit)
            limit.emplace(*file_size_limit);
        return run_program(argv, cwd, answers);
    }

    // The target's tree without the stamp, which every completed run writes.
    Tree tree() const
    {
        // The keys are relative paths, and directories end in '/' with empty content. Just the
        // stamp at the top of the target is dropped: a file of the same name in a subdirectory, as
        // in the purge tests, stays in the tree.
        Tree all = snapshot(dir_);
        all.erase(kStampName);
        return all;
    }

    // An absent stamp is told apart from an empty one, so expect_stopped can demand that none was
    // written.
    std::optional<Bytes> stamp() const
    {
        if (!fs::exists(file(kStampName)))
            return std::nullopt;
        return read_file(file(kStampName));
    }

    // The usual case: the run was given the absolute target, shows it unchanged in its opening,
    // and exits with 0.
    void expect_completed(const RunResult& result, const std::string& body) const
    {
        expect_completed(result, body, target());
    }
    // Compares the whole output, so any line that a test did not name makes it fail. shown_target
    // is the argument exactly as the run received it, because the opening repeats it that way. The
    // checks are EXPECT ones, so a wrong output does not hide a wrong status or stamp.
    void expect_completed(const RunResult& result, const std::string& body,
                          const std::string& shown_target, int status = 0) const
    {
        EXPECT_EQ(result.output, run_opening(shown_target) + body + completion_line);
        EXPECT_EQ(result.status, status);
        // For patch number 7 the two bytes are 7 & 0xFF = 7 and 7 >> 8 = 0.
        EXPECT_EQ(stamp(), (Bytes {kPatchNumber & 0xFF, kPatchNumber >> 8}));
    }

    // A run that reached its end with an entry that did not take effect.
    void expect_incomplete(const RunResult& result, const std::string& body) const
    {
        // Such a run still prints the completion line and writes its stamp; the exit status is the
        // one thing that gives the failure away.
        expect_completed(result, body, target(), kIncomplete);
    }

    // The body must be everything behind the opening, as no completion line follows. This also
    // demands that there is no stamp at all, so it can't be used on a scene where an earlier run
    // completed.
    void expect_stopped(const RunResult& result, const std::string& body) const
    {
        EXPECT_EQ(result.output, run_opening(target()) + body);
        EXPECT_EQ(result.status, kFatal);
        EXPECT_EQ(stamp(), std::nullopt);
    }

private:
    // Must stay ahead of dir_, whose initialiser is built from it.
    TempDir tmp_;
    fs::path dir_;
};

// The messages passed in end with their own newline, so an empty line stands between the message
// and the question. Nothing follows the question mark here: when the answer stops the run, the
// tests add the newline that the patcher prints then.
std::string question(const std::string& message)
{
    return "*ERROR: " + message + "\nDo you wish to continue anyway?";
}

// The line of a patch built and verified, but not put in place after an
// earlier failure of the run.
std::string not_replaced(const std::string& path)
{
    // Takes the full path as Scene::at builds it. The text goes behind the progress lines of the
    // patch, since the file is built and checked before it is held back.
    return "!!! '" + path + "' not replaced, as an earlier entry failed\n";
}

// The line of a patch whose file already holds its new content.
std::string up_to_date(const std::string& path) { return "'" + path + "' is already up to date\n"; }

// The progress of one copy that moves its bytes in one chunk.
std::string one_chunk(long origin) { return progress(origin) + progress_wipe; }

// Ten different bytes, so a copy from a wrong offset or of a wrong length shows in the result.
// Where a patch header is written by hand, the literal 10 is this length.
const Bytes kOld10 = bytes_of("abcdefghij");

// ---------------------------------------------------------------- Add file

TEST(AddFile, WritesContentAndExactTimeShowingEveryChunk)
{
    struct Case {
        const char* label;
        std::size_t size;
        std::string progress_lines;
    };
    // A chunk is 28672 bytes, and a progress line shows the offset at which each chunk starts.
    // 60000 bytes give lines at 0, 28672 and 57344, the last for 2656 bytes. Exactly 28672 bytes
    // give no second line, and an empty file gives just the wipe.
    const std::vector<Case> cases = {
        {"empty", 0, progress_wipe},
        {"a few bytes", 100, one_chunk(0)},
        {"exactly one chunk", 28672, one_chunk(0)},
        {"one byte over a chunk", 28673, progress(0) + progress(28672) + progress_wipe},
        {"three chunks", 60000,
         progress(0) + progress(28672) + progress(57344) + progress_wipe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        const Bytes content = sample(c.size);
        // Every case starts in a new directory, so neither a file nor a stamp of the case before
        // can help it pass.
        ArchiveWriter w(kPatchNumber);
        // The second entry shows that the first took exactly its data.
        w.add("NEW.DAT", kTime, content).add("AFTER.DAT", kNewTime, bytes_of("after")).end();
        const RunResult r = s.run(w);
        s.expect_completed(r, "Add   : NEW.DAT\n" + c.progress_lines +
                                  "Add   : AFTER.DAT\n" + one_chunk(0));
        EXPECT_EQ(s.tree(), (Tree {{"NEW.DAT", content}, {"AFTER.DAT", bytes_of("after")}}));
        EXPECT_EQ(mtime(s.file("NEW.DAT")), at_second(kTime));
        EXPECT_EQ(mtime(s.file("AFTER.DAT")), at_second(kNewTime));
    }
}

TEST(AddFile, RewritesAnExistingFileFoundWhateverTheCaseOfItsPath)
{
    // Setup runs on the new scene before the patcher. The name is the archive's spelling, while
    // after and written use the spelling on disk.
    struct Case {
        const char* label;
        std::function<void(const Scene&)> setup;
        const char* name;
        Tree after;
        const char* written;  // the file that gets the time
    };
    const Bytes fresh = bytes_of("fresh");
    // Parts of the path that exist keep the spelling they have on disk, and a part that is made
    // takes the archive's: DATA\NEW.DAT lands in data/NEW.DAT. The 5000 old bytes show that the
    // file is cut down to the five new ones and not just overwritten at its start.
    const std::vector<Case> cases = {
        {"same spelling, longer old content",
         [](const Scene& s) { s.put("F.DAT", sample(5000)); }, "F.DAT",
         {{"F.DAT", fresh}}, "F.DAT"},
        {"file in another case",
         [](const Scene& s) { s.put("f.dat", sample(5000)); }, "F.DAT",
         {{"f.dat", fresh}}, "f.dat"},
        {"directory in another case",
         [](const Scene& s) { s.make_dir("data"); }, "DATA\\NEW.DAT",
         {{"data/", {}}, {"data/NEW.DAT", fresh}}, "data/NEW.DAT"},
        {"two directory levels in another case",
         [](const Scene& s) { s.make_dir("data/Sub"); }, "DATA\\SUB\\NEW.DAT",
         {{"data/", {}}, {"data/Sub/", {}}, {"data/Sub/NEW.DAT", fresh}}, "data/Sub/NEW.DAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        c.setup(s);
        ArchiveWriter w(kPatchNumber);
        w.add(c.name, kTime, fresh).end();
        const RunResult r = s.run(w);
        // No directory line: the first create already finds the way.
        s.expect_completed(r, "Add   : " + std::string(c.name) + "\n" + one_chunk(0));
        EXPECT_EQ(s.tree(), c.after);
        EXPECT_EQ(mtime(s.file(c.written)), at_second(kTime));
    }
}

TEST(AddFile, AFileWrittenOverAHiddenOneIsOrdinary)
{
    Scene s;
    // "0x2" is the hidden bit. Rewriting the content alone would leave the attribute on the file,
    // so the last check asks for it separately from the tree.
    s.put_with_attributes("H.DAT", sample(50), "0x2");
    ArchiveWriter w(kPatchNumber);
    w.add("H.DAT", kTime, bytes_of("new")).end();
    const RunResult r = s.run(w);
    s.expect_completed(r, "Add   : H.DAT\n" + one_chunk(0));
    EXPECT_EQ(s.tree(), (Tree {{"H.DAT", bytes_of("new")}}));
    EXPECT_FALSE(is_hidden(s.file("H.DAT")));
}

TEST(AddFile, MakesMissingDirectoriesOutermostFirstAndReturnsToTheStartingDirectory)
{
    struct Case {
        const char* label;
        bool relative;
    };
    for (const Case& c : {Case {"absolute target", false}, Case {"relative target", true}}) {
        SCOPED_TRACE(c.label);
        Scene s;
        // The patcher puts the target into its messages as it was given, so the relative run is
        // expected to print T\A and not an absolute path.
        const std::string shown = c.relative ? "T" : s.target();
        ArchiveWriter w(kPatchNumber);
        // Both paths share A. The first entry has to make A and then A\B; the second finds A
        // already there and must announce and make A\C alone.
        w.add("A\\B\\F.DAT", kTime, bytes_of("fff")).add("A\\C\\G.DAT", kNewTime, bytes_of("ggg"))
            .end();
        // From the scratch directory: with a relative target the second walk
        // only lands in T when the first went back to where it started.
        const RunResult r = s.run_as(w, {shown}, s.scratch());
        s.expect_completed(r,
                           "Add   : A\\B\\F.DAT\n"
                           "Creating Directory: '" + shown + "\\A'\n"
                           "Creating Directory: '" + shown + "\\A\\B'\n" +
                               one_chunk(0) +
                               "Add   : A\\C\\G.DAT\n"
                               "Creating Directory: '" + shown + "\\A\\C'\n" +
                               one_chunk(0),
                           shown);
        EXPECT_EQ(s.tree(), (Tree {{"A/", {}},
                                   {"A/B/", {}},
                                   {"A/B/F.DAT", bytes_of("fff")},
                                   {"A/C/", {}},
                                   {"A/C/G.DAT", bytes_of("ggg")}}));
        EXPECT_EQ(mtime(s.file("A/B/F.DAT")), at_second(kTime));
        EXPECT_EQ(mtime(s.file("A/C/G.DAT")), at_second(kNewTime));
        // A walk that began from the wrong place would make A beside T. The snapshot covers the
        // scratch directory itself, where the right one appears below T/ and never as A/.
        EXPECT_EQ(snapshot(s.scratch()).count("A/"), 0u);
    }
}

TEST(AddFile, AsksWhenTheFileCannotBeCreatedAndOnlyYGoesOnBehindTheData)
{
    // The list made names the prefixes for which "Creating Directory" is printed although nothing
    // gets created: with A an ordinary file, the line for A appears and then the question.
    struct Obstacle {
        const char* label;
        std::function<void(const Scene&)> setup;
        const char* name;
        std::vector<std::string> made;  // prefixes the walk tries to make
    };
    const std::vector<Obstacle> obstacles = {
        {"read-only file of that name",
         [](const Scene& s) { s.put_read_only("F.DAT", bytes_of("keep")); }, "F.DAT", {}},
        {"directory of that name", [](const Scene& s) { s.make_dir("F.DAT"); }, "F.DAT", {}},
        {"a prefix that is a file", [](const Scene& s) { s.put("A", "plain"); }, "A\\F.DAT",
         {"A"}},
    };
    struct Answer {
        const char* keys;
        bool goes_on;
    };
    // Only a lower-case y goes on. The empty string is an input that ends before any answer and
    // counts as a refusal, as do a capital Y and a bare newline.
    const std::vector<Answer> answers = {
        {"y", true}, {"Y", false}, {"n", false}, {"\n", false}, {"", false}};

    // Three obstacles with five answers make fifteen runs, each in a scene of its own, since going
    // on changes the tree.
    for (const Obstacle& o : obstacles) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(std::string(o.label) + ", answer '" + a.keys + "'");
            Scene s;
            o.setup(s);
            const Tree before = s.tree();
            ArchiveWriter w(kPatchNumber);
            // More than a chunk of data that reads as an illegal code.
            w.add(o.name, kTime, decoy(30001)).add("NEXT.DAT", kTime, bytes_of("next")).end();
            const RunResult r = s.run(w, a.keys);

            std::string body = "Add   : " + std::string(o.name) + "\n";
            // These lines come before the question, because the patcher tries to make the
            // directories before it gives up on the file.
            for (const std::string& prefix : o.made)
                body += "Creating Directory: '" + s.at(prefix) + "'\n";
            body += question("Cannot create file '" + s.at(o.name) + "'\n");
            Tree after = before;
            // After y the run passes over the 30001 bytes of data and must find the next entry
            // exactly behind them. The run still counts as incomplete, since the first file was
            // never written.
            if (a.goes_on) {
                s.expect_incomplete(r, body + "Add   : NEXT.DAT\n" + one_chunk(0));
                after["NEXT.DAT"] = bytes_of("next");
            } else {
                // The added newline is the one printed after a refused question.
                s.expect_stopped(r, body + "\n");
            }
            EXPECT_EQ(s.tree(), after);
            // Chosen by the start of the label, so a new label for that obstacle must still begin
            // with "read-only" or these two checks drop out without a word.
            if (std::string(o.label).starts_with("read-only")) {
                EXPECT_EQ(mtime(s.file("F.DAT")), at_second(kOldTime));
                EXPECT_FALSE(owner_can_write(s.file("F.DAT")));
            }
        }
    }
}

TEST(AddFile, AnArchiveEndingInsideTheDataLeavesTheOldFileOrNone)
{
    // size is the length the entry announces and present the number of its data bytes left in the
    // archive.
    struct Case {
        const char* label;
        std::size_t size;
        std::size_t present;
        bool existed;
        std::string progress_lines;
    };
    // The progress line of a chunk is printed before the chunk is read, so it appears even when no
    // byte is there. With 30000 of 60000 bytes the first chunk is whole and the second, from
    // 28672, has 1328 bytes, so two lines show and no wipe follows.
    const std::vector<Case> cases = {
        {"in the first chunk", 100, 40, false, progress(0)},
        {"in a later chunk", 60000, 30000, false, progress(0) + progress(28672)},
        {"before any data byte", 10, 0, false, progress(0)},
        {"over a writable file of that name", 100, 40, true, progress(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        if (c.existed)
            s.put("F.DAT", "old content");
        ArchiveWriter w(kPatchNumber);
        w.add("F.DAT", kTime, sample(c.size));
        // The data is the last thing in the archive, as end() is not called, so cutting size -
        // present bytes from the end leaves exactly present of them: for 100 and 40, 60 bytes go.
        w.truncate(w.bytes().size() - (c.size - c.present));
        const RunResult r = s.run(w);
        // The unwiped progress line is overwritten from its start.
        s.expect_incomplete(r, "Add   : F.DAT\n" + c.progress_lines +
                                   "!!! Error reading patch file\n");
        // The file that was there keeps its content: the data went to the
        // temp file, which is gone.
        EXPECT_EQ(s.tree(), c.existed ? (Tree {{"F.DAT", bytes_of("old content")}}) : Tree {});
    }
}

// A failed read can only come from the archive's end, behind which no later
// command can stand, so the effect of a failed copy on the rest of the run
// is shown with a write that fails under a file size limit, as on a full
// disk: during the copy (the second chunk of a 60000-byte file under 50000),
// or only as the file closes (a small file's bytes wait in the platform's
// buffer until then).
TEST(AddFile, AFailedWriteRemovesTheFileAndKeepsLaterPatchesFromReplacingTheirs)
{
    struct Case {
        const char* label;
        std::size_t size;
        rlim_t file_size_limit;
        std::string progress_lines;
    };
    // The second chunk would reach 57344, past 50000, so the first failure comes while its
    // progress line still stands. In the other case the single chunk seems to succeed and is
    // wiped, and the 3000 bytes meet the limit of 2000 when they are written out at the close.
    const std::vector<Case> cases = {
        {"during the copy", 60000, 50000, progress(0) + progress(28672)},
        {"as the file closes", 3000, 2000, one_chunk(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        s.put("OLD.DAT", kOld10);
        s.put("GONE.DAT", "x");
        const Ops ops = {PatchOp::copy(0, 5), PatchOp::insert(bytes_of("xyz"))};
        ArchiveWriter w(kPatchNumber);
        // The entry that fails comes first, so the four commands behind it show what a failure
        // holds back: the patch is built but not put in place, while the add and the delete still
        // take effect.
        w.add("BIG.DAT", kTime, sample(c.size))
            .patch("OLD.DAT", kNewTime, kOld10, ops)
            .add("SMALL.DAT", kTime, bytes_of("small"))
            .remove("GONE.DAT")
            .end();
        const RunResult r = s.run(w, {}, c.file_size_limit);
        s.expect_incomplete(r, "Add   : BIG.DAT\n" + c.progress_lines +
                                   "!!! Error writing to file: " + s.at("BIG.DAT") + "\n" +
                                   "Patch : OLD.DAT\n" + one_chunk(0) + one_chunk(5) +
                                   not_replaced(s.at("OLD.DAT")) + "Add   : SMALL.DAT\n" +
                                   one_chunk(0) + "Delete: GONE.DAT\n");
        // BIG.DAT is missing altogether, with no part of it left behind, and OLD.DAT has its old
        // content although its patch was built without fault.
        EXPECT_EQ(s.tree(), (Tree {{"OLD.DAT", kOld10}, {"SMALL.DAT", bytes_of("small")}}));
        EXPECT_EQ(mtime(s.file("OLD.DAT")), at_second(kOldTime));
    }
}

// -------------------------------------------------------------- Patch file

TEST(PatchFile, RebuildsFromCopiesAndInsertsCountingProgressAcrossTheList)
{
    struct Case {
        const char* label;
        Bytes old;
        Ops ops;
        std::string progress_lines;
    };
    const Bytes big = sample(40000, 2);
    // Progress counts the bytes of the new file written so far, inserts included, and not offsets
    // in the old file. In the first case the steps of 3, 2 and 1 bytes start at 0, 3 and 5 and
    // give "cdeXYa". A step of length 0 prints just the wipe. In the last case the copy of 30000
    // starts at 3, so its second chunk shows 28675 and the next step 30003.
    const std::vector<Case> cases = {
        {"copies and inserts", kOld10,
         {PatchOp::copy(2, 3), PatchOp::insert(bytes_of("XY")), PatchOp::copy(0, 1)},
         one_chunk(0) + one_chunk(3) + one_chunk(5)},
        {"nothing but the end: an empty file", kOld10, {}, ""},
        {"copy and insert of length 0", kOld10,
         {PatchOp::copy(4, 0), PatchOp::insert({}), PatchOp::copy(9, 1), PatchOp::insert({})},
         progress_wipe + progress_wipe + one_chunk(0) + progress_wipe},
        {"repeated and overlapping ranges", kOld10,
         {PatchOp::copy(0, 4), PatchOp::copy(0, 4), PatchOp::copy(2, 6), PatchOp::copy(9, 1)},
         one_chunk(0) + one_chunk(4) + one_chunk(8) + one_chunk(14)},
        {"an old file of many chunks and a long insert", big,
         {PatchOp::copy(0, 40000), PatchOp::insert(sample(30000, 3))},
         progress(0) + progress(28672) + progress_wipe + progress(40000) + progress(68672) +
             progress_wipe},
        {"ranges out of order behind an insert", big,
         {PatchOp::insert(bytes_of("hdr")), PatchOp::copy(100, 30000), PatchOp::copy(0, 28672)},
         one_chunk(0) + progress(3) + progress(28675) + progress_wipe + one_chunk(30003)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        s.put("F.DAT", c.old);
        ArchiveWriter w(kPatchNumber);
        w.patch("F.DAT", kNewTime, c.old, c.ops).end();
        const RunResult r = s.run(w);
        s.expect_completed(r, "Patch : F.DAT\n" + c.progress_lines);
        // The expected content comes from the maker's own rebuild on the same steps, so the
        // patcher and the maker are held to one meaning of a list.
        EXPECT_EQ(s.tree(), (Tree {{"F.DAT", maker::rebuild(c.old, c.ops)}}));
        EXPECT_EQ(mtime(s.file("F.DAT")), at_second(kNewTime));
    }
}

TEST(PatchFile, BuildsAFileOfASubdirectoryInTheTargetAndMovesItThere)
{
    Scene s;
    s.put("SUB/F.DAT", kOld10);
    // A temp file made beside the old file could not be created.
    s.make_dir("SUB/" + kTempName);
    // The insert of two bytes in front shifts the copy, so its progress starts at 2.
    const Ops ops = {PatchOp::insert(bytes_of(">>")), PatchOp::copy(0, 10)};
    ArchiveWriter w(kPatchNumber);
    w.patch("SUB\\F.DAT", kNewTime, kOld10, ops).end();
    const RunResult r = s.run(w);
    s.expect_completed(r, "Patch : SUB\\F.DAT\n" + one_chunk(0) + one_chunk(2));
    // The directory that bears the temp name is still in SUB, and none of that name is left in the
    // target itself: the temp file was made at the top and then moved into SUB.
    EXPECT_EQ(s.tree(), (Tree {{"SUB/", {}},
                               {"SUB/" + kTempName + "/", {}},
                               {"SUB/F.DAT", bytes_of(">>abcdefghij")}}));
    EXPECT_EQ(mtime(s.file("SUB/F.DAT")), at_second(kNewTime));
}

TEST(PatchFile, TheRebuiltFileKeepsTheSpellingOfTheFileItReplaces)
{
    // Trees copied to Linux are often lower case while archives name files
    // in upper case: a patched file is no new file and keeps its own name.
    Scene s;
    // Both the directory and the file are lower case on disk, while the archive names both in
    // upper case. The printed line uses the archive's spelling and the tree must keep the one on
    // disk.
    s.put("sub/old.dat", kOld10);
    const Ops ops = {PatchOp::copy(0, 3)};
    ArchiveWriter w(kPatchNumber);
    w.patch("SUB\\OLD.DAT", kNewTime, kOld10, ops).end();
    const RunResult r = s.run(w);
    s.expect_completed(r, "Patch : SUB\\OLD.DAT\n" + one_chunk(0));
    EXPECT_EQ(s.tree(), (Tree {{"sub/", {}}, {"sub/old.dat", bytes_of("abc")}}));
}

TEST(PatchFile, TheRebuiltFileIsAnOrdinaryFileWhateverTheOldOneWas)
{
    Scene s;
    s.put_with_attributes("H.DAT", kOld10, "0x2");
    // Without this the last check would pass for no reason if the attribute had not been stored or
    // could not be read back.
    ASSERT_TRUE(is_hidden(s.file("H.DAT")));
    ArchiveWriter w(kPatchNumber);
    w.patch("H.DAT", kNewTime, kOld10, Ops {PatchOp::copy(0, 4)}).end();
    const RunResult r = s.run(w);
    s.expect_completed(r, "Patch : H.DAT\n" + one_chunk(0));
    EXPECT_EQ(s.tree(), (Tree {{"H.DAT", bytes_of("abcd")}}));
    EXPECT_FALSE(is_hidden(s.file("H.DAT")));
}

TEST(PatchFile, PassesOverAPatchWhoseOldFileIsMissingOrOfAnotherLength)
{
    // on_disk without a value means there is no file, which is not the same as the case of an
    // empty one. The message is a function because it may need a path that is not known until the
    // scene exists.
    struct Case {
        const char* label;
        std::optional<Bytes> on_disk;
        std::function<std::string(const Scene&)> message;
    };
    // Returns a message function for one actual length. It captures the pointer by value, which is
    // enough because the callers pass string literals that outlive it.
    auto size_changed = [](const char* actual) {
        return [=](const Scene&) {
            return "*WARNING: Can't patch (size changed from 10 to " + std::string(actual) + ")\n";
        };
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt,
         [](const Scene& s) { return "Cannot open '" + s.at("F.DAT") + "' for patching\n"; }},
        {"one byte longer", bytes_of("abcdefghijk"), size_changed("11")},
        {"one byte shorter", bytes_of("abcdefghi"), size_changed("9")},
        {"empty", Bytes {}, size_changed("0")},
    };
    const Bytes old_g = bytes_of("0123456789");
    const Ops ops_g = {PatchOp::copy(5, 5), PatchOp::insert(bytes_of("!"))};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        if (c.on_disk)
            s.put("F.DAT", *c.on_disk);
        s.put("G.DAT", old_g);
        ArchiveWriter w(kPatchNumber);
        // Written piece by piece, because the list has to hold values that no real patch would.
        // The header announces an old length of 10, which each of the files on disk misses.
        w.code(kCmdPatch).counted_name("F.DAT").patch_header(kNewTime, 10);
        // The insert is longer than a chunk and reads as illegal codes, and the copy lies far
        // outside any old file. Nothing is built here, so the CRC at the end has nothing to be
        // compared with and no CRC message is expected.
        w.patch_insert(decoy(40000))
            // A passed-over copy's operands are discarded, whatever they hold.
            .patch_copy(0xFFFFFFFF, 0xFFFFFFFF)
            .patch_insert(decoy(7))
            .patch_end(0x12345678);
        w.patch("G.DAT", kNewTime, old_g, ops_g).end();
        const RunResult r = s.run(w);

        // The next patch applies: nothing raised the run's failure.
        s.expect_incomplete(r, "Patch : F.DAT\n" + c.message(s) + "Patch : G.DAT\n" +
                                   one_chunk(0) + one_chunk(5));
        Tree after {{"G.DAT", bytes_of("56789!")}};
        if (c.on_disk)
            after["F.DAT"] = *c.on_disk;
        EXPECT_EQ(s.tree(), after);
        if (c.on_disk) {
            EXPECT_EQ(mtime(s.file("F.DAT")), at_second(kOldTime));
        }
        EXPECT_EQ(mtime(s.file("G.DAT")), at_second(kNewTime));
    }
}

TEST(PatchFile, AFailedPatchKeepsItsOldFileAndLaterPatchesAreBuiltButNotApplied)
{
    // list writes the sub-commands behind a header that is already correct, so each failure comes
    // from the list or from the limit and not from the check of the old length.
    struct Case {
        const char* label;
        Bytes old_f;
        std::function<void(ArchiveWriter&)> list;  // behind F.DAT's patch header
        std::function<std::string(const Scene&)> output;
        std::optional<rlim_t> file_size_limit;
    };
    const Bytes old_big = sample(60000, 4);
    const std::vector<Case> cases = {
        {"a copy past the old file's end", kOld10,
         [](ArchiveWriter& w) {
             // Bytes 8 to 12 are asked of a file of 10. The copy is read short, and the insert and
             // the end behind it must then be passed over.
             w.patch_copy(0, 4).patch_copy(8, 5).patch_insert(decoy(30)).patch_end(0);
         },
         [](const Scene&) {
             return one_chunk(0) + progress(4) + "!!! Error reading patch file\n";
         },
         std::nullopt},
        {"a stored CRC with leading zero digits", kOld10,
         [](ArchiveWriter& w) { w.patch_insert(bytes_of("123456789")).patch_end(0x0000abcd); },
         [](const Scene&) {
             // Standard CRC-32 of "123456789" is cbf43926, and 340bc6d9 is its complement: the
             // patcher's CRC leaves out the final inversion. The stored value is filled up to
             // eight places with blanks, not zeros.
             return one_chunk(0) +
                    "Crc Check Failed... patch unsuccessful\n"
                    "Patched Crc 340bc6d9 !=     abcd\n";
         },
         std::nullopt},
        {"an empty list with a wrong CRC", kOld10, [](ArchiveWriter& w) { w.patch_end(1); },
         [](const Scene&) {
             // With no byte written the CRC is still at its starting value, ffffffff.
             return std::string("Crc Check Failed... patch unsuccessful\n"
                                "Patched Crc ffffffff !=        1\n");
         },
         std::nullopt},
        {"a write that fails during a copy", old_big,
         [](ArchiveWriter& w) { w.patch_copy(0, 60000).patch_insert(decoy(30)).patch_end(0); },
         [](const Scene& s) {
             // The second chunk would end at 57344, past the limit of 50000. The message names the
             // temp file, as this is where the data goes.
             return progress(0) + progress(28672) + "!!! Error writing to file: " +
                    s.at(kTempName) + "\n";
         },
         50000},
        {"a write that fails only as the rebuilt file closes", old_big,
         [](ArchiveWriter& w) { w.patch_copy(0, 3000).patch_copy(6000, 3000).patch_end(0); },
         [](const Scene& s) {
             // Each copy of 3000 bytes ends normally and is wiped. Together they make 6000 bytes,
             // past the limit of 5000, and the failure shows up when the buffered bytes are
             // written at the close.
             return one_chunk(0) + one_chunk(3000) + "!!! Error writing to file: " +
                    s.at(kTempName) + "\n";
         },
         5000},
        {"a write that fails during an insert", kOld10,
         [](ArchiveWriter& w) {
             w.patch_copy(0, 10).patch_insert(decoy(60000)).patch_insert(decoy(30)).patch_end(0);
         },
         [](const Scene& s) {
             // The insert starts at 10, so its second chunk shows 28682 and would end at 57354,
             // beyond 50000. The second insert is passed over without progress.
             return one_chunk(0) + progress(10) + progress(28682) +
                    "!!! Error writing to file: " + s.at(kTempName) + "\n";
         },
         50000},
    };
    const Bytes old_g = bytes_of("0123456789");
    const Ops ops_g = {PatchOp::copy(0, 3), PatchOp::insert(bytes_of("!"))};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        s.put("F.DAT", c.old_f);
        s.put("G.DAT", old_g);
        s.put("D.DAT", "doomed");
        ArchiveWriter w(kPatchNumber);
        // The header carries the real length of the old file, so the patcher goes on to build and
        // does not stop at a changed size.
        w.code(kCmdPatch).counted_name("F.DAT").patch_header(
            kNewTime, static_cast<std::int32_t>(c.old_f.size()));
        c.list(w);
        // A patch, an add, a delete and a touch follow the failure. Only the patch is held back,
        // and it is built in full before that.
        w.patch("G.DAT", kNewTime, old_g, ops_g)
            .add("H.DAT", kTime, bytes_of("h"))
            .remove("D.DAT")
            .touch("G.DAT", kTime)
            .end();
        const RunResult r = s.run(w, {}, c.file_size_limit);
        // The later patch shows its line and its progress, nothing else;
        // the other commands still take effect.
        s.expect_incomplete(r, "Patch : F.DAT\n" + c.output(s) + "Patch : G.DAT\n" +
                                   one_chunk(0) + one_chunk(3) + not_replaced(s.at("G.DAT")) +
                                   "Add   : H.DAT\n" + one_chunk(0) +
                                   "Delete: D.DAT\nTouch : G.DAT\n");
        EXPECT_EQ(s.tree(), (Tree {{"F.DAT", c.old_f}, {"G.DAT", old_g}, {"H.DAT", bytes_of("h")}}));
        EXPECT_EQ(mtime(s.file("F.DAT")), at_second(kOldTime));
        // The touch behind the held-back patch has worked on the old G.DAT, so it has its old
        // content with the time kTime.
        EXPECT_EQ(mtime(s.file("G.DAT")), at_second(kTime));
    }
}

TEST(PatchFile, AReadOnlyOldFileStaysAndTheRebuiltFileIsLeftInTheTempFile)
{
    // The second name shows that the rebuilt file stays at the top of the target even when the old
    // one is in a subdirectory.
    for (const std::string name : {"RO.DAT", "SUB\\RO.DAT"}) {
        SCOPED_TRACE(name);
        Scene s;
        const std::string rel = name == "RO.DAT" ? "RO.DAT" : "SUB/RO.DAT";
        s.put_read_only(rel, kOld10);
        const Ops ops = {PatchOp::copy(5, 5), PatchOp::insert(bytes_of("+"))};
        ArchiveWriter w(kPatchNumber);
        w.patch(name, kNewTime, kOld10, ops).end();
        const RunResult r = s.run(w);
        s.expect_incomplete(r, "Patch : " + name + "\n" + one_chunk(0) + one_chunk(5) +
                                   "*WARNING (477): Cannot delete '" + s.at(name) + "'\n");
        // The temp file holds the complete new content, "fghij" copied from offset 5 and the
        // inserted "+". This failure comes after the build, so the result is left for the user.
        Tree after {{rel, kOld10}, {kTempName, bytes_of("fghij+")}};
        if (rel != name)
            after["SUB/"] = {};
        EXPECT_EQ(s.tree(), after);
        EXPECT_EQ(mtime(s.file(rel)), at_second(kOldTime));
        EXPECT_FALSE(owner_can_write(s.file(rel)));
    }
}

TEST(PatchFile, ACannotDeleteWarningKeepsNoLaterPatchFromItsPlace)
{
    Scene s;
    s.put_read_only("RO.DAT", kOld10);
    s.put("G.DAT", "0123456789");
    ArchiveWriter w(kPatchNumber);
    // A rebuilt file that can't be put in place makes the run incomplete, but unlike a failed
    // build it does not hold back later patches. The temp file left by the first is in the way of
    // the second, which has to replace it.
    w.patch("RO.DAT", kNewTime, kOld10, Ops {PatchOp::copy(0, 2)})
        .patch("G.DAT", kNewTime, bytes_of("0123456789"), Ops {PatchOp::copy(8, 2)})
        .end();
    const RunResult r = s.run(w);
    s.expect_incomplete(r, "Patch : RO.DAT\n" + one_chunk(0) + "*WARNING (477): Cannot delete '" +
                               s.at("RO.DAT") + "'\n" + "Patch : G.DAT\n" + one_chunk(0));
    // The second patch made the temp file anew and moved it into place.
    EXPECT_EQ(s.tree(), (Tree {{"RO.DAT", kOld10}, {"G.DAT", bytes_of("89")}}));
    EXPECT_EQ(mtime(s.file("G.DAT")), at_second(kNewTime));
}

TEST(PatchFile, AsksWhenTheTempFileCannotBeCreated)
{
    for (const std::string answer : {"y", "n", ""}) {
        SCOPED_TRACE("answer '" + answer + "'");
        Scene s;
        s.put("F.DAT", kOld10);
        s.put("GONE.DAT", "x");
        // A directory under the temp name makes creating the file fail whatever the permissions
        // are.
        s.make_dir(kTempName);
        const Tree before = s.tree();
        ArchiveWriter w(kPatchNumber);
        w.code(kCmdPatch).counted_name("F.DAT").patch_header(kNewTime, 10);
        // After y this whole list must be passed over to reach the delete. Its insert is longer
        // than one chunk and would give illegal codes if it were read as commands.
        w.patch_copy(0, 10).patch_insert(decoy(40000)).patch_end(0);
        w.remove("GONE.DAT").end();
        const RunResult r = s.run(w, answer);
        const std::string body =
            "Patch : F.DAT\n" + question("Cannot create temp file '" + s.at(kTempName) + "'\n");
        Tree after = before;
        if (answer == "y") {
            s.expect_incomplete(r, body + "Delete: GONE.DAT\n");
            after.erase("GONE.DAT");
        } else {
            s.expect_stopped(r, body + "\n");
        }
        EXPECT_EQ(s.tree(), after);
        EXPECT_EQ(mtime(s.file("F.DAT")), at_second(kOldTime));
    }
}

TEST(PatchFile, StopsOnACodeThatIsNoSubCommand)
{
    struct Case {
        std::uint16_t code;
        const char* message;
    };
    // Of the codes tried, 0, 2 and 3 are reported as a bad ending and 4, 22 and 0xABCD as illegal
    // commands. Both messages show the code as four hex digits in lower case behind a $.
    const std::vector<Case> cases = {
        {0, "*ERROR: Bad ending to patch list ($0000)\n"},
        {2, "*ERROR: Bad ending to patch list ($0002)\n"},
        {3, "*ERROR: Bad ending to patch list ($0003)\n"},
        {4, "*ERROR: Got illegal commands $0004\n"},
        {22, "*ERROR: Got illegal commands $0016\n"},
        {0xABCD, "*ERROR: Got illegal commands $abcd\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Scene s;
        s.put("F.DAT", kOld10);
        ArchiveWriter w(kPatchNumber);
        w.code(kCmdPatch).counted_name("F.DAT").patch_header(kNewTime, 10);
        // The bad code follows a complete insert and is itself followed by a valid end and another
        // entry, so a patcher that skipped it would find a proper way on and add NEXT.DAT.
        w.patch_insert(bytes_of("AB")).code(c.code).patch_end(0);
        w.add("NEXT.DAT", kTime, bytes_of("next")).end();
        // The y is there to show that no question is asked: the run stops although an answer to go
        // on is waiting.
        const RunResult r = s.run(w, "y");
        s.expect_stopped(r, "Patch : F.DAT\n" + one_chunk(0) + c.message);
        // The stop leaves the half-built temp file where it is.
        EXPECT_EQ(s.tree(), (Tree {{"F.DAT", kOld10}, {kTempName, bytes_of("AB")}}));
    }
}

TEST(PatchFile, StopsOnACodeThatIsNoSubCommandWhilePassingOver)
{
    // Each reason is a way to get into passing over a list: setup prepares the disk, list_start
    // adds the sub-commands that cause it, and output is what has been printed by then. temp_left
    // says whether a temp file had been created and so remains after the stop.
    struct Reason {
        const char* label;
        std::function<void(const Scene&)> setup;
        std::function<void(ArchiveWriter&)> list_start;
        std::function<std::string(const Scene&)> output;
        std::string answers;
        bool temp_left;
    };
    const std::vector<Reason> reasons = {
        {"missing old file", [](const Scene&) {}, [](ArchiveWriter&) {},
         [](const Scene& s) { return "Cannot open '" + s.at("F.DAT") + "' for patching\n"; }, "",
         false},
        {"old file of another length", [](const Scene& s) { s.put("F.DAT", "abcdefghijk"); },
         [](ArchiveWriter&) {},
         [](const Scene&) {
             return std::string("*WARNING: Can't patch (size changed from 10 to 11)\n");
         },
         "", false},
        {"a failed copy", [](const Scene& s) { s.put("F.DAT", kOld10); },
         [](ArchiveWriter& w) { w.patch_copy(8, 5); },
         [](const Scene&) { return progress(0) + "!!! Error reading patch file\n"; }, "", true},
        {"a temp file that cannot be created, answered y",
         [](const Scene& s) {
             s.put("F.DAT", kOld10);
             s.make_dir(kTempName);
         },
         [](ArchiveWriter&) {},
         [](const Scene& s) {
             return question("Cannot create temp file '" + s.at(kTempName) + "'\n");
         },
         "y", false},
    };
    struct Code {
        std::uint16_t code;
        const char* shown;
    };
    // While passing over, code 2 is reported as illegal like the others, and codes are shown
    // without a $ or leading zeros. While building, the same code 2 is a bad ending shown as
    // $0002.
    const std::vector<Code> codes = {{22, "16"}, {2, "2"}, {0xABCD, "abcd"}};
    for (const Reason& reason : reasons) {
        for (const Code& code : codes) {
            SCOPED_TRACE(std::string(reason.label) + ", code " + code.shown);
            Scene s;
            reason.setup(s);
            const Tree before = s.tree();
            ArchiveWriter w(kPatchNumber);
            w.code(kCmdPatch).counted_name("F.DAT").patch_header(kNewTime, 10);
            reason.list_start(w);
            // The insert must be passed over by its length, so the code behind it is the first one
            // that can be illegal. Stopping inside the 40 bytes would show 16 for every code.
            w.patch_insert(decoy(40)).code(code.code).patch_end(0);
            w.add("NEXT.DAT", kTime, bytes_of("next")).end();
            const RunResult r = s.run(w, reason.answers);
            // Printed directly: no "*ERROR: " in front, no question after.
            s.expect_stopped(r, "Patch : F.DAT\n" + reason.output(s) +
                                    "*ERROR (194): Got illegal commands " + code.shown + "\n");
            Tree after = before;
            // The failed copy is the first step of its list and was read short, so the temp file
            // was created but is empty.
            if (reason.temp_left)
                after[kTempName] = {};
            EXPECT_EQ(s.tree(), after);
        }
    }
}

TEST(PatchFile, AnArchiveEndingBeforeTheListEndsLeavesTheOldFile)
{
    // One archive is built and the offsets where its pieces begin are noted on the way. Each case
    // then cuts a copy at a point given from these offsets, so the numbers stay right if a piece
    // in front changes its size.
    ArchiveWriter full(kPatchNumber);
    full.code(kCmdPatch).counted_name("F.DAT");
    const std::size_t header_at = full.bytes().size();
    full.patch_header(kNewTime, 10);
    const std::size_t list_at = full.bytes().size();
    full.patch_copy(0, 3);
    const std::size_t insert_at = full.bytes().size();
    full.patch_insert(bytes_of("WXYZ"));
    const std::size_t end_at = full.bytes().size();
    // The CRC is the right one for "abcWXYZ", so the cut is the sole reason why the patch does not
    // apply.
    full.patch_end(maker::stored_crc(bytes_of("abcWXYZ")));

    const std::string cut_short = "!!! Patch list cut short by the end of the archive\n";
    struct Case {
        const char* label;
        std::size_t size;
        std::string output;
    };
    // A sub-command is a code of two bytes followed by four-byte numbers. The insert therefore has
    // its length at +2 and its data at +6: a cut at +4 is inside the length, and one at +8 leaves
    // two of the four data bytes. Ending inside data is a read error with its progress line
    // standing; ending anywhere else reports a list cut short.
    const std::vector<Case> cases = {
        {"inside the patch header", header_at + 5, cut_short},
        {"before the first sub-command", list_at, cut_short},
        {"inside a copy's operands", list_at + 6, cut_short},
        {"behind a complete copy", insert_at, one_chunk(0) + cut_short},
        {"inside a sub-command code", insert_at + 1, one_chunk(0) + cut_short},
        {"inside an insert's length", insert_at + 4, one_chunk(0) + cut_short},
        {"inside an insert's data", insert_at + 8,
         one_chunk(0) + progress(3) + "!!! Error reading patch file\n"},
        {"inside the stored CRC", end_at + 3, one_chunk(0) + one_chunk(3) + cut_short},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        s.put("F.DAT", kOld10);
        // Works on a copy, since truncate changes the archive and the next case needs the full
        // one.
        ArchiveWriter w = full;
        w.truncate(c.size);
        const RunResult r = s.run(w);
        s.expect_incomplete(r, "Patch : F.DAT\n" + c.output);
        EXPECT_EQ(s.tree(), (Tree {{"F.DAT", kOld10}}));
        EXPECT_EQ(mtime(s.file("F.DAT")), at_second(kOldTime));
    }
}

TEST(PatchFile, PassedOverPatchesGiveBackTheirWorkMemory)
{
    Scene s;
    s.put("SHORT.DAT", "abc");
    s.put("G.DAT", kOld10);
    ArchiveWriter w(kPatchNumber);
    std::string expected;
    // Twelve rounds pass over twenty-four patches, half for a missing file and half for a wrong
    // length. Memory kept by either kind would add up before the two entries that follow.
    for (int i = 0; i < 12; i++) {
        w.patch("MISSING.DAT", kNewTime, kOld10, Ops {PatchOp::insert(decoy(10))});
        w.patch("SHORT.DAT", kNewTime, kOld10, Ops {PatchOp::copy(0, 10)});
        expected += "Patch : MISSING.DAT\nCannot open '" + s.at("MISSING.DAT") +
                    "' for patching\n"
                    "Patch : SHORT.DAT\n*WARNING: Can't patch (size changed from 10 to 3)\n";
    }
    // The add and the patch at the end need their own work memory, so they show that enough is
    // left for both.
    w.add("NEW.DAT", kTime, bytes_of("new"))
        .patch("G.DAT", kNewTime, kOld10, Ops {PatchOp::copy(1, 2)})
        .end();
    const RunResult r = s.run(w);
    s.expect_incomplete(r, expected + "Add   : NEW.DAT\n" + one_chunk(0) + "Patch : G.DAT\n" +
                               one_chunk(0));
    EXPECT_EQ(s.tree(), (Tree {{"SHORT.DAT", bytes_of("abc")},
                               {"G.DAT", bytes_of("bc")},
                               {"NEW.DAT", bytes_of("new")}}));
}

// ------------------------------------------------------------- Delete file

TEST(DeleteFile, RemovesAWritableFileAndNamesItAsTheArchiveDoes)
{
    // after is the tree that must remain and status the expected exit status, 0 unless a case says
    // otherwise.
    struct Case {
        const char* label;
        std::function<void(const Scene&)> setup;
        const char* name;
        std::string output;
        Tree after;
        int status = 0;  // a file still there makes the run incomplete
    };
    // The Delete line appears only when a file has gone. A missing file or a directory of that
    // name gives no line and still counts as complete; a read-only file gives no line either, but
    // leaves the run incomplete. In a line the archive's spelling is used, even where the disk has
    // another case.
    const std::vector<Case> cases = {
        {"a file", [](const Scene& s) {
             s.put("OLD.DAT", "o");
             s.put("KEEP.DAT", "k");
         },
         "OLD.DAT", "Delete: OLD.DAT\n", {{"KEEP.DAT", bytes_of("k")}}},
        {"a file in a subdirectory", [](const Scene& s) { s.put("SUB/OLD.DAT", "o"); },
         "SUB\\OLD.DAT", "Delete: SUB\\OLD.DAT\n", {{"SUB/", {}}}},
        {"a path in another case", [](const Scene& s) { s.put("sub/old.dat", "o"); },
         "SUB\\OLD.DAT", "Delete: SUB\\OLD.DAT\n", {{"sub/", {}}}},
        {"a name beginning with two dots", [](const Scene& s) { s.put("..OLD", "o"); }, "..OLD",
         "Delete: ..OLD\n", {}},
        {"a missing file", [](const Scene& s) { s.put("KEEP.DAT", "k"); }, "OLD.DAT", "",
         {{"KEEP.DAT", bytes_of("k")}}},
        {"a missing subdirectory", [](const Scene&) {}, "NONE\\OLD.DAT", "", {}},
        {"a read-only file", [](const Scene& s) { s.put_read_only("OLD.DAT", bytes_of("o")); },
         "OLD.DAT", "", {{"OLD.DAT", bytes_of("o")}}, kIncomplete},
        {"an empty directory", [](const Scene& s) { s.make_dir("OLD.DAT"); }, "OLD.DAT", "",
         {{"OLD.DAT/", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        c.setup(s);
        ArchiveWriter w(kPatchNumber);
        w.remove(c.name).end();
        const RunResult r = s.run(w);
        s.expect_completed(r, c.output, s.target(), c.status);
        EXPECT_EQ(s.tree(), c.after);
    }
}

// -------------------------------------------------------------- Touch file

TEST(TouchFile, SetsTheTimeOfAWritableFileAndNothingElse)
{
    // file is null where there is nothing to look at. time is the expected time, and it also
    // decides the expected status: kTime means that the touch worked.
    struct Case {
        const char* label;
        std::function<void(const Scene&)> setup;
        const char* name;
        Tree after;
        const char* file;  // the file whose time is looked at, if any
        std::int64_t time;
    };
    // The Touch line is printed in every case, even when the time can't be set. Unlike a delete, a
    // touch of a missing file leaves the run incomplete, so the two cases without a file carry the
    // time 0 to differ from kTime.
    const std::vector<Case> cases = {
        {"a file", [](const Scene& s) { s.put("F.DAT", "content"); }, "F.DAT",
         {{"F.DAT", bytes_of("content")}}, "F.DAT", kTime},
        {"a path in another case", [](const Scene& s) { s.put("sub/f.dat", "content"); },
         "SUB\\F.DAT", {{"sub/", {}}, {"sub/f.dat", bytes_of("content")}}, "sub/f.dat", kTime},
        {"a read-only file", [](const Scene& s) { s.put_read_only("F.DAT", bytes_of("ro")); },
         "F.DAT", {{"F.DAT", bytes_of("ro")}}, "F.DAT", kOldTime},
        {"a missing file", [](const Scene&) {}, "F.DAT", {}, nullptr, 0},
        {"a missing subdirectory", [](const Scene&) {}, "NONE\\F.DAT", {}, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        c.setup(s);
        ArchiveWriter w(kPatchNumber);
        w.touch(c.name, kTime).end();
        const RunResult r = s.run(w);
        // A time that could not be set leaves the run incomplete.
        s.expect_completed(r, "Touch : " + std::string(c.name) + "\n", s.target(),
                           c.time == kTime ? 0 : kIncomplete);
        EXPECT_EQ(s.tree(), c.after);
        if (c.file != nullptr) {
            EXPECT_EQ(mtime(s.file(c.file)), at_second(c.time));
        }
    }
}

// ------------------------------------------------------------- Purge files

struct Entry {
    // hidden and system become DOS attributes on the file, read_only becomes missing write bits,
    // and directory makes an empty directory.
    enum Kind { file, read_only, hidden, system, directory } kind;
    std::string path;  // relative to the target, with '/'
};

// Each file holds its own path as content, so kept can build the expected tree from names alone
// and a mix-up of files would show.
void lay_out(const Scene& s, const std::vector<Entry>& entries)
{
    for (const Entry& e : entries) {
        switch (e.kind) {
        case Entry::file: s.put(e.path, e.path); break;
        // The content is the path here too, as for the other kinds of file; what differs is the
        // bits or the attribute.
        case Entry::read_only: s.put_read_only(e.path, bytes_of(e.path)); break;
        case Entry::hidden: s.put_with_attributes(e.path, bytes_of(e.path), "0x2"); break;
        case Entry::system: s.put_with_attributes(e.path, bytes_of(e.path), "0x4"); break;
        case Entry::directory: s.make_dir(e.path); break;
        }
    }
}

// The tree lay_out makes, less what a purge removed.
Tree kept(const std::vector<std::string>& paths)
{
    // A path ending in '/' stands for a directory and gets empty content, as in a snapshot.
    // Directories must be listed by the caller: "SUB/C.TXT" does not bring "SUB/" with it.
    Tree tree;
    for (const std::string& p : paths)
        tree[p] = p.ends_with('/') ? Bytes {} : bytes_of(p);
    return tree;
}

TEST(PurgeFiles, RemovesOrdinaryMatchesInByteOrderAndSparesTheProtectedOnes)
{
    using E = Entry;
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        const char* pattern;
        std::string output;
        std::vector<std::string> left;
    };
    // Purge prints names without their directory, spelled as on disk. Matching ignores case, so
    // *.DAT takes a2.dat, but the order goes by byte values: capitals, then _, then small letters.
    // ABC.VOR has seven characters and is spared, while AB.VOR with six goes, and so does
    // ABC.VORX, whose ending differs.
    const std::vector<Case> cases = {
        {"a pattern in a subdirectory",
         {{E::file, "SUB/A.BAK"}, {E::file, "SUB/B.BAK"}, {E::file, "SUB/C.TXT"},
          {E::file, "X.BAK"}},
         "SUB\\*.BAK", "Delete: A.BAK\nDelete: B.BAK\n", {"SUB/", "SUB/C.TXT", "X.BAK"}},
        {"a subdirectory written with a slash",
         {{E::file, "SUB/A.BAK"}, {E::file, "SUB/C.TXT"}}, "SUB/*.BAK", "Delete: A.BAK\n",
         {"SUB/", "SUB/C.TXT"}},
        {"a subdirectory in another case", {{E::file, "sub/A.BAK"}, {E::file, "sub/C.TXT"}},
         "SUB\\*.BAK", "Delete: A.BAK\n", {"sub/", "sub/C.TXT"}},
        {"no wildcard",
         {{E::file, "ONE.TXT"}, {E::file, "ONE.TX"}, {E::file, "ONE.TXTX"}, {E::file, "TWO.TXT"}},
         "ONE.TXT", "Delete: ONE.TXT\n", {"ONE.TX", "ONE.TXTX", "TWO.TXT"}},
        {"*.* takes every ordinary file of its directory only",
         {{E::file, "README"}, {E::file, "A.TXT"}, {E::file, "B.DAT"}, {E::file, "SUB/IN.DAT"}},
         "*.*", "Delete: A.TXT\nDelete: B.DAT\nDelete: README\n", {"SUB/", "SUB/IN.DAT"}},
        {"* takes names without an extension only",
         {{E::file, "README"}, {E::file, "A.TXT"}, {E::file, "B.DAT"}}, "*",
         "Delete: README\n", {"A.TXT", "B.DAT"}},
        {"names of seven or more characters ending in .VOR are spared",
         {{E::file, "ABC.VOR"}, {E::file, "abc.vor"}, {E::file, "ABCD.VoR"}, {E::file, "AB.VOR"},
          {E::file, "A.VOR"}, {E::file, "ABC.VORX"}},
         "*.*", "Delete: A.VOR\nDelete: AB.VOR\nDelete: ABC.VORX\n",
         {"ABC.VOR", "ABCD.VoR", "abc.vor"}},
        {"the stamp's name is spared when the file is not hidden",
         {{E::file, "SUB/VORNPCH0.VER"}, {E::file, "SUB/X.VER"}}, "SUB\\*.VER",
         "Delete: X.VER\n", {"SUB/", "SUB/VORNPCH0.VER"}},
        {"the stamp's name in another case",
         {{E::file, "SUB/vornPch0.Ver"}, {E::file, "SUB/X.VER"}}, "SUB\\*.*",
         "Delete: X.VER\n", {"SUB/", "SUB/vornPch0.Ver"}},
        {"hidden and system files and directories are neither removed nor named",
         {{E::file, "N.DAT"}, {E::hidden, "H.DAT"}, {E::system, "S.DAT"},
          {E::directory, "D.DAT"}, {E::file, "Z.DAT"}},
         "*.DAT", "Delete: N.DAT\nDelete: Z.DAT\n", {"D.DAT/", "H.DAT", "S.DAT"}},
        {"a read-only match stays and later matches still go",
         {{E::file, "A.DAT"}, {E::read_only, "B.DAT"}, {E::file, "C.DAT"}}, "*.DAT",
         "Delete: A.DAT\nDelete: C.DAT\n", {"B.DAT"}},
        {"ascending byte order of the names",
         {{E::file, "b.dat"}, {E::file, "C.DAT"}, {E::file, "a2.dat"}, {E::file, "_X.DAT"},
          {E::file, "A.DAT"}},
         "*.DAT", "Delete: A.DAT\nDelete: C.DAT\nDelete: _X.DAT\nDelete: a2.dat\nDelete: b.dat\n",
         {}},
        {"a missing subdirectory", {{E::file, "X.BAK"}}, "NONE\\*.BAK", "", {"X.BAK"}},
        {"no match", {{E::file, "X.BAK"}}, "*.ZZZ", "", {"X.BAK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        lay_out(s, c.entries);
        ArchiveWriter w(kPatchNumber);
        w.purge(c.pattern).end();
        const RunResult r = s.run(w);
        // A match that stays leaves the run incomplete.
        const bool read_only = std::string(c.label).starts_with("a read-only");
        // The expected status depends on the label of the case starting with "a read-only", so
        // that label and this test have to change together.
        s.expect_completed(r, c.output, s.target(), read_only ? kIncomplete : 0);
        EXPECT_EQ(s.tree(), kept(c.left));
        if (read_only) {
            EXPECT_FALSE(owner_can_write(s.file("B.DAT")));
        }
    }
}

TEST(PurgeFiles, SparesTheStampThePatcherWrote)
{
    Scene s;
    s.put("A.DAT", "a");
    // An archive with no entries and the number 6 runs just to leave a stamp. The second run must
    // then replace it, as expect_completed asks for the number 7.
    ArchiveWriter first(kPatchNumber - 1);
    first.end();
    s.run(first);
    // If the first run left no stamp there would be nothing to spare, and the rest would prove
    // nothing.
    ASSERT_TRUE(s.stamp().has_value());

    ArchiveWriter w(kPatchNumber);
    w.purge("*.*").end();
    const RunResult r = s.run(w);
    // This is where the sparing shows: a purged stamp would add a Delete line to the output. The
    // tree can't tell, since it leaves the stamp out and the run writes a new one at its end.
    s.expect_completed(r, "Delete: A.DAT\n");
    EXPECT_EQ(s.tree(), Tree {});
}

TEST(PurgeFiles, WorksForEveryWayOfWritingTheTargetDirectory)
{
    // from_target selects the directory to start in, because an empty argument means the current
    // directory and so has to be run from inside T.
    struct Spelling {
        const char* label;
        std::function<std::string(const Scene&)> argument;
        bool from_target;  // run inside the target directory
    };
    const std::vector<Spelling> spellings = {
        {"as it is", [](const Scene& s) { return s.target(); }, false},
        {"with a trailing slash", [](const Scene& s) { return s.target() + "/"; }, false},
        {"with a trailing backslash", [](const Scene& s) { return s.target() + "\\"; }, false},
        {"relative", [](const Scene&) { return std::string("T"); }, false},
        {"empty, from inside it", [](const Scene&) { return std::string(); }, true},
    };
    for (const Spelling& sp : spellings) {
        SCOPED_TRACE(sp.label);
        Scene s;
        lay_out(s, {{Entry::file, "A.BAK"}, {Entry::file, "C.TXT"}, {Entry::file, "SUB/B.BAK"}});
        const std::string argument = sp.argument(s);
        ArchiveWriter w(kPatchNumber);
        // The two patterns make the patcher join the target with a bare name and with a
        // subdirectory, so a separator missing or doubled after "T/" or an empty target would show
        // in one of them.
        w.purge("*.BAK").purge("SUB\\*.BAK").end();
        const RunResult r =
            s.run_as(w, {argument}, sp.from_target ? s.dir() : s.scratch());
        // The opening shows the argument as it was written, trailing separator or emptiness
        // included, while the Delete lines are the same for every spelling.
        s.expect_completed(r, "Delete: A.BAK\nDelete: B.BAK\n", argument);
        EXPECT_EQ(s.tree(), kept({"C.TXT", "SUB/"}));
    }
}

}  // namespace
}  // namespace vorn::test
