// Whole runs of real patch executables: the stub with an archive behind it,
// started as a process on a real scratch directory.  Each test compares the
// exact bytes on standard output, the exit status and the tree left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "support.h"

namespace {

using namespace vorn::test;
using vorn::maker::ArchiveWriter;
using vorn::maker::PatchOp;
using Tree = std::map<std::string, Bytes>;

// The status a run ends with when it stops early, be it on a fatal message or because the user
// declined the gate's question. Where a test that expects it also compares the tree, no new stamp
// is there.
constexpr int kFatal = 21;
// Read from the program's own constants header, so a change there reaches these tests without an
// edit here. It is expected where a run got as far as the completion line and wrote its stamp
// although some entry failed on the way.
const int kIncomplete = static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_INCOMPLETE"));
// A completed run leaves this file in the target, so it belongs in the expected tree of such a
// run, and its absence shows that the run stopped before the end.
const std::string kStamp = "VORNPCH0.VER";
// 2023-11-14 22:13:20 UTC, a time every file system keeps.
constexpr std::int32_t kTime = 1700000000;

// The stamp is two bytes, low byte first, whatever the order of the host: 500 is 0x01F4 and gives
// F4 01.
Bytes stamp_of(std::uint16_t number)
{
    return {static_cast<std::uint8_t>(number & 0xFF), static_cast<std::uint8_t>(number >> 8)};
}

// What the loop and add_file print for an Add whose content fits in one
// chunk.
std::string added(const std::string& name)
{
    // The progress figure is shown once, at 0, and then wiped, because a single chunk finishes the
    // file. A test whose Add also makes a directory has to spell its output out, since that
    // message comes between the two parts joined here.
    return "Add   : " + name + "\n" + progress(0) + progress_wipe;
}

// Gives whole seconds, or -1 when the file cannot be examined, so that a missing file shows up as
// a failed comparison in the calling test.
std::int64_t mtime_of(const fs::path& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return -1;
    return status.st_mtim.tv_sec;
}

// The function has to return void because ASSERT_EQ leaves by a plain return. A failure is
// recorded against the test, but it ends only this helper, and the caller runs on.
void set_mtime(const fs::path& path, std::int64_t seconds)
{
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A scratch directory holding the target directory T, and the patch
// executable in a directory of its own, so that a snapshot of the scratch
// shows everything a run did in or near the target.
struct Scene {
    // The order of these members matters, as they are initialised from top to bottom: root needs
    // scratch to exist, and target is built from root.
    TempDir bin;
    TempDir scratch;
    // Symbolic links are resolved here because the tests compare printed paths byte for byte. With
    // no argument the patcher prints the current directory as the system reports it, which would
    // differ from a path that still has a link in it.
    fs::path root = fs::canonical(scratch.path());
    fs::path target = root / "T";
    fs::path exe;

    Scene() { fs::create_directory(target); }

    // Runs the patch with args behind the program path, in cwd (the
    // scratch directory when none is given).
    RunResult run_with(const Bytes& archive, const std::vector<std::string>& args,
                       std::string_view input = {}, const fs::path& cwd = {})
    {
        // The executable is written anew on every call, so one scene can run several archives in
        // turn. Its resolved path is kept in exe for the messages that name the program, which
        // means exe is empty until the first run.
        exe = fs::canonical(make_patch_executable(bin.path(), archive));
        std::vector<std::string> argv = {exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, cwd.empty() ? root : cwd, input);
    }

    // Runs the patch with the target directory as its one argument.
    RunResult run(const Bytes& archive, std::string_view input = {})
    {
        return run_with(archive, {target.string()}, input);
    }

    // Holds only for a run that was given the absolute target path. A test that passes another
    // spelling, or none, calls run_opening with the text it expects to be shown.
    std::string opening() const { return run_opening(target.string()); }
    // The target as the patcher joins names to it.
    std::string in_target(const std::string& name) const { return target.string() + "\\" + name; }
    // Paths in this tree are relative to the target and use forward slashes, with a directory
    // shown by a trailing slash and no content. Times are not part of it, so tests that care about
    // them call mtime_of as well.
    Tree target_tree() const { return snapshot(target); }
    // Also sees files beside the target, whose own entries then start with "T/". Use it where a
    // run could wrongly reach outside the target.
    Tree whole_tree() const { return snapshot(root); }
    // The name is a native relative path such as "TEMP/X.BAK", unlike names in an archive, which
    // mostly use backslashes.
    void put(const std::string& name, std::string_view content) const
    {
        write_file(target / name, content);
    }
};

// A directory below base whose absolute path is exactly length bytes long,
// made of components short enough for any file system.
fs::path deep_directory(const fs::path& base, std::size_t length)
{
    std::string path = base.string();
    while (path.size() < length) {
        // What is left for a name once the slash is counted. From 20 bytes to 423: left is 402, so
        // 200 are taken and the path is 221 long; left is then 201, and taking 200 would leave
        // room for a slash alone, so 100 are taken, giving 322; the last 100 end at exactly 423.
        std::size_t left = length - path.size() - 1;
        // Never leave a remainder too short for a component of its own.
        std::size_t component = left > 200 ? (left - 200 < 2 ? 100 : 200) : left;
        path += "/" + std::string(component, 'd');
    }
    fs::create_directories(path);
    return path;
}

// Runs program from cwd with standard input at its end, after prepare has
// run in the child; exec_program then starts it.  For the conditions
// run_program cannot set up: a current directory that is gone, or a
// program that is no longer where it was started from.
RunResult run_child(const fs::path& cwd, const std::function<void()>& prepare,
                    const std::function<void()>& exec_program)
{
    // Only standard output goes through this pipe; standard error stays that of the test program.
    int from_child[2];
    if (pipe(from_child) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // Reading from here gives the end of input at once, so a program that asks a question
        // cannot keep the test waiting for a key.
        int null_input = ::open("/dev/null", O_RDONLY);
        dup2(null_input, 0);
        dup2(from_child[1], 1);
        // Descriptor 1 now refers to the pipe, so the two originals are closed before the program
        // starts. A spare write end held open by it would do no good, and the read end belongs to
        // the parent.
        close(from_child[0]);
        close(from_child[1]);
        // This has to come before prepare, which may remove the very directory entered here. A
        // child that cannot get in ends with 127, a status no test expects.
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        prepare();
        exec_program();
        // Reached only when exec_program returned, that is, when the program could not be started.
        // The child leaves by _exit so that it does not flush buffers or run exit handlers copied
        // from the test process.
        _exit(127);
    }
    // The parent must give up its own write end first, or the read below would never see the end
    // of the output and would wait for ever.
    close(from_child[1]);
    RunResult result;
    char buffer[4096];
    ssize_t n;
    // The output is drained before the child is waited for. The other way round, a child that
    // printed more than the pipe holds would block in its write while the parent blocked in
    // waitpid.
    while ((n = read(from_child[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<std::size_t>(n));
    close(from_child[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A death by signal is mapped as shells do it, so signal 11 gives 139 and cannot be taken for
    // one of the patcher's own statuses used here.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

// The largest piece a copy moves at once.
long chunk_size() { return constant_from_source(VORN_CONSTANTS_H, "WORK_BUFFER_SIZE"); }

// The smallest archive that leaves a visible trace. Tests of early stops use it too: if A.TXT is
// missing afterwards, no command was carried out.
Bytes simple_archive(std::uint16_t number)
{
    return ArchiveWriter(number).add("A.TXT", kTime, bytes_of("abc")).end().take();
}

// ---- the executable and its archive ---------------------------------------

TEST(ArchiveOpening, StubIsExactlyTheArchiveOffsetLong)
{
    // The archive is put straight behind the stub, so it begins where the stub ends. If the two
    // numbers part, the program looks for its header in the wrong place and the other tests here
    // fail along with this one.
    EXPECT_EQ(static_cast<long>(fs::file_size(VORN_STUB)),
              constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET"));
}

TEST(ArchiveOpening, ProgramThatCannotBeOpenedByItsPathStopsAtOnce)
{
    Scene scene;
    const fs::path exe = fs::canonical(make_patch_executable(scene.bin.path(), simple_archive(1)));
    // Started from an open handle, then removed: the system still names the
    // running program by its former path, where nothing can be opened now.
    int program = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    // The file goes before the child is started, while the open handle keeps its contents alive.
    // That is why the child must use fexecve and not a path.
    fs::remove(exe);
    const std::string target = scene.target.string();
    RunResult result = run_child(
        scene.root, [] {},
        [&] {
            // The first argument is deliberately not the path of the program. The message expected
            // below names the real path, which shows that the program does not find itself through
            // this argument.
            char* argv[] = {const_cast<char*>("PATCH.EXE"), const_cast<char*>(target.c_str()),
                            nullptr};
            fexecve(program, argv, environ);
        });
    close(program);

    // The kernel marks the path of a removed program so.
    EXPECT_EQ(result.output,
              "*ERROR (497): Cannot open database '" + exe.string() + " (deleted)'\n");
    EXPECT_EQ(result.status, kFatal);
    EXPECT_EQ(scene.target_tree(), Tree{});
}

TEST(ArchiveOpening, ArchiveWithoutTheMagicAtTheOffsetIsNoDatabase)
{
    // Takes a four-letter literal, whose fifth element is the closing NUL and is left out. All
    // else in the archive is in order, so the magic alone accounts for the refusal.
    auto with_magic = [](const char (&magic)[5]) {
        ArchiveWriter writer(1);
        const std::uint8_t bytes[4] = {std::uint8_t(magic[0]), std::uint8_t(magic[1]),
                                       std::uint8_t(magic[2]), std::uint8_t(magic[3])};
        return writer.magic(bytes).add("A.TXT", kTime, bytes_of("abc")).end().take();
    };
    // A sound archive moved back by one zero byte, to show that the magic is looked for at the
    // offset only and not searched for.
    Bytes shifted = {0x00};
    const Bytes good = simple_archive(1);
    shifted.insert(shifted.end(), good.begin(), good.end());

    struct Case {
        const char* what;
        Bytes archive;
    };
    // A whole header is 268 bytes, so the cut to 267 is the longest one that is still refused,
    // although its magic is right. The cut to 6 keeps the four bytes of the magic and the two of
    // the patch number.
    const Case cases[] = {
        {"the stub alone", {}},
        {"the magic's two words swapped", with_magic("OV0R")},
        {"the magic in lower case", with_magic("0rov")},
        {"the magic's bytes reversed", with_magic("VOR0")},
        {"a header one byte short", ArchiveWriter(1).truncate(267).take()},
        {"the magic and the patch number alone", ArchiveWriter(1).truncate(6).take()},
        {"the archive one byte behind the offset", shifted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        RunResult result = scene.run(c.archive);
        // The path in scene.exe is valid here because scene.run has just set it, and it is
        // different for each scene.
        EXPECT_EQ(result.output, "*ERROR: File '" + scene.exe.string() + "' NOT a VORN Database\n");
        EXPECT_EQ(result.status, kFatal);
        EXPECT_EQ(scene.target_tree(), Tree{});
    }
}

TEST(ArchiveOpening, MessagesNameTheProgramByThePathTheSystemResolves)
{
    Scene scene;
    // The wrong magic serves only to provoke a message that contains the program's path.
    const Bytes archive = ArchiveWriter(1).magic({{'0', 'r', 'o', 'v'}}).take();
    const fs::path exe = fs::canonical(make_patch_executable(scene.bin.path(), archive));
    fs::create_symlink(exe, scene.bin.path() / "LINK");
    // Started through a relative link: the message still gives the file.
    RunResult result = run_program({"./LINK", scene.target.string()}, scene.bin.path());
    EXPECT_EQ(result.output, "*ERROR: File '" + exe.string() + "' NOT a VORN Database\n");
    EXPECT_EQ(result.status, kFatal);
}

TEST(ArchiveOpening, HeadersDifferingOnlyInUnusedFieldsAreTreatedAlike)
{
    // Bytes 262 to 267 are the last six of the 268-byte header. Filling them must change neither
    // the output nor the stamp, and the same holds for the two directory strings given to the
    // writer below.
    Bytes odd_tail = simple_archive(4);
    for (std::size_t i = 262; i < 268; i++)
        odd_tail[i] = 0xA5;
    const Bytes archives[] = {
        simple_archive(4),
        ArchiveWriter(4, "C:\\GAME", "D:\\SAVE\\GAME").add("A.TXT", kTime, bytes_of("abc")).end().take(),
        odd_tail,
    };
    for (const Bytes& archive : archives) {
        Scene scene;
        RunResult result = scene.run(archive);
        EXPECT_EQ(result.output, scene.opening() + added("A.TXT") + completion_line);
        EXPECT_EQ(result.status, 0);
        const Tree expected = {{"A.TXT", bytes_of("abc")}, {kStamp, stamp_of(4)}};
        EXPECT_EQ(scene.target_tree(), expected);
    }
}

// ---- the run from start to end ---------------------------------------------

TEST(Run, HeaderAloneCompletesAndWritesTheHiddenStamp)
{
    // With no entry at all, the end of the file directly behind the header is a proper end of the
    // list, so the run completes and stamps.
    Scene scene;
    RunResult result = scene.run(ArchiveWriter(7).take());
    EXPECT_EQ(result.output, scene.opening() + completion_line);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(scene.target_tree(), (Tree{{kStamp, stamp_of(7)}}));

    char value[16];
    // An attribute's value comes back without a closing NUL, so the length returned here is needed
    // to build the string from the buffer.
    ssize_t length = getxattr((scene.target / kStamp).c_str(), "user.DOSATTRIB", value, sizeof value);
    if (length < 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no user attributes on this file system";
    // Bit 0x2 is the hidden flag of the DOS attributes. If the attribute is missing, length is
    // negative and an empty string is compared, so the test fails without touching the unset
    // buffer.
    EXPECT_EQ(std::string(value, length > 0 ? length : 0), "0x2");
}

TEST(Run, EveryCommandInOneRun)
{
    Scene scene;
    // Must equal the GAME.EXE written below, because a patch compares the old length it carries
    // with the file and passes over its list when they differ.
    const Bytes old_game = bytes_of("abcdefghij");
    scene.put("README.TXT", "old readme");
    scene.put("GAME.EXE", "abcdefghij");
    scene.put("OLD.TXT", "bye");
    scene.put("TEMP/X.BAK", "backup");
    scene.put("TEMP/X.DAT", "data");
    // The first copy takes "abc" from offset 0, the insert brings "XYZ", and the second copy takes
    // "hij" from offset 7, which makes "abcXYZhij" and drops "defg".
    const std::vector<PatchOp> ops = {PatchOp::copy(0, 3), PatchOp::insert(bytes_of("XYZ")),
                                      PatchOp::copy(7, 3)};
    // README.TXT is added first and touched later, so its final time must be kTime + 40. The time
    // from the Add would mean that Touch did nothing or that the entries ran out of order.
    const Bytes archive = ArchiveWriter(2)
                              .add("README.TXT", kTime, bytes_of("new readme"))
                              .remove("OLD.TXT")
                              .patch("GAME.EXE", kTime + 20, old_game, ops)
                              .touch("README.TXT", kTime + 40)
                              .purge("TEMP\\*.BAK")
                              .end()
                              .take();

    RunResult result = scene.run(archive);
    // The progress figures 0, 3 and 6 are the bytes already put into the new file before each of
    // the three pieces, not offsets in the old one, where the last piece starts at 7. Purge prints
    // the bare name of the file it found, without TEMP.
    EXPECT_EQ(result.output, scene.opening() + added("README.TXT") + "Delete: OLD.TXT\n" +
                                 "Patch : GAME.EXE\n" + progress(0) + progress_wipe + progress(3) +
                                 progress_wipe + progress(6) + progress_wipe +
                                 "Touch : README.TXT\n" + "Delete: X.BAK\n" + completion_line);
    EXPECT_EQ(result.status, 0);
    const Tree expected = {
        {"GAME.EXE", bytes_of("abcXYZhij")},
        {"README.TXT", bytes_of("new readme")},
        {"TEMP/", {}},
        {"TEMP/X.DAT", bytes_of("data")},
        {kStamp, stamp_of(2)},
    };
    EXPECT_EQ(scene.target_tree(), expected);
    EXPECT_EQ(mtime_of(scene.target / "GAME.EXE"), kTime + 20);
    EXPECT_EQ(mtime_of(scene.target / "README.TXT"), kTime + 40);
}

TEST(Run, ListEndsAtTheEndOfFileOrAtEndAndNothingBehindEndIsRead)
{
    // Hands out a writer with the Add already in it, so the cases differ only in what follows that
    // entry.
    auto start = [] {
        ArchiveWriter writer(3);
        writer.add("A.TXT", kTime, bytes_of("abc"));
        return writer;
    };
    struct Case {
        const char* what;
        Bytes archive;
    };
    // All four must end alike. If the commands behind CMD_END were read, B.TXT would appear, A.TXT
    // would be deleted again and the code 0xFFFF would stop the run, so the third case would fail
    // visibly.
    const Case cases[] = {
        {"the end of the file", start().take()},
        {"CMD_END", start().end().take()},
        {"CMD_END, then more commands and an illegal code",
         start().end().add("B.TXT", kTime, bytes_of("b")).remove("A.TXT").code(0xFFFF).take()},
        {"CMD_END, then a lone odd byte", start().end().raw(bytes_of("\x01")).take()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        RunResult result = scene.run(c.archive);
        EXPECT_EQ(result.output, scene.opening() + added("A.TXT") + completion_line);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(scene.target_tree(), (Tree{{"A.TXT", bytes_of("abc")}, {kStamp, stamp_of(3)}}));
    }
}

TEST(Run, TargetIsTheOneArgumentOrElseTheCurrentDirectory)
{
    // Here shown is the text expected in the banner, which repeats the argument as it was typed:
    // "T" stays "T" and an empty argument stays empty. With no argument the absolute path of the
    // current directory is shown instead.
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(const Scene&)> args;
        bool from_target;  // run in the target rather than in the scratch
        std::function<std::string(const Scene&)> shown;
    };
    auto target = [](const Scene& s) { return s.target.string(); };
    const Case cases[] = {
        {"one absolute argument", [](const Scene& s) { return std::vector{s.target.string()}; },
         false, target},
        {"one relative argument", [](const Scene&) { return std::vector<std::string>{"T"}; },
         false, [](const Scene&) { return std::string("T"); }},
        {"one empty argument", [](const Scene&) { return std::vector<std::string>{""}; }, true,
         [](const Scene&) { return std::string(); }},
        {"no argument", [](const Scene&) { return std::vector<std::string>{}; }, true, target},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.put("X.OLD", "old");
        // A file that matches the purge pattern but lies in a sibling of the target. It must
        // survive, which proves that the pattern was applied in the right directory.
        write_file(scene.root / "OTHER" / "X.OLD", "elsewhere");
        const Bytes archive =
            ArchiveWriter(3).add("A.TXT", kTime, bytes_of("abc")).purge("*.OLD").end().take();
        RunResult result = scene.run_with(archive, c.args(scene), {},
                                          c.from_target ? scene.target : scene.root);
        EXPECT_EQ(result.output, run_opening(c.shown(scene)) + added("A.TXT") +
                                     "Delete: X.OLD\n" + completion_line);
        EXPECT_EQ(result.status, 0);
        const Tree expected = {
            {"OTHER/", {}},
            {"OTHER/X.OLD", bytes_of("elsewhere")},
            {"T/", {}},
            {"T/A.TXT", bytes_of("abc")},
            {"T/" + kStamp, stamp_of(3)},
        };
        EXPECT_EQ(scene.whole_tree(), expected);
    }
}

TEST(Run, TwoOrMoreArgumentsStopBeforeAnythingIsChanged)
{
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(const Scene&)> args;
    };
    // The first argument is a usable directory in both cases, so a program that just ignored the
    // rest would change files and be caught by the comparison of the trees.
    const Case cases[] = {
        {"two arguments",
         [](const Scene& s) { return std::vector{(s.root / "OTHER").string(), std::string("x")}; }},
        {"three arguments",
         [](const Scene& s) {
             return std::vector{s.target.string(), s.target.string(), std::string("T")};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.put("X.OLD", "old");
        write_file(scene.root / "OTHER" / "X.OLD", "elsewhere");
        const Tree before = scene.whole_tree();
        const Bytes archive =
            ArchiveWriter(3).add("A.TXT", kTime, bytes_of("abc")).purge("*.OLD").end().take();
        const std::vector<std::string> args = c.args(scene);
        // Started inside the target, so that falling back to the current directory would also
        // remove X.OLD and show.
        RunResult result = scene.run_with(archive, args, {}, scene.target);
        // Only the second argument is named, even when a third one follows.
        EXPECT_EQ(result.output, "*ERROR: Give one target directory only, not also '" + args[1] +
                                     "'\n");
        EXPECT_EQ(result.status, kFatal);
        EXPECT_EQ(scene.whole_tree(), before);
    }
}

TEST(Run, TargetWithTrailingSeparatorIsUsedUnchanged)
{
    struct Case {
        const char* separator;
        const char* joined_with;  // what join_path puts between it and a name
    };
    // A trailing backslash already counts as the separator, so nothing is put behind it. A
    // trailing slash does not, and the joined path then reads "T/\GONE.TXT".
    const Case cases[] = {{"\\", ""}, {"/", "\\"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.separator);
        Scene scene;
        scene.put("X.OLD", "old");
        const std::string argument = scene.target.string() + c.separator;
        // The patch of a file that is not there makes the program print a joined path, which is
        // how the joining can be checked. It also makes the status kIncomplete, while the purge
        // behind it still runs.
        const Bytes archive = ArchiveWriter(3)
                                  .add("A.TXT", kTime, bytes_of("abc"))
                                  .patch("GONE.TXT", kTime, bytes_of("xyz"),
                                         std::vector{PatchOp::insert(bytes_of("new"))})
                                  .purge("*.OLD")
                                  .end()
                                  .take();
        RunResult result = scene.run_with(archive, {argument});
        EXPECT_EQ(result.output, run_opening(argument) + added("A.TXT") + "Patch : GONE.TXT\n" +
                                     "Cannot open '" + argument + c.joined_with +
                                     "GONE.TXT' for patching\n" + "Delete: X.OLD\n" +
                                     completion_line);
        EXPECT_EQ(result.status, kIncomplete);
        EXPECT_EQ(scene.target_tree(), (Tree{{"A.TXT", bytes_of("abc")}, {kStamp, stamp_of(3)}}));
    }
}

TEST(Run, DirectoryThatCannotBeListedStopsBeforeTheBanner)
{
    struct Case {
        const char* what;
        std::function<std::string(Scene&)> prepare;  // gives the argument
        bool from_target;
    };
    const Case cases[] = {
        {"a directory that does not exist",
         [](Scene& s) { return (s.root / "NOPE").string(); }, false},
        {"a file",
         [](Scene& s) {
             write_file(s.root / "FILE.TXT", "not a directory");
             return (s.root / "FILE.TXT").string();
         },
         false},
        {"a relative name missing from the current directory",
         [](Scene&) { return std::string("T"); }, true},
        {"a stamp holding 65535",
         [](Scene& s) {
             // This directory exists, yet the answer is the same message as for a missing one.
             // 65535 is the highest number that two bytes can hold.
             write_file(s.target / kStamp, stamp_of(0xFFFF));
             return s.target.string();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        // Must run before the snapshot below, as it may create the file or the stamp the case is
        // about.
        const std::string argument = c.prepare(scene);
        const Tree before = scene.whole_tree();
        RunResult result = scene.run_with(simple_archive(1), {argument}, {},
                                          c.from_target ? scene.target : scene.root);
        EXPECT_EQ(result.output, "*ERROR: Cannot find directory '" + argument + "'\n");
        EXPECT_EQ(result.status, kFatal);
        EXPECT_EQ(scene.whole_tree(), before);
    }
}

TEST(Run, CurrentDirectoryThatIsGoneStopsTheRun)
{
    Scene scene;
    const fs::path gone = scene.root / "GONE";
    fs::create_directory(gone);
    const std::string exe =
        fs::canonical(make_patch_executable(scene.bin.path(), simple_archive(1))).string();
    // The child enters the directory and then removes it from under itself, so the program starts
    // with a current directory that no longer has a path. The executable is given by an absolute
    // path and can still be found.
    RunResult result = run_child(
        gone, [&] { rmdir(gone.c_str()); },
        [&] {
            // No target is passed, so the program has to fall back on the current directory. As
            // that has no name any more, the message shows a dot.
            char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
            execv(argv[0], argv);
        });
    EXPECT_EQ(result.output, "*ERROR: Cannot find directory '.'\n");
    EXPECT_EQ(result.status, kFatal);
}

// ---- the patch-number gate --------------------------------------------------

TEST(Gate, StampDecidesWhetherToAskAndOnlyLowerCaseYGoesOn)
{
    // An empty stamp means that no file is written at all, which is a different case from a file
    // that holds 0. Both let the run go on without a question.
    struct Case {
        const char* what;
        std::optional<std::uint16_t> stamp;
        std::uint16_t number;
        std::string input;
        const char* asked;  // the next number as printed, or none
        bool goes_on;
    };
    // The gate stays silent only when there is no stamp, when it holds 0, or when the archive's
    // number is the stamp plus one; any other number asks, lower ones and the same one included.
    // The pairs past 32767 and 40000 would fail if the numbers were handled as signed 16-bit
    // values.
    const Case cases[] = {
        {"no stamp", std::nullopt, 7, "", nullptr, true},
        {"a stamp holding 0", 0, 500, "", nullptr, true},
        {"the next number", 9, 10, "", nullptr, true},
        {"the next number past 32767", 32767, 32768, "", nullptr, true},
        {"the next number past 40000", 40000, 40001, "", nullptr, true},
        {"a later number, y", 9, 12, "y", "010", true},
        {"the same patch again, y", 9, 9, "y", "010", true},
        {"an earlier number, y", 12, 10, "y", "013", true},
        {"upper-case Y", 9, 12, "Y", "010", false},
        {"n", 9, 12, "n", "010", false},
        {"Enter", 9, 12, "\n", "010", false},
        {"Escape", 9, 12, "\x1b", "010", false},
        {"the end of input", 9, 12, "", "010", false},
        {"y only after another key", 9, 12, "ny", "010", false},
        {"one digit padded to three", 6, 9, "n", "007", false},
        {"four digits", 999, 1, "n", "1000", false},
        {"an unsigned 16-bit number", 40000, 1, "n", "40001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        if (c.stamp)
            write_file(scene.target / kStamp, stamp_of(*c.stamp));
        const Tree before = scene.target_tree();
        RunResult result = scene.run(simple_archive(c.number), c.input);

        // The number printed is the stamp plus one, not that of the archive, padded to at least
        // three digits: a stamp of 12 gives "013" and 999 gives "1000". The x's in front are
        // literal text.
        const std::string question =
            c.asked == nullptr
                ? std::string()
                : "*ERROR: Directory already patched, next patch will be xxxxx" +
                      std::string(c.asked) + "\n" + "\nDo you wish to continue anyway?";
        if (c.goes_on) {
            // After y the banner follows on the question's line.
            EXPECT_EQ(result.output,
                      question + scene.opening() + added("A.TXT") + completion_line);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(scene.target_tree(),
                      (Tree{{"A.TXT", bytes_of("abc")}, {kStamp, stamp_of(c.number)}}));
        } else {
            // A refusal only ends the question's line. No banner is printed, and the first key
            // decides, so "ny" is refused although a y follows.
            EXPECT_EQ(result.output, question + "\n");
            EXPECT_EQ(result.status, kFatal);
            EXPECT_EQ(scene.target_tree(), before);
        }
    }
}

// ---- the command loop --------------------------------------------------------

TEST(CommandLoop, CodeThatIsNoCommandStopsTheRunWithoutAStamp)
{
    struct Case {
        std::uint16_t code;
        const char* shown;
    };
    // The code is printed in lower-case hexadecimal without a prefix, so 20 appears as "14". Codes
    // 20 and 23 do have a meaning inside a patch list, as copy and end, but are no commands out
    // here.
    const Case cases[] = {{5, "5"},     {7, "7"},        {20, "14"},      {21, "15"},
                          {22, "16"},   {23, "17"},      {0xABCD, "abcd"}, {0xFFFF, "ffff"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Scene scene;
        // The illegal code stands between two good entries: A.TXT shows that earlier work is kept,
        // and the missing B.TXT that nothing behind the code is carried out.
        const Bytes archive = ArchiveWriter(1)
                                  .add("A.TXT", kTime, bytes_of("abc"))
                                  .code(c.code)
                                  .add("B.TXT", kTime, bytes_of("b"))
                                  .end()
                                  .take();
        RunResult result = scene.run(archive);
        EXPECT_EQ(result.output, scene.opening() + added("A.TXT") + "*ERROR: Got illegal command " +
                                     c.shown + "\n");
        EXPECT_EQ(result.status, kFatal);
        // What came before stays done.
        EXPECT_EQ(scene.target_tree(), (Tree{{"A.TXT", bytes_of("abc")}}));
    }
}

// The entry with code, a name of n bytes given raw, and for the commands
// that have them the fixed operands and data of a well-formed entry.
Bytes entry_with_raw_name(std::uint16_t code, std::uint16_t n, const Bytes& name)
{
    ArchiveWriter writer(1);
    // The count n is written as given and need not agree with the number of bytes that follow, so
    // a case can state a false length.
    writer.code(code).counted_name_raw(n, name);
    if (code == 0)
        writer.i32(kTime).i32(3).raw(bytes_of("abc"));
    if (code == 4)
        writer.i32(kTime);
    return writer.end().take();
}

TEST(CommandLoop, MalformedNameStopsTheRunBeforeItsEntryStarts)
{
    // Well formed but one byte too long, since the count includes the zero byte and 128 is the
    // most that is taken.
    Bytes name_129(128, 'A');
    name_129.push_back(0);
    const Bytes abc = bytes_of("ABC");
    struct Case {
        const char* what;
        std::uint16_t code;
        std::uint16_t n;
        Bytes name;
    };
    const Case cases[] = {
        {"Add with n = 0", 0, 0, {}},
        {"Touch with n = 0", 4, 0, {}},
        {"Delete with n = 129", 1, 129, name_129},
        {"Purge with n = 65535", 6, 65535, Bytes(200, '*')},
        {"Delete without a zero byte", 1, 3, abc},
        {"Patch without a zero byte", 2, 3, abc},
        {"Add of 128 bytes without a zero byte", 0, 128, Bytes(128, 'A')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        // The unterminated names spell "ABC", so this is the file that Delete would remove if the
        // missing zero byte were overlooked.
        scene.put("ABC", "must stay");
        const Tree before = scene.target_tree();
        RunResult result = scene.run(entry_with_raw_name(c.code, c.n, c.name));
        EXPECT_EQ(result.output, scene.opening() + "*ERROR: Bad name in patch archive (length " +
                                     std::to_string(c.n) + ")\n");
        EXPECT_EQ(result.status, kFatal);
        EXPECT_EQ(scene.target_tree(), before);
    }
}

TEST(CommandLoop, NamesAtTheEdgesOfTheFormatAreTaken)
{
    Scene scene;
    scene.put("AB", "to delete");
    // With its zero byte this name has a count of 128, the largest allowed and the counterpart of
    // the 129 refused above.
    const std::string longest(127, 'N');
    const Bytes archive = ArchiveWriter(1)
                              .add(longest, kTime, bytes_of("abc"))
                              // n = 1: the empty name, which names no file.
                              .code(1)
                              .counted_name_raw(1, Bytes{0})
                              // The name ends at its first zero byte.
                              .code(1)
                              .counted_name_raw(6, Bytes{'A', 'B', 0, 'X', 'Y', 'Z'})
                              .end()
                              .take();
    RunResult result = scene.run(archive);
    // Nothing is printed for the Delete with the empty name, and the status stays 0, so it does
    // not count as a failure.
    EXPECT_EQ(result.output, scene.opening() + added(longest) + "Delete: AB\n" + completion_line);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(scene.target_tree(), (Tree{{longest, bytes_of("abc")}, {kStamp, stamp_of(1)}}));
}

TEST(CommandLoop, NameLeavingTheTargetDirectoryIsRefusedBeforeItsEntryStarts)
{
    struct Case {
        const char* command;
        std::string name;
    };
    // Three things are refused: a separator of either kind at the start, a colon as the second
    // character, and a component that is exactly "..". The last holds even where the path would
    // end up inside again, as in "A/../B.TXT", because the name is judged by its text and not by
    // where it leads.
    const Case cases[] = {
        {"add", "\\ABS.TXT"},
        {"add", "/ABS.TXT"},
        {"delete", "C:B.TXT"},
        {"add", "C:\\B.TXT"},
        {"patch", "A\\..\\..\\KEEP.TXT"},
        {"touch", "..\\KEEP.TXT"},
        {"delete", "A/../B.TXT"},
        {"delete", "SUB\\.."},
        {"add", ".."},
        {"purge", "..\\*.*"},
        {"purge", "SUB\\..\\..\\*.TXT"},
        {"purge", "/*.*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.name);
        Scene scene;
        write_file(scene.root / "KEEP.TXT", "outside");
        // These files exist under the names the cases use, so the entries would have something to
        // act on if the names were let through.
        scene.put("B.TXT", "inside");
        scene.put("C:B.TXT", "inside too");
        scene.put("SUB/S.TXT", "in a subdirectory");
        // An old time, well before kTime, is what exposes a Touch that got outside, because the
        // tree comparison sees contents only.
        set_mtime(scene.root / "KEEP.TXT", 1000000000);
        const Tree before = scene.whole_tree();

        ArchiveWriter writer(1);
        // Copied into a string so that the comparisons below look at the text and not at pointers.
        const std::string command = c.command;
        if (command == "add")
            writer.add(c.name, kTime, bytes_of("abc"));
        else if (command == "delete")
            writer.remove(c.name);
        else if (command == "patch")
            writer.patch(c.name, kTime, bytes_of("outside"),
                         std::vector{PatchOp::insert(bytes_of("replaced"))});
        else if (command == "touch")
            writer.touch(c.name, kTime);
        else
            writer.purge(c.name);
        RunResult result = scene.run(writer.end().take());

        EXPECT_EQ(result.output, scene.opening() + "*ERROR: Name '" + c.name +
                                     "' leaves the target directory\n");
        EXPECT_EQ(result.status, kFatal);
        EXPECT_EQ(scene.whole_tree(), before);
        EXPECT_EQ(mtime_of(scene.root / "KEEP.TXT"), 1000000000);
    }
}

TEST(CommandLoop, NamesThatOnlyLookLikeLeavingStayInside)
{
    Scene scene;
    // The near misses of the rule: dots that are only part of a component, as in "..A.TXT" and
    // "A..", and a colon in third place, where it marks no drive.
    const Bytes archive = ArchiveWriter(1)
                              .add("..A.TXT", kTime, bytes_of("1"))
                              .add("A..\\B.TXT", kTime, bytes_of("2"))
                              .add("AB:C.TXT", kTime, bytes_of("3"))
                              .end()
                              .take();
    RunResult result = scene.run(archive);
    EXPECT_EQ(result.output, scene.opening() + added("..A.TXT") + "Add   : A..\\B.TXT\n" +
                                 "Creating Directory: '" + scene.in_target("A..") + "'\n" +
                                 progress(0) + progress_wipe + added("AB:C.TXT") + completion_line);
    EXPECT_EQ(result.status, 0);
    const Tree expected = {
        {"..A.TXT", bytes_of("1")},  {"A../", {}},   {"A../B.TXT", bytes_of("2")},
        {"AB:C.TXT", bytes_of("3")}, {kStamp, stamp_of(1)},
    };
    EXPECT_EQ(scene.target_tree(), expected);
}

TEST(CommandLoop, ArchiveEndingInsideAnEntryStopsTheRun)
{
    struct Case {
        const char* what;
        std::function<void(ArchiveWriter&)> write;
        std::string printed;  // by the entry before the stop
    };
    // Touch prints its line as soon as its name is read, so it is the one case with output before
    // the stop. Add reads its time and size first and prints nothing here. No CMD_END follows, as
    // the file must end within the entry.
    const Case cases[] = {
        {"a lone odd byte where a code belongs", [](ArchiveWriter& w) { w.raw(Bytes{0x01}); }, ""},
        {"inside a name's length", [](ArchiveWriter& w) { w.code(1).raw(Bytes{0x03}); }, ""},
        {"inside a name", [](ArchiveWriter& w) { w.code(1).u16(3).raw(bytes_of("AB")); }, ""},
        {"inside Add's time",
         [](ArchiveWriter& w) { w.code(0).counted_name("AB").raw(Bytes{1, 2}); }, ""},
        {"inside Add's size",
         [](ArchiveWriter& w) { w.code(0).counted_name("AB").i32(kTime).raw(Bytes{3, 0, 0}); }, ""},
        {"inside Touch's time",
         [](ArchiveWriter& w) { w.code(4).counted_name("AB").raw(Bytes{1, 2, 3}); },
         "Touch : AB\n"},
        {"inside Patch's name", [](ArchiveWriter& w) { w.code(2).u16(10).raw(bytes_of("AB")); }, ""},
        {"inside Purge's pattern", [](ArchiveWriter& w) { w.code(6).u16(2).raw(bytes_of("*")); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        // Most cases name this file, so a command carried out on incomplete data would delete,
        // overwrite or touch it.
        scene.put("AB", "must stay");
        set_mtime(scene.target / "AB", 1000000000);
        const Tree before = scene.target_tree();
        ArchiveWriter writer(1);
        c.write(writer);
        RunResult result = scene.run(writer.take());
        EXPECT_EQ(result.output, scene.opening() + c.printed + "*ERROR: Patch archive '" +
                                     scene.exe.string() + "' ends inside an entry\n");
        EXPECT_EQ(result.status, kFatal);
        EXPECT_EQ(scene.target_tree(), before);
        EXPECT_EQ(mtime_of(scene.target / "AB"), 1000000000);
    }
}

TEST(CommandLoop, LengthOrOffsetOf2GiBOrMoreStopsTheRun)
{
    struct Case {
        const char* what;
        std::function<void(ArchiveWriter&)> write;
        std::function<std::string(const Scene&)> printed;
        bool temp_file_left;  // the stop came while the temporary file was open
    };
    auto nothing = [](const Scene&) { return std::string(); };
    auto patch_line = [](const Scene&) { return std::string("Patch : OLD.TXT\n"); };
    // Begins a patch whose old length of 3 fits OLD.TXT, so the program gets past that check and
    // opens its temporary file before it meets the bad operand.
    auto old_patch = [](ArchiveWriter& w) { w.code(2).counted_name("OLD.TXT").patch_header(kTime, 3); };
    // 2^31 is the first value refused; read as a signed 32-bit number it is INT32_MIN, which the
    // old-length case writes directly. The last two cases show that a length is checked even when
    // the patch is only being passed over, since a wrong one would lose the place of the next
    // entry.
    const Case cases[] = {
        {"Add's size 2^31",
         [](ArchiveWriter& w) {
             w.code(0).counted_name("A.TXT").i32(kTime).u32(0x80000000u).raw(bytes_of("abc"));
         },
         nothing, false},
        {"Add's size 2^32 - 1",
         [](ArchiveWriter& w) { w.code(0).counted_name("A.TXT").i32(kTime).u32(0xFFFFFFFFu); },
         nothing, false},
        {"a patch's old length",
         [](ArchiveWriter& w) {
             w.code(2).counted_name("OLD.TXT").patch_header(kTime, INT32_MIN).patch_end(0);
         },
         patch_line, false},
        {"a copy's offset",
         [&](ArchiveWriter& w) { old_patch(w); w.patch_copy(0x80000000u, 1).patch_end(0); },
         patch_line, true},
        {"a copy's length",
         [&](ArchiveWriter& w) { old_patch(w); w.patch_copy(0, 0xFFFFFFFFu).patch_end(0); },
         patch_line, true},
        {"an insert's length",
         [&](ArchiveWriter& w) {
             old_patch(w);
             w.patch_insert_length(0x80000000u).raw(bytes_of("abc")).patch_end(0);
         },
         patch_line, true},
        {"an insert passed over for a missing old file",
         [](ArchiveWriter& w) {
             w.code(2).counted_name("GONE.TXT").patch_header(kTime, 3).patch_insert_length(
                 0x80000000u);
         },
         [](const Scene& s) {
             return "Patch : GONE.TXT\nCannot open '" + s.in_target("GONE.TXT") +
                    "' for patching\n";
         },
         false},
        {"an insert passed over for an old file of another length",
         [](ArchiveWriter& w) {
             w.code(2).counted_name("OLD.TXT").patch_header(kTime, 4).patch_insert_length(
                 0xFFFFFFF0u);
         },
         [](const Scene&) {
             return std::string("Patch : OLD.TXT\n*WARNING: Can't patch (size changed from 4 to 3)\n");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.put("OLD.TXT", "abc");
        ArchiveWriter writer(1);
        c.write(writer);
        RunResult result = scene.run(writer.take());
        EXPECT_EQ(result.output, scene.opening() + c.printed(scene) +
                                     "*ERROR: Length or offset of 2 GiB or more in patch archive '" +
                                     scene.exe.string() + "'\n");
        EXPECT_EQ(result.status, kFatal);
        // The old file stays as it was in all cases. Where the stop came with the temporary file
        // open, that file is left behind, and it is empty because the bad operand was met before
        // any byte was written.
        Tree expected = {{"OLD.TXT", bytes_of("abc")}};
        if (c.temp_file_left)
            expected["VTmpFl69.pch"] = {};
        EXPECT_EQ(scene.target_tree(), expected);
    }
}

TEST(CommandLoop, AddOfTheLargestLengthFailsItsCopyAndTheRunGoesOn)
{
    Scene scene;
    scene.put("OLD.TXT", "abc");
    // The Delete behind the short data counts as part of that data: after
    // the failed copy the archive stands behind all 2^31 - 1 bytes of it.
    const Bytes archive = ArchiveWriter(6)
                              .code(0)
                              .counted_name("A.TXT")
                              .i32(kTime)
                              .u32(0x7FFFFFFFu)
                              .raw(bytes_of("0123456789"))
                              .remove("OLD.TXT")
                              .end()
                              .take();
    RunResult result = scene.run(archive);
    // The size 2^31 - 1 is legal, so the entry starts and fails only when the data runs out. The
    // progress figure is then not wiped, and the part of A.TXT already written is not left in the
    // target.
    EXPECT_EQ(result.output, scene.opening() + "Add   : A.TXT\n" + progress(0) +
                                 "!!! Error reading patch file\n" + completion_line);
    EXPECT_EQ(result.status, kIncomplete);
    EXPECT_EQ(scene.target_tree(), (Tree{{"OLD.TXT", bytes_of("abc")}, {kStamp, stamp_of(6)}}));
}

TEST(CommandLoop, FailedWriteOfAnEntryPassesOverItsDataAndLaterPatchesReplaceNothing)
{
    // A disk that fills up part of the way through the second chunk: the
    // patcher's file size limit is set just past the first.
    constexpr rlim_t kRoom = 30000;
    // Twice the size limit, so the write is sure to fail and plenty of data is left that must be
    // skipped to find the next entry.
    const Bytes big(60000, 'x');
    const std::vector<PatchOp> fine = {PatchOp::copy(0, 3)};
    struct Case {
        const char* what;
        std::function<void(ArchiveWriter&)> failing;
        std::string printed;
        std::string written;  // the file the failed write went to
    };
    const Case cases[] = {
        {"Add", [&](ArchiveWriter& w) { w.add("A.TXT", kTime, big); }, "Add   : A.TXT\n",
         "A.TXT"},
        {"an insert of Patch",
         [&](ArchiveWriter& w) {
             w.patch("OLD.TXT", kTime, bytes_of("abc"),
                     std::vector{PatchOp::insert(big), PatchOp::copy(0, 3)});
         },
         "Patch : OLD.TXT\n", "VTmpFl69.pch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.put("OLD.TXT", "abc");
        ArchiveWriter writer(5);
        c.failing(writer);
        // B.TXT shows that the reading place is right after the failure. The patch behind it is
        // sound and copies all three bytes, so its result equals the old file, and it is the
        // printed "not replaced" line that tells the two outcomes apart.
        writer.add("B.TXT", kTime, bytes_of("b")).patch("OLD.TXT", kTime, bytes_of("abc"), fine).end();
        const std::string exe =
            fs::canonical(make_patch_executable(scene.bin.path(), writer.take())).string();
        const std::string target = scene.target.string();
        RunResult result = run_child(
            scene.root,
            [&] {
                // By default this signal kills a process that passes the limit. Ignored, it lets
                // the write fail with an error as on a full disk, and an ignored signal stays
                // ignored across execv.
                signal(SIGXFSZ, SIG_IGN);
                // Set in the child only, and kept by the program it starts, so the test process
                // can go on writing files of any size.
                struct rlimit limit = {kRoom, kRoom};
                setrlimit(RLIMIT_FSIZE, &limit);
            },
            [&] {
                char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(target.c_str()),
                                nullptr};
                execv(argv[0], argv);
            });
        // The second progress figure equals one chunk: the first chunk went through and the second
        // failed. The figure is not wiped after an error, unlike after the good entries that
        // follow.
        EXPECT_EQ(result.output, scene.opening() + c.printed + progress(0) +
                                     progress(chunk_size()) +
                                     "!!! Error writing to file: " + scene.in_target(c.written) +
                                     "\n" + added("B.TXT") + "Patch : OLD.TXT\n" + progress(0) +
                                     progress_wipe + "!!! '" + scene.in_target("OLD.TXT") +
                                     "' not replaced, as an earlier entry failed\n" +
                                     completion_line);
        EXPECT_EQ(result.status, kIncomplete);
        // The half-written file is gone, the next entry was read from the
        // right place, and the failure kept the good patch from replacing
        // its old file.
        EXPECT_EQ(scene.target_tree(), (Tree{{"B.TXT", bytes_of("b")},
                                            {"OLD.TXT", bytes_of("abc")},
                                            {kStamp, stamp_of(5)}}));
    }
}

TEST(CommandLoop, AddMakesEachMissingDirectoryOnTheWay)
{
    Scene scene;
    const Bytes archive = ArchiveWriter(1).add("A\\B\\F.DAT", kTime, bytes_of("f")).end().take();
    RunResult result = scene.run(archive);
    // Directories are made from the outside in, and each message gives the path up to that level,
    // joined with backslashes. They come after the Add line and before the first progress figure.
    EXPECT_EQ(result.output, scene.opening() + "Add   : A\\B\\F.DAT\n" + "Creating Directory: '" +
                                 scene.in_target("A") + "'\n" + "Creating Directory: '" +
                                 scene.in_target("A\\B") + "'\n" + progress(0) + progress_wipe +
                                 completion_line);
    EXPECT_EQ(result.status, 0);
    const Tree expected = {
        {"A/", {}}, {"A/B/", {}}, {"A/B/F.DAT", bytes_of("f")}, {kStamp, stamp_of(1)}};
    EXPECT_EQ(scene.target_tree(), expected);
}

TEST(CommandLoop, PatchListCutShortLeavesTheOldFileAndTheRunCompletes)
{
    const std::string cut_short = "!!! Patch list cut short by the end of the archive\n";
    struct Case {
        const char* what;
        std::function<void(ArchiveWriter&)> body;  // behind the name
        std::string printed;                       // behind "Patch : OLD.TXT\n"
    };
    // Unlike an archive that ends inside a name or a Touch, a cut within a patch's body is not
    // fatal: the entry fails, and the run still completes and stamps. A cut in an insert's data
    // gives another message, since there it is the copying of the data that fails.
    const Case cases[] = {
        {"inside the patch header", [](ArchiveWriter& w) { w.raw(Bytes{1, 2, 3, 4, 5}); },
         cut_short},
        {"inside a sub-command code",
         [](ArchiveWriter& w) { w.patch_header(kTime, 6).raw(Bytes{0x14}); }, cut_short},
        {"inside a copy's operands",
         [](ArchiveWriter& w) { w.patch_header(kTime, 6).code(0x14).raw(Bytes{0, 0, 0}); },
         cut_short},
        {"with no code after a copy",
         [](ArchiveWriter& w) { w.patch_header(kTime, 6).patch_copy(0, 3); },
         progress(0) + progress_wipe + cut_short},
        {"inside the stored CRC",
         [](ArchiveWriter& w) { w.patch_header(kTime, 6).patch_copy(0, 3).code(0x17).raw(Bytes{1, 2}); },
         progress(0) + progress_wipe + cut_short},
        {"inside an insert's data",
         [](ArchiveWriter& w) { w.patch_header(kTime, 6).patch_insert_length(10).raw(bytes_of("abc")); },
         progress(0) + "!!! Error reading patch file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.put("OLD.TXT", "abcdef");
        ArchiveWriter writer(8);
        // The entry is begun by hand so that body can break it off at any point. The old length of
        // 6 used in the bodies fits the file, so the patch is tried and not just passed over.
        writer.code(2).counted_name("OLD.TXT");
        c.body(writer);
        RunResult result = scene.run(writer.take());
        EXPECT_EQ(result.output,
                  scene.opening() + "Patch : OLD.TXT\n" + c.printed + completion_line);
        EXPECT_EQ(result.status, kIncomplete);
        EXPECT_EQ(scene.target_tree(),
                  (Tree{{"OLD.TXT", bytes_of("abcdef")}, {kStamp, stamp_of(8)}}));
    }
}

// ---- paths that do not fit ---------------------------------------------------

constexpr std::size_t kPathLimit = 4096;  // a native path and its NUL

TEST(LongPaths, TargetArgumentOfTheFullBufferIsTooLong)
{
    Scene scene;
    // Fills the last component with x until the whole argument has the length asked for. No such
    // file is made, so it does not matter that the component is longer than a file system would
    // take.
    auto argument_of = [&](std::size_t length) {
        std::string argument = scene.root.string() + "/";
        return argument + std::string(length - argument.size(), 'x');
    };
    // 4096 bytes leave no room for the NUL, while the 4095 tried further down just fit.
    const std::string too_long = argument_of(kPathLimit);
    RunResult result = scene.run_with(simple_archive(1), {too_long});
    EXPECT_EQ(result.output, "*ERROR: Path of '" + too_long + "' is too long\n");
    EXPECT_EQ(result.status, kFatal);

    // One byte less fits, and is then simply not there.
    const std::string fits = argument_of(kPathLimit - 1);
    result = scene.run_with(simple_archive(1), {fits});
    EXPECT_EQ(result.output, "*ERROR: Cannot find directory '" + fits + "'\n");
    EXPECT_EQ(result.status, kFatal);
    EXPECT_EQ(scene.target_tree(), Tree{});
}

TEST(LongPaths, StampPathThatDoesNotFitStopsBeforeTheBanner)
{
    Scene scene;
    // Long enough for the search of the gate, too long for the stamp's name.
    const fs::path deep = deep_directory(scene.root, kPathLimit - 6);
    // The directory takes 4090 bytes, and a separator and the 12 of the stamp's name make 4103,
    // past the 4095 that fit. The message names only the stamp and comes in place of the banner.
    RunResult result = scene.run_with(simple_archive(1), {deep.string()});
    EXPECT_EQ(result.output, "*ERROR: Path of '" + kStamp + "' is too long\n");
    EXPECT_EQ(result.status, kFatal);
    EXPECT_TRUE(fs::is_empty(deep));
}

TEST(LongPaths, EntryWhosePathDoesNotFitStopsTheRun)
{
    // Joined to the target with its separator, the name fills the buffer
    // but for the NUL: one byte too many.
    const std::size_t target_length = 4000;
    // This gives 95 characters: 4000, a separator and 95 are 4096 bytes, and the NUL would be the
    // 4097th.
    const std::string name(kPathLimit - target_length - 1, 'N');
    struct Case {
        const char* command;
        std::string printed;
    };
    // Add, Patch and Touch print their line before the path is joined, so it precedes the error.
    // Delete and Purge have printed nothing by then.
    const Case cases[] = {
        {"add", "Add   : " + name + "\n"},
        {"delete", ""},
        {"patch", "Patch : " + name + "\n"},
        {"touch", "Touch : " + name + "\n"},
        {"purge", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Scene scene;
        const fs::path deep = deep_directory(scene.root, target_length);
        ArchiveWriter writer(1);
        const std::string command = c.command;
        if (command == "add")
            writer.add(name, kTime, bytes_of("abc"));
        else if (command == "delete")
            writer.remove(name);
        else if (command == "patch")
            writer.patch(name, kTime, bytes_of("abc"), std::vector{PatchOp::copy(0, 3)});
        else if (command == "touch")
            writer.touch(name, kTime);
        else
            writer.purge(name);
        RunResult result = scene.run_with(writer.end().take(), {deep.string()});
        EXPECT_EQ(result.output, run_opening(deep.string()) + c.printed + "*ERROR: Path of '" +
                                     name + "' is too long\n");
        EXPECT_EQ(result.status, kFatal);
        // Empty also means without a stamp, as the run did not complete.
        EXPECT_TRUE(fs::is_empty(deep));
    }
}

TEST(LongPaths, EntryWhosePathJustFitsIsAdded)
{
    Scene scene;
    const std::size_t target_length = 4000;
    // One character fewer than in the test above: 4000, a separator, 94 and the NUL fill the 4096
    // bytes exactly. The stamp's name is shorter than this one, so it fits as well.
    const std::string name(kPathLimit - target_length - 2, 'N');
    const fs::path deep = deep_directory(scene.root, target_length);
    RunResult result = scene.run_with(
        ArchiveWriter(1).add(name, kTime, bytes_of("abc")).end().take(), {deep.string()});
    EXPECT_EQ(result.output, run_opening(deep.string()) + added(name) + completion_line);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(snapshot(deep), (Tree{{name, bytes_of("abc")}, {kStamp, stamp_of(1)}}));
}

TEST(LongPaths, PurgeRemovalPathThatDoesNotFitNamesTheFoundFile)
{
    Scene scene;
    // The removal path puts a second separator behind a target given with
    // one: a file the search can still reach is one byte too long to remove.
    const std::size_t target_length = 3950;
    const fs::path deep = deep_directory(scene.root, target_length);
    // 144 characters, so that the file's real path is 3950 + 1 + 144 = 4095 bytes and can be
    // created. With the separator in the argument and the second one behind it, the removal path
    // is 4096 bytes and no longer fits with its NUL.
    const std::string found(kPathLimit - target_length - 2, 'F');
    write_file(deep / found, "found");
    const std::string argument = deep.string() + "\\";
    // The pattern "*.*" matches in the DOS manner, as the name it has to find here contains no
    // dot.
    RunResult result = scene.run_with(ArchiveWriter(1).purge("*.*").end().take(), {argument});
    EXPECT_EQ(result.output,
              run_opening(argument) + "*ERROR: Path of '" + found + "' is too long\n");
    EXPECT_EQ(result.status, kFatal);
    // The file is still there and no stamp was written: the run stopped at the removal and did not
    // go on to the end.
    EXPECT_EQ(snapshot(deep), (Tree{{found, bytes_of("found")}}));
}

}  // namespace
