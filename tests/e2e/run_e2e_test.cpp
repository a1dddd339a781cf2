// Whole runs of real patch executables: the stub with an archive behind it,
// started as a process on a real scratch directory, where the run needs
// more than scenario files give (tests/scenarios/ holds the rest): a program
// that is gone, links, a full disk, paths near the buffer's limit.  Each
// test compares the exact bytes on standard output, the exit status and the
// tree left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "support/support.h"

namespace {

using namespace vorn::test;
using vorn::maker::ArchiveWriter;
using vorn::maker::PatchOp;

// 2023-11-14 22:13:20 UTC, a time every file system keeps.
constexpr std::int32_t kTime = 1700000000;

// A directory below base whose absolute path is exactly length bytes long,
// made of components short enough for any file system.
fs::path deep_directory(const fs::path& base, std::size_t length)
{
    std::string path = base.string();
    while (path.size() < length) {
        std::size_t left = length - path.size() - 1;
        // Never leave a remainder too short for a component of its own.
        std::size_t component = left > 200 ? (left - 200 < 2 ? 100 : 200) : left;
        path += "/" + std::string(component, 'd');
    }
    fs::create_directories(path);
    return path;
}

// The largest piece a copy moves at once.
long chunk_size()
{
    return constant_from_source(VORN_CONSTANTS_H, "WORK_BUFFER_SIZE");
}

Bytes simple_archive(std::uint16_t number)
{
    return ArchiveWriter(number).add("A.TXT", kTime, bytes_of("abc")).end().take();
}

// ---- the executable and its archive ---------------------------------------

TEST(ArchiveOpening, StubIsExactlyTheArchiveOffsetLong)
{
    EXPECT_EQ(static_cast<long>(fs::file_size(VORN_STUB)),
              constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET"));
}

TEST(ArchiveOpening, ProgramThatCannotBeOpenedByItsPathStopsAtOnce)
{
    Scene scene;
    const fs::path exe = fs::canonical(make_patch_executable(scene.bin(), simple_archive(1)));
    // Started from an open handle, then removed: the system still names the
    // running program by its former path, where nothing can be opened now.
    int program = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    fs::remove(exe);
    const std::string target = scene.target();
    RunResult result = run_child(scene.root(), {}, [&] {
        char* argv[] = {const_cast<char*>("PATCH.EXE"), const_cast<char*>(target.c_str()), nullptr};
        fexecve(program, argv, environ);
    });
    close(program);

    // The kernel marks the path of a removed program so.
    EXPECT_EQ(result.output,
              "*ERROR (497): Cannot open database '" + exe.string() + " (deleted)'\n");
    EXPECT_EQ(result.status, exit_fatal);
    EXPECT_EQ(scene.target_tree(), Tree{});
}

TEST(ArchiveOpening, ArchiveWithoutTheMagicAtTheOffsetIsNoDatabase)
{
    auto with_magic = [](const char(&magic)[5]) {
        ArchiveWriter writer(1);
        const std::uint8_t bytes[4] = {std::uint8_t(magic[0]), std::uint8_t(magic[1]),
                                       std::uint8_t(magic[2]), std::uint8_t(magic[3])};
        return writer.magic(bytes).add("A.TXT", kTime, bytes_of("abc")).end().take();
    };
    Bytes shifted = {0x00};
    const Bytes good = simple_archive(1);
    shifted.insert(shifted.end(), good.begin(), good.end());

    struct Case {
        const char* what;
        Bytes archive;
    };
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
        EXPECT_EQ(result.output,
                  "*ERROR: File '" + scene.exe().string() + "' NOT a VORN Database\n");
        EXPECT_EQ(result.status, exit_fatal);
        EXPECT_EQ(scene.target_tree(), Tree{});
    }
}

TEST(ArchiveOpening, MessagesNameTheProgramByThePathTheSystemResolves)
{
    Scene scene;
    const Bytes archive = ArchiveWriter(1).magic({{'0', 'r', 'o', 'v'}}).take();
    const fs::path exe = fs::canonical(make_patch_executable(scene.bin(), archive));
    fs::create_symlink(exe, scene.bin() / "LINK");
    // Started through a relative link: the message still gives the file.
    RunResult result = run_program({"./LINK", scene.target()}, scene.bin());
    EXPECT_EQ(result.output, "*ERROR: File '" + exe.string() + "' NOT a VORN Database\n");
    EXPECT_EQ(result.status, exit_fatal);
}

TEST(ArchiveOpening, HeadersDifferingOnlyInUnusedFieldsAreTreatedAlike)
{
    Bytes odd_tail = simple_archive(4);
    for (std::size_t i = 262; i < 268; i++)
        odd_tail[i] = 0xA5;
    const Bytes archives[] = {
        simple_archive(4),
        ArchiveWriter(4, "C:\\GAME", "D:\\SAVE\\GAME")
            .add("A.TXT", kTime, bytes_of("abc"))
            .end()
            .take(),
        odd_tail,
    };
    for (const Bytes& archive : archives) {
        Scene scene;
        RunResult result = scene.run(archive);
        EXPECT_EQ(result.output, run_opening(scene.target()) + added("A.TXT") + completion_line);
        EXPECT_EQ(result.status, 0);
        const Tree expected = {{"A.TXT", bytes_of("abc")}, {stamp_file_name, stamp_of(4)}};
        EXPECT_EQ(scene.target_tree(), expected);
    }
}

// ---- the run from start to end ---------------------------------------------

TEST(Run, DirectoryThatCannotBeListedStopsBeforeTheBanner)
{
    struct Case {
        const char* what;
        std::function<std::string(Scene&)> prepare;  // gives the argument
        bool from_target;
    };
    const Case cases[] = {
        {"a directory that does not exist", [](Scene& s) { return (s.root() / "NOPE").string(); },
         false},
        {"a file",
         [](Scene& s) {
             write_file(s.root() / "FILE.TXT", "not a directory");
             return (s.root() / "FILE.TXT").string();
         },
         false},
        {"a relative name missing from the current directory",
         [](Scene&) { return std::string("T"); }, true},
        {"a stamp holding 65535",
         [](Scene& s) {
             write_file(s.dir() / stamp_file_name, stamp_of(0xFFFF));
             return s.target();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        const std::string argument = c.prepare(scene);
        const Tree before = scene.whole_tree();
        RunResult result =
            scene.run_as(simple_archive(1), {argument}, c.from_target ? scene.dir() : scene.root());
        EXPECT_EQ(result.output, "*ERROR: Cannot find directory '" + argument + "'\n");
        EXPECT_EQ(result.status, exit_fatal);
        EXPECT_EQ(scene.whole_tree(), before);
    }
}

TEST(Run, CurrentDirectoryThatIsGoneStopsTheRun)
{
    Scene scene;
    const fs::path gone = scene.root() / "GONE";
    fs::create_directory(gone);
    const std::string exe =
        fs::canonical(make_patch_executable(scene.bin(), simple_archive(1))).string();
    RunResult result = run_program({exe}, gone, {.prepare = [&] { rmdir(gone.c_str()); }});
    EXPECT_EQ(result.output, "*ERROR: Cannot find directory '.'\n");
    EXPECT_EQ(result.status, exit_fatal);
}

// ---- the command loop --------------------------------------------------------

TEST(CommandLoop, FailedWriteOfAnEntryPassesOverItsDataAndLaterPatchesReplaceNothing)
{
    // A disk that fills up part of the way through the second chunk: the
    // patcher's file size limit is set just past the first.
    constexpr rlim_t kRoom = 30000;
    const Bytes big(60000, 'x');
    const std::vector<PatchOp> fine = {PatchOp::copy(0, 3)};
    struct Case {
        const char* what;
        std::function<void(ArchiveWriter&)> failing;
        std::string printed;
        std::string written;  // the file the failed write went to
    };
    const Case cases[] = {
        {"Add", [&](ArchiveWriter& w) { w.add("A.TXT", kTime, big); }, "Add   : A.TXT\n", "A.TXT"},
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
        writer.add("B.TXT", kTime, bytes_of("b"))
            .patch("OLD.TXT", kTime, bytes_of("abc"), fine)
            .end();
        const std::string exe =
            fs::canonical(make_patch_executable(scene.bin(), writer.take())).string();
        const RunResult result = run_program({exe, scene.target()}, scene.root(),
                                             {.prepare = limited(RLIMIT_FSIZE, kRoom)});
        EXPECT_EQ(result.output,
                  run_opening(scene.target()) + c.printed + progress(0) + progress(chunk_size()) +
                      "!!! Error writing to file: " + scene.at(c.written) + "\n" + added("B.TXT") +
                      "Patch : OLD.TXT\n" + progress(0) + progress_wipe + "!!! '" +
                      scene.at("OLD.TXT") + "' not replaced, as an earlier entry failed\n" +
                      completion_line);
        EXPECT_EQ(result.status, exit_incomplete);
        // The half-written file is gone, the next entry was read from the
        // right place, and the failure kept the good patch from replacing
        // its old file.
        EXPECT_EQ(scene.target_tree(), (Tree{{"B.TXT", bytes_of("b")},
                                             {"OLD.TXT", bytes_of("abc")},
                                             {stamp_file_name, stamp_of(5)}}));
    }
}

TEST(CommandLoop, AStampThatAFullDiskKeepsFromBeingWrittenLeavesTheRunIncomplete)
{
    // The disk has room for one byte of the stamp's two.
    Scene scene;
    scene.put("GONE.TXT", "x");
    scene.put(stamp_file_name, stamp_of(4));
    const std::string exe =
        fs::canonical(
            make_patch_executable(scene.bin(), ArchiveWriter(5).remove("GONE.TXT").end().take()))
            .string();
    const RunResult result =
        run_program({exe, scene.target()}, scene.root(), {.prepare = limited(RLIMIT_FSIZE, 1)});
    EXPECT_EQ(result.output, run_opening(scene.target()) + "Delete: GONE.TXT\n" + completion_line);
    EXPECT_EQ(result.status, exit_incomplete);
    EXPECT_EQ(scene.target_tree(), (Tree{{stamp_file_name, stamp_of(4)}}));
}

TEST(CommandLoop, AddsIntoManyNewDirectoriesKeepNoDescriptorOpen)
{
    // Each Add into a directory that is not there walks its path, entering
    // each directory on it; a run of many such Adds under a small limit of
    // open files must make every one.
    constexpr int kDirectories = 120;
    constexpr rlim_t kOpenFiles = 32;
    Scene scene;
    ArchiveWriter writer(5);
    std::string printed = run_opening(scene.target());
    Tree after = {{stamp_file_name, stamp_of(5)}};
    for (int i = 0; i < kDirectories; i++) {
        const std::string dir = "D" + std::to_string(i);
        writer.add(dir + "\\F.TXT", kTime, bytes_of("f"));
        printed += "Add   : " + dir + "\\F.TXT\n" + "Creating Directory: '" + scene.at(dir) +
                   "'\n" + one_chunk(0);
        after[dir + "/"] = {};
        after[dir + "/F.TXT"] = bytes_of("f");
    }
    const std::string exe =
        fs::canonical(make_patch_executable(scene.bin(), writer.end().take())).string();
    const RunResult result = run_program({exe, scene.target()}, scene.root(),
                                         {.prepare = limited(RLIMIT_NOFILE, kOpenFiles)});
    EXPECT_EQ(result.output, printed + completion_line);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(scene.target_tree(), after);
}

// ---- paths that do not fit ---------------------------------------------------

constexpr std::size_t kPathLimit = 4096;  // a native path and its NUL

TEST(LongPaths, TargetArgumentOfTheFullBufferIsTooLong)
{
    Scene scene;
    auto argument_of = [&](std::size_t length) {
        std::string argument = scene.root().string() + "/";
        return argument + std::string(length - argument.size(), 'x');
    };
    const std::string too_long = argument_of(kPathLimit);
    RunResult result = scene.run_as(simple_archive(1), {too_long});
    EXPECT_EQ(result.output, "*ERROR: Path of '" + too_long + "' is too long\n");
    EXPECT_EQ(result.status, exit_fatal);

    // One byte less fits, and is then simply not there.
    const std::string fits = argument_of(kPathLimit - 1);
    result = scene.run_as(simple_archive(1), {fits});
    EXPECT_EQ(result.output, "*ERROR: Cannot find directory '" + fits + "'\n");
    EXPECT_EQ(result.status, exit_fatal);
    EXPECT_EQ(scene.target_tree(), Tree{});
}

TEST(LongPaths, StampPathThatDoesNotFitStopsBeforeTheBanner)
{
    Scene scene;
    // Long enough for the search of the gate, too long for the stamp's name.
    const fs::path deep = deep_directory(scene.root(), kPathLimit - 6);
    RunResult result = scene.run_as(simple_archive(1), {deep.string()});
    EXPECT_EQ(result.output, "*ERROR: Path of '" + stamp_file_name + "' is too long\n");
    EXPECT_EQ(result.status, exit_fatal);
    EXPECT_TRUE(fs::is_empty(deep));
}

TEST(LongPaths, EntryWhosePathDoesNotFitStopsTheRun)
{
    // Joined to the target with its separator, the name fills the buffer
    // but for the NUL: one byte too many.
    const std::size_t target_length = 4000;
    const std::string name(kPathLimit - target_length - 1, 'N');
    struct Case {
        const char* command;
        std::string printed;
    };
    const Case cases[] = {
        {"add", "Add   : " + name + "\n"},   {"delete", ""}, {"patch", "Patch : " + name + "\n"},
        {"touch", "Touch : " + name + "\n"}, {"purge", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Scene scene;
        const fs::path deep = deep_directory(scene.root(), target_length);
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
        RunResult result = scene.run_as(writer.end().take(), {deep.string()});
        EXPECT_EQ(result.output, run_opening(deep.string()) + c.printed + "*ERROR: Path of '" +
                                     name + "' is too long\n");
        EXPECT_EQ(result.status, exit_fatal);
        EXPECT_TRUE(fs::is_empty(deep));
    }
}

TEST(LongPaths, EntryWhosePathJustFitsIsAdded)
{
    Scene scene;
    const std::size_t target_length = 4000;
    const std::string name(kPathLimit - target_length - 2, 'N');
    const fs::path deep = deep_directory(scene.root(), target_length);
    RunResult result = scene.run_as(ArchiveWriter(1).add(name, kTime, bytes_of("abc")).end().take(),
                                    {deep.string()});
    EXPECT_EQ(result.output, run_opening(deep.string()) + added(name) + completion_line);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(snapshot(deep), (Tree{{name, bytes_of("abc")}, {stamp_file_name, stamp_of(1)}}));
}

TEST(LongPaths, PurgeRemovalPathThatDoesNotFitNamesTheFoundFile)
{
    Scene scene;
    // The removal path puts a second separator behind a target given with
    // one: a file the search can still reach is one byte too long to remove.
    const std::size_t target_length = 3950;
    const fs::path deep = deep_directory(scene.root(), target_length);
    const std::string found(kPathLimit - target_length - 2, 'F');
    write_file(deep / found, "found");
    const std::string argument = deep.string() + "\\";
    RunResult result = scene.run_as(ArchiveWriter(1).purge("*.*").end().take(), {argument});
    EXPECT_EQ(result.output,
              run_opening(argument) + "*ERROR: Path of '" + found + "' is too long\n");
    EXPECT_EQ(result.status, exit_fatal);
    EXPECT_EQ(snapshot(deep), (Tree{{found, bytes_of("found")}}));
}

}  // namespace
