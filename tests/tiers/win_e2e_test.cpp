// The Windows stub under wine, where the scenarios (tests/scenarios/, their
// windows tier) cannot say it: the stub's own bytes, names in code page
// 437, the lock a run holds on its directory, links in the tree, files
// that another program holds open, the window of a patch started from
// Explorer, a patch signed with Authenticode; and the Windows stub's
// command-line words, split as the C runtime splits them.  Runs are judged
// as the scenarios are, by the exact bytes printed (with the console's CR
// LF), the exit status, the tree left behind and the attributes as wine
// keeps them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "maker/code_page.h"
#include "platform/windows_words.h"
#include "support/wine.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

constexpr std::uint16_t kNumber = 7;
// Odd seconds: Windows keeps them, as the archive does.
constexpr std::int32_t kTime = 1700000001;
const Bytes kOld10 = bytes_of("abcdefghij");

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
    ASSERT_EQ(u32(pe), 0x4550u);      // "PE\0\0"
    EXPECT_EQ(u16(pe + 4), 0x8664u);  // x86-64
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
    for (std::size_t at = text.find(".dll"); at != std::string::npos;
         at = text.find(".dll", at + 1)) {
        std::size_t start = at;
        while (start > 0 && std::isalnum(static_cast<unsigned char>(text[start - 1])))
            start--;
        libraries.push_back(text.substr(start, at + 4 - start));
    }
    EXPECT_EQ(libraries, std::vector<std::string>{"KERNEL32.dll"});
}

// ---- names ---------------------------------------------------------------------

// The archive's names are DOS text: their bytes are read in code page 437
// (0x90 is É, 0x85 à, 0x8B ï), the disk's names are written back in it, and a
// name it cannot spell is never found.  Wine keeps the names on Linux in
// UTF-8.  Every run is from the scratch directory on its subdirectory T,
// named relatively.
TEST(WindowsNames, AreBytesOfCodePage437)
{
    VORN_REQUIRE_WINE();
    const Bytes x = bytes_of("x");
    struct Case {
        const char* label;
        Tree before;  // T's files
        Bytes archive;
        std::string body;  // between the opening and the completion line
        Tree after;        // T's files, the stamp but for its content
    };
    const std::vector<Case> cases = {
        {"an add and a purge",
         {{"na\xC3\xAFve.txt", x}, {"\xE6\x97\xA5\xE6\x9C\xAC.txt", x}},
         ArchiveWriter(kNumber).add("CAF\x90.TXT", kTime, x).purge("*.TXT").end().take(),
         added("CAF\x90.TXT") + "Delete: CAF\x90.TXT\nDelete: na\x8Bve.txt\n",
         {{"\xE6\x97\xA5\xE6\x9C\xAC.txt", x}}},
        {"a patch in a directory so named",
         {{"D\xC3\x89J\xC3\xA0/VU.DAT", kOld10}},
         ArchiveWriter(kNumber)
             .patch("D\x90J\x85\\VU.DAT", kTime, kOld10, Ops{PatchOp::copy(0, 3)})
             .end()
             .take(),
         "Patch : D\x90J\x85\\VU.DAT\n" + one_chunk(0),
         {{"D\xC3\x89J\xC3\xA0/", {}}, {"D\xC3\x89J\xC3\xA0/VU.DAT", bytes_of("abc")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene scene;
        for (const auto& [path, content] : c.before)
            scene.put(path, content);
        const fs::path exe = scene.write_patch(c.archive, VORN_WINDOWS_STUB);
        const RunResult result = run_windows(exe, {"T"}, scene.root());
        EXPECT_EQ(result.output, dos_text(run_opening("T") + c.body + completion_line));
        EXPECT_EQ(result.status, 0);
        Tree after = c.after;
        after[stamp_file_name] = stamp_of(kNumber);
        EXPECT_EQ(scene.target_tree(), after);
        for (const auto& [path, entry] : state_of(scene.dir())) {
            if (entry.kind == EntryState::Kind::file) {
                EXPECT_EQ(attribute_letters(entry), path == stamp_file_name ? "H" : "") << path;
            }
        }
    }
}

// What the toolkit says the DOS and Windows patchers make of a name (vorn
// make's warning for a name beyond ASCII) is what the Windows patcher
// makes of it: every byte of the code page's upper half, in the names of
// the files a run adds, comes out on the disk as code_page_437_text
// renders it.
TEST(WindowsNames, AreWhatTheToolkitSaysTheyAre)
{
    VORN_REQUIRE_WINE();
    const Bytes x = bytes_of("x");
    ArchiveWriter archive(kNumber);
    Tree after;
    for (int first = 0x80; first < 0x100; first += 32) {
        std::string name;
        for (int byte = first; byte < first + 32; byte++)
            name += static_cast<char>(byte);
        name += ".TXT";
        archive.add(name, kTime, x);
        after[maker::code_page_437_text(name)] = x;
    }
    after[stamp_file_name] = stamp_of(kNumber);
    Scene scene;
    const fs::path exe = scene.write_patch(archive.end().take(), VORN_WINDOWS_STUB);
    const RunResult result = run_windows(exe, {"T"}, scene.root());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(scene.target_tree(), after);
}

// ---- the lock --------------------------------------------------------------------

// A first run waiting at its question holds the directory; a second run,
// by another path to the same directory, stops at once.
TEST(WindowsRun, ASecondRunOnTheDirectoryStopsWhileTheFirstHoldsIt)
{
    VORN_REQUIRE_WINE();
    Scene scene;
    scene.put(stamp_file_name, stamp_of(1));
    const fs::path exe =
        scene.write_patch(ArchiveWriter(5).add("A.TXT", kTime, bytes_of("a")).end().take(),
                          VORN_WINDOWS_STUB);
    HeldProgram first(wine_command(exe, {"T"}), scene.root());
    const std::string asked =
        dos_text(question("Directory already patched, next patch will be xxxxx002\n"));
    // The first run holds the lock once it has asked.
    ASSERT_TRUE(first.wait_for(asked)) << first.output();
    ASSERT_EQ(first.output(), asked);

    const RunResult second = run_windows(exe, {windows_path(scene.dir())}, scene.root(), "y");
    EXPECT_EQ(second.output, dos_text("*ERROR: Directory '" + windows_path(scene.dir()) +
                                      "' is being patched by another run\n"));
    EXPECT_EQ(second.status, exit_fatal);
    first.send("y");
    EXPECT_EQ(first.finish().status, 0);
    EXPECT_EQ(read_file(scene.file("A.TXT")), bytes_of("a"));
}

// ---- a signed patch ----------------------------------------------------------------

// A vendor signs the finished patch executable with Authenticode
// (osslsigncode, as the README tells), with a throwaway certificate made
// here.  Signing writes the PE header's checksum and its certificate
// table's entry, and appends the table behind the archive's end command:
// the patcher reads none of these.
class SignedPatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        VORN_REQUIRE_WINDOWS_PROGRAMS();
        write_file(work_ / "old/A.TXT", kOld10);
        write_file(work_ / "old/B.DAT", sample(5000, 1));
        write_file(work_ / "new/A.TXT", "abcdefXYZghij");
        write_file(work_ / "new/SUB/C.DAT", sample(3000, 2));
        for (const char* file : {"old/A.TXT", "old/B.DAT", "new/A.TXT", "new/SUB/C.DAT"})
            set_time(work_ / file, kTime);
        const std::vector<std::vector<std::string>> steps = {
            {VORN_TOOL, "make", "old", "new", "-o", "P.EXE", "--number", "2", "--stub", "windows",
             "--quiet"},
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=vorn test vendor"},
            {"/usr/bin/osslsigncode", "sign", "-certs", "cert.pem", "-key", "key.pem", "-n",
             "vorn test", "-in", "P.EXE", "-out", "S.EXE"},
        };
        for (const auto& step : steps)
            ASSERT_EQ(run_program(step, work_.path()).status, 0)
                << step[0] << " (scripts/setup.sh installs it)";
    }

    // The signature checked as Windows checks it, but against the test's
    // own certificate, since no one else trusts it.
    int verify(const std::string& exe) const
    {
        return run_program({"/usr/bin/osslsigncode", "verify", "-CAfile", "cert.pem", "-in", exe},
                           work_.path())
            .status;
    }

    TempDir work_;
};

TEST_F(SignedPatch, VerifiesAndChangesNothingThePatcherReads)
{
    EXPECT_EQ(verify("S.EXE"), 0);
    EXPECT_NE(verify("P.EXE"), 0);  // unsigned
    const Bytes made = read_file(work_ / "P.EXE");
    const Bytes signed_exe = read_file(work_ / "S.EXE");
    const std::size_t offset =
        static_cast<std::size_t>(constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET"));
    ASSERT_GT(signed_exe.size(), made.size());

    // The archive is the same, to its last byte.
    EXPECT_TRUE(std::equal(made.begin() + static_cast<std::ptrdiff_t>(offset), made.end(),
                           signed_exe.begin() + static_cast<std::ptrdiff_t>(offset)));
    // In the stub, only the checksum and the certificate table's entry
    // (data directory 4 of the PE32+ header) differ.
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(signed_exe[at] | signed_exe[at + 1] << 8 | signed_exe[at + 2] << 16 |
                             signed_exe[at + 3] << 24);
    };
    const std::size_t optional = u32(0x3C) + 24;
    const std::size_t checksum = optional + 64;
    const std::size_t entry = optional + 112 + 4 * 8;
    for (std::size_t at = 0; at < offset; at++)
        if (made[at] != signed_exe[at]) {
            EXPECT_TRUE((at >= checksum && at < checksum + 4) || (at >= entry && at < entry + 8))
                << at;
        }
    const std::uint32_t table = u32(entry);
    const std::uint32_t table_size = u32(entry + 4);
    EXPECT_GE(table, made.size());
    EXPECT_EQ(table + table_size, signed_exe.size());

    // The signature covers the archive: a byte of it changed, and the
    // check fails.
    Bytes tampered = signed_exe;
    tampered[offset + 300] ^= 1;
    write_file(work_ / "T.EXE", tampered);
    EXPECT_NE(verify("T.EXE"), 0);

    // vorn list still knows the stub and names the table.
    const RunResult listed = run_program({VORN_TOOL, "list", "S.EXE"}, work_.path());
    EXPECT_EQ(listed.status, 0);
    const std::string padding = table > made.size()
                                    ? std::to_string(table - made.size()) +
                                          (table - made.size() == 1 ? " byte and " : " bytes and ")
                                    : "";
    EXPECT_TRUE(listed.output.starts_with(
        "S.EXE: a patch executable with the Windows stub, archive at offset 19004\n"))
        << listed.output;
    EXPECT_TRUE(listed.output.ends_with("end: the end command, then " + padding +
                                        "a certificate table (an Authenticode signature) of " +
                                        std::to_string(table_size) + " bytes at offset " +
                                        std::to_string(table) + ", never read\n"))
        << listed.output;
    const RunResult json = run_program({VORN_TOOL, "list", "S.EXE", "--json"}, work_.path());
    const RunResult parsed = run_python("import json, sys\n"
                                        "d = json.load(sys.stdin)\n"
                                        "print(d['stub_name'], d['certificate_table'], "
                                        "d['trailing_bytes'])\n",
                                        json.output);
    EXPECT_EQ(parsed.output, "windows {'offset': " + std::to_string(table) +
                                 ", 'size': " + std::to_string(table_size) + "} " +
                                 std::to_string(signed_exe.size() - made.size()) + "\n");
}

TEST_F(SignedPatch, AppliesUnderWine)
{
    VORN_REQUIRE_WINE();
    put_tree(work_ / "G", snapshot(work_ / "old"));
    for (const char* file : {"A.TXT", "B.DAT"})
        set_time(work_ / "G" / file, kTime);
    const RunResult run = run_windows(work_ / "S.EXE", {"G"}, work_.path());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.output.ends_with(dos_text(completion_line))) << run.output;
    Tree expected = snapshot(work_ / "new");
    expected[stamp_file_name] = stamp_of(2);
    EXPECT_EQ(snapshot(work_ / "G"), expected);
    for (const char* file : {"A.TXT", "SUB/C.DAT"})
        EXPECT_EQ(time_of(work_ / "G" / file), kTime) << file;
}

// ---- links ----------------------------------------------------------------------

// The table of links of the Linux backend's tests (links_modes_e2e_test.cpp),
// under wine: T, and OUTSIDE beside it, into which every link out leads.
// The links are Unix symbolic links, which wine 8 shows as what they lead to
// (one to a directory marked a reparse point, one to a file not at all) and
// whose final path is where they lead; wine can make neither a junction
// (mklink /J fails, FSCTL_SET_REPARSE_POINT is not supported) nor a
// Windows symbolic link (CreateSymbolicLinkW makes nothing).  Whatever the
// command, OUTSIDE stays as it was, byte for byte and by time.  Where wine
// differs from Linux: it would remove or truncate the file that a link to a
// file leads to instead of the link, so such a link in the last component
// is neither removed (by a Delete or a purge) nor made anew (as the temp
// file or the stamp's), and the entry does not take effect.
struct WindowsLinkCase {
    const char* label;
    std::function<void(const Scene&)> links;
    std::function<void(ArchiveWriter&)> archive;
    // Between the opening and the completion line, given the target as the
    // run names it.
    std::function<std::string(const std::string&)> body;
    int status;
    std::function<void(TreeState&)> inside;  // T's listing after, from T's before
    bool stamped = true;                     // the run writes its stamp
};

TEST(WindowsLinks, NothingOutsideTheTreeChangesWhateverTheCommand)
{
    VORN_REQUIRE_WINE();
    const Bytes old = bytes_of("0123456789");
    const Ops ops = {PatchOp::copy(5, 5), PatchOp::insert(bytes_of("!"))};
    auto file = [](const std::string& content) {
        return EntryState{.content = bytes_of(content), .seconds = kTime};
    };
    auto link = [](const char* rel, const char* to) {
        return [=](const Scene& s) { s.link(rel, to); };
    };
    const auto out_dir = link("OUT", "../OUTSIDE");
    const auto in_dir = link("IN", "SUB");
    const auto out_file = link("F.DAT", "../OUTSIDE/F.DAT");
    const auto in_file = link("F.DAT", "SUB/REAL.DAT");
    auto nothing = [](const std::string&) { return std::string(); };
    auto unchanged = [](TreeState&) {};
    const int incomplete = exit_incomplete;
    const std::vector<WindowsLinkCase> cases = {
        {"add into a directory link out: missing, no file is made", out_dir,
         [](ArchiveWriter& w) { w.add("OUT\\NEW.DAT", kTime, bytes_of("new")); },
         [](const std::string& t) {
             return "Add   : OUT\\NEW.DAT\nCreating Directory: '" + t + "\\OUT'\n" +
                    question("Cannot create file '" + t + "\\OUT\\NEW.DAT'\n");
         },
         incomplete, unchanged},
        {"add into a directory link in: followed", in_dir,
         [](ArchiveWriter& w) { w.add("IN\\NEW.DAT", kTime, bytes_of("new")); },
         [](const std::string&) { return added("IN\\NEW.DAT"); }, 0,
         [&](TreeState& l) { l["SUB/NEW.DAT"] = file("new"); }},
        {"add over a file link out: the link is replaced", out_file,
         [](ArchiveWriter& w) { w.add("F.DAT", kTime, bytes_of("added")); },
         [](const std::string&) { return added("F.DAT"); }, 0,
         [&](TreeState& l) { l["F.DAT"] = file("added"); }},
        {"add over a file link in: the link is replaced, its file kept", in_file,
         [](ArchiveWriter& w) { w.add("F.DAT", kTime, bytes_of("added")); },
         [](const std::string&) { return added("F.DAT"); }, 0,
         [&](TreeState& l) { l["F.DAT"] = file("added"); }},
        {"patch through a file link out: missing", out_file,
         [&](ArchiveWriter& w) { w.patch("F.DAT", kTime, old, ops); },
         [](const std::string& t) {
             return "Patch : F.DAT\nCannot open '" + t + "\\F.DAT' for patching\n";
         },
         incomplete, unchanged},
        {"patch through a file link in: read through it, the link replaced", in_file,
         [&](ArchiveWriter& w) { w.patch("F.DAT", kTime, old, ops); },
         [](const std::string&) { return "Patch : F.DAT\n" + one_chunk(0) + one_chunk(5); }, 0,
         [&](TreeState& l) { l["F.DAT"] = file("56789!"); }},
        {"patch in a directory link out: missing", out_dir,
         [&](ArchiveWriter& w) { w.patch("OUT\\F.DAT", kTime, old, ops); },
         [](const std::string& t) {
             return "Patch : OUT\\F.DAT\nCannot open '" + t + "\\OUT\\F.DAT' for patching\n";
         },
         incomplete, unchanged},
        {"patch in a directory link in: the file in it is patched", in_dir,
         [&](ArchiveWriter& w) { w.patch("IN\\REAL.DAT", kTime, old, ops); },
         [](const std::string&) { return "Patch : IN\\REAL.DAT\n" + one_chunk(0) + one_chunk(5); },
         0, [&](TreeState& l) { l["SUB/REAL.DAT"] = file("56789!"); }},
        {"delete in a directory link out: nothing removed", out_dir,
         [](ArchiveWriter& w) { w.remove("OUT\\X.DAT"); }, nothing, 0, unchanged},
        {"delete of a file link out: neither goes", out_file,
         [](ArchiveWriter& w) { w.remove("F.DAT"); }, nothing, incomplete, unchanged},
        {"touch of a file link out: nothing re-timed", out_file,
         [](ArchiveWriter& w) { w.touch("F.DAT", kTime); },
         [](const std::string&) { return std::string("Touch : F.DAT\n"); }, incomplete, unchanged},
        {"touch of a file link in: the link changes nothing", in_file,
         [](ArchiveWriter& w) { w.touch("F.DAT", kTime); },
         [](const std::string&) { return std::string("Touch : F.DAT\n"); }, incomplete, unchanged},
        {"purge in a directory link out: nothing found", out_dir,
         [](ArchiveWriter& w) { w.purge("OUT\\*.*"); }, nothing, 0, unchanged},
        {"purge over a file link out: neither goes", out_file,
         [](ArchiveWriter& w) { w.purge("F.*"); }, nothing, incomplete, unchanged},
        {"purge over a file link in: neither goes", in_file,
         [](ArchiveWriter& w) { w.purge("F.*"); }, nothing, incomplete, unchanged},
        {"a planted temp file link out: the rebuilt file never goes through it",
         [](const Scene& s) {
             s.put("G.DAT", "0123456789");
             s.link(temp_file_name, "../OUTSIDE/VICTIM");
         },
         [&](ArchiveWriter& w) { w.patch("G.DAT", kTime, old, ops); },
         [](const std::string& t) {
             return "Patch : G.DAT\n" +
                    question("Cannot create temp file '" + t + "\\" + temp_file_name + "'\n");
         },
         incomplete, unchanged},
        {"a planted stamp link out: no stamp is written through it",
         link(stamp_temp_name.c_str(), "../OUTSIDE/VICTIM"), [](ArchiveWriter&) {}, nothing,
         incomplete, unchanged, false},
    };
    const std::int64_t recent = std::time(nullptr) - 60;
    auto listing = [&](const fs::path& root) {
        return state_of(root, {.recent = recent, .modes = false, .attributes = false});
    };
    for (const WindowsLinkCase& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        s.put("KEEP.DAT", "keep");
        s.put("SUB/REAL.DAT", "0123456789");
        s.put("../OUTSIDE/F.DAT", "0123456789");
        s.put("../OUTSIDE/X.DAT", "outside x");
        s.put("../OUTSIDE/VICTIM", "victim");
        c.links(s);
        const TreeState outside = listing(s.root() / "OUTSIDE");
        TreeState inside = listing(s.dir());
        ArchiveWriter w(3);
        c.archive(w);
        const fs::path exe = s.write_patch(w.end().take(), VORN_WINDOWS_STUB);
        const std::string target = windows_path(s.dir());
        // A question is answered with y, so that the run goes on behind it.
        const RunResult r = run_windows(exe, {target}, s.root(), "y");
        EXPECT_EQ(r.output, dos_text(run_opening(target) + c.body(target) + completion_line));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(listing(s.root() / "OUTSIDE"), outside);
        c.inside(inside);
        TreeState after = listing(s.dir());
        EXPECT_EQ(after.erase(stamp_file_name), c.stamped ? 1u : 0u);
        EXPECT_EQ(after, inside);
    }
}

// The tree itself may be reached through a link: what lies in it is where
// the link leads.
TEST(WindowsLinks, ATargetDirectoryReachedThroughALinkIsPatched)
{
    VORN_REQUIRE_WINE();
    Scene s;
    s.put("SUB/REAL.DAT", "0123456789");
    fs::create_symlink("T", s.root() / "TLINK");
    const fs::path exe = s.write_patch(ArchiveWriter(3)
                                           .patch("SUB\\REAL.DAT", kTime, bytes_of("0123456789"),
                                                  Ops{PatchOp::copy(5, 5)})
                                           .end()
                                           .take(),
                                       VORN_WINDOWS_STUB);
    const std::string target = windows_path(s.root() / "TLINK");
    const RunResult r = run_windows(exe, {target}, s.root());
    EXPECT_EQ(r.output, dos_text(run_opening(target) + "Patch : SUB\\REAL.DAT\n" + one_chunk(0) +
                                 completion_line));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(s.file("SUB/REAL.DAT")), bytes_of("56789"));
}

// ---- files in use ---------------------------------------------------------------

// A file another program holds open (a second wine process, the tests'
// holder), sharing it with nobody or, as Windows holds a running program,
// for reading only: whatever the command, the old file stays as it was,
// the run says so as for a file it cannot remove or replace and counts the
// entry as not taken effect; once the holder has let go, the same patch
// run again (past the gate's question) finishes.  A Touch takes effect:
// Windows lets a file's time be set while it is open.
TEST(WindowsInUse, AFileHeldOpenStaysAndARerunFinishes)
{
    VORN_REQUIRE_WINE();
    const Bytes old = bytes_of("0123456789");
    const Ops ops = {PatchOp::copy(5, 5), PatchOp::insert(bytes_of("!"))};
    struct Case {
        const char* label;
        const char* sharing;  // the holder's: "none" or "read"
        std::function<void(ArchiveWriter&)> archive;
        // Between the opening and the completion line, for the file's path
        // as the run names it.
        std::function<std::string(const std::string&)> body;
        int status;
        Tree held;   // T's files while the holder holds F.DAT, the stamp but for its content
        Tree after;  // T's files after the rerun
    };
    const Bytes added_content = bytes_of("added");
    const Tree before = {{"F.DAT", old}, {"G.DAT", bytes_of("g")}};
    const Tree patched = {{"F.DAT", bytes_of("56789!")}, {"G.DAT", bytes_of("g")}};
    auto patch = [&](ArchiveWriter& w) { w.patch("F.DAT", kTime, old, ops); };
    auto add = [&](ArchiveWriter& w) { w.add("F.DAT", kTime, added_content); };
    auto cannot_create = [](const std::string& f) {
        return "Add   : F.DAT\n" + question("Cannot create file '" + f + "'\n");
    };
    const std::vector<Case> cases = {
        {"a patch, shared with nobody: it cannot be read", "none", patch,
         [](const std::string& f) {
             return "Patch : F.DAT\nCannot open '" + f + "' for patching\n";
         },
         exit_incomplete, before, patched},
        {"a patch, shared for reading: it cannot be replaced",
         "read",
         patch,
         [](const std::string& f) {
             return "Patch : F.DAT\n" + one_chunk(0) + one_chunk(5) +
                    "*WARNING (477): Cannot delete '" + f + "'\n";
         },
         exit_incomplete,
         {{"F.DAT", old}, {"G.DAT", bytes_of("g")}, {temp_file_name, bytes_of("56789!")}},
         patched},
        {"an add over it, shared with nobody",
         "none",
         add,
         cannot_create,
         exit_incomplete,
         before,
         {{"F.DAT", added_content}, {"G.DAT", bytes_of("g")}}},
        {"an add over it, shared for reading",
         "read",
         add,
         cannot_create,
         exit_incomplete,
         before,
         {{"F.DAT", added_content}, {"G.DAT", bytes_of("g")}}},
        {"a delete",
         "none",
         [](ArchiveWriter& w) { w.remove("F.DAT"); },
         [](const std::string&) { return std::string(); },
         exit_incomplete,
         before,
         {{"G.DAT", bytes_of("g")}}},
        {"a purge: the other match goes",
         "none",
         [](ArchiveWriter& w) { w.purge("*.DAT"); },
         [](const std::string&) { return std::string("Delete: G.DAT\n"); },
         exit_incomplete,
         {{"F.DAT", old}},
         {}},
        {"a touch: it takes effect", "none", [](ArchiveWriter& w) { w.touch("F.DAT", kTime); },
         [](const std::string&) { return std::string("Touch : F.DAT\n"); }, 0, before, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene scene;
        for (const auto& [path, content] : before)
            scene.put(path, content);
        ArchiveWriter w(kNumber);
        c.archive(w);
        const fs::path exe = scene.write_patch(w.end().take(), VORN_WINDOWS_STUB);
        const std::string target = windows_path(scene.dir());
        const std::string f = target + "\\F.DAT";
        {
            HeldProgram holder(wine_command(VORN_WINDOWS_HOLDER, {f, c.sharing}), scene.root());
            ASSERT_TRUE(holder.wait_for("held\n")) << holder.output();
            // A question is answered with y, so that the run goes on behind it.
            const RunResult r = run_windows(exe, {target}, scene.root(), "y");
            EXPECT_EQ(r.output, dos_text(run_opening(target) + c.body(f) + completion_line));
            EXPECT_EQ(r.status, c.status);
            Tree held = c.held;
            held[stamp_file_name] = stamp_of(kNumber);
            EXPECT_EQ(scene.target_tree(), held);
            EXPECT_EQ(time_of(scene.file("F.DAT")), c.status == 0 ? kTime : kOldTime);
            EXPECT_EQ(holder.finish().status, 0);
        }
        const RunResult again = run_windows(exe, {target}, scene.root(), "y");
        EXPECT_EQ(again.status, 0) << again.output;
        Tree after = c.after;
        after[stamp_file_name] = stamp_of(kNumber);
        EXPECT_EQ(scene.target_tree(), after);
    }
}

// ---- the window ---------------------------------------------------------------------

// A Windows program under wine at a terminal of its own (a pseudo-terminal):
// wine then makes it a console of its own, as Explorer does for a program
// it starts (GetConsoleProcessList gives 1).  Its output is what the
// terminal is sent, wine's escape sequences and all.  Standard input is
// the terminal, or the end of input (redirected).
class AtTerminal {
public:
    AtTerminal(const std::vector<std::string>& argv, const fs::path& cwd, bool input_redirected)
    {
        terminal_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0)
            ADD_FAILURE() << "no pseudo-terminal";
        const std::string side = ptsname(terminal_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int tty = open(side.c_str(), O_RDWR);
            const int input = input_redirected ? open("/dev/null", O_RDONLY) : tty;
            dup2(input, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            if (chdir(cwd.c_str()) != 0)
                _exit(126);
            std::vector<char*> words;
            for (const std::string& word : argv)
                words.push_back(const_cast<char*>(word.c_str()));
            words.push_back(nullptr);
            execv(words[0], words.data());
            _exit(127);
        }
    }
    ~AtTerminal()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(terminal_);
    }
    AtTerminal(const AtTerminal&) = delete;
    AtTerminal& operator=(const AtTerminal&) = delete;

    // Reads until the output holds text; false when the program ended first
    // or a minute passed.
    bool wait_for(std::string_view text)
    {
        while (shown().find(text) == std::string::npos)
            if (!read_some(60000))
                return false;
        return true;
    }
    // Reads what comes within the time; true when the program is still
    // running after it.
    bool still_running_after(int milliseconds)
    {
        while (read_some(milliseconds)) {
        }
        return !ended(WNOHANG);
    }
    void send(std::string_view keys)
    {
        if (write(terminal_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            ADD_FAILURE() << "write to the terminal";
    }
    // Reads until the program has ended (a minute at most, then it is
    // killed) and what it wrote has come.  Wine's console may hold the
    // terminal open for a while after.
    RunResult finish()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!ended(WNOHANG) && std::chrono::steady_clock::now() < deadline)
            if (!read_some(100))
                usleep(10000);
        while (read_some(100)) {
        }
        if (!ended(WNOHANG))
            kill(pid_, SIGKILL);
        ended(0);
        return {WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_), output_};
    }
    const std::string& output() const { return output_; }
    // The output as the terminal shows it: wine's escape sequences left
    // out, a move of the cursor to the right as the spaces it passes.
    std::string shown() const { return shown_on_terminal(output_); }

private:
    // Whether the program has ended, waiting for it with options 0; its
    // status kept once it has.
    bool ended(int options)
    {
        if (pid_ > 0 && waitpid(pid_, &status_, options) == pid_)
            pid_ = -1;
        return pid_ <= 0;
    }

    // false at the end of the output, or when nothing came within the time.
    bool read_some(int milliseconds)
    {
        pollfd ready = {terminal_, POLLIN, 0};
        if (poll(&ready, 1, milliseconds) <= 0)
            return false;
        char buffer[4096];
        const ssize_t count = read(terminal_, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        output_.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    int terminal_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    std::string output_;
};

const std::string kCloseWindow = "Press any key to close this window.";

// Started from Explorer, the console is the patch's alone and would close
// with it: after its last line, completed or stopped, it says so and
// waits for a key.
TEST(WindowsWindow, AConsoleOfItsOwnWaitsForAKeyAfterTheLastLine)
{
    VORN_REQUIRE_WINE();
    struct Case {
        const char* label;
        const char* argument;  // the target, in the scratch directory
        const char* last;      // the last line's text
        int status;
    };
    const std::vector<Case> cases = {
        {"a completed run", "T", "VORN Self Extraction Complete.", 0},
        {"a fatal stop", "MISSING", "Cannot find directory", exit_fatal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene scene;
        const fs::path exe = scene.write_patch(
            ArchiveWriter(kNumber).add("A.TXT", kTime, bytes_of("a")).end().take(),
            VORN_WINDOWS_STUB);
        AtTerminal run(wine_command(exe, {c.argument}), scene.root(), false);
        ASSERT_TRUE(run.wait_for(kCloseWindow)) << run.output();
        const std::string shown = run.shown();
        EXPECT_LT(shown.find(c.last), shown.find(kCloseWindow)) << shown;
        EXPECT_TRUE(run.still_running_after(1000));
        run.send("x");
        EXPECT_EQ(run.finish().status, c.status);
    }
}

// Started from a console or a script, or with its input redirected, the
// patch ends at once, as it does where its output is a pipe (every other
// case of this tier).
TEST(WindowsWindow, AConsoleOfOthersOrRedirectedInputEndsAtOnce)
{
    VORN_REQUIRE_WINE();
    for (const bool from_console : {true, false}) {
        SCOPED_TRACE(from_console ? "from a console (cmd /c)" : "with its input redirected");
        Scene scene;
        const fs::path exe = scene.write_patch(
            ArchiveWriter(kNumber).add("A.TXT", kTime, bytes_of("a")).end().take(),
            VORN_WINDOWS_STUB);
        std::vector<std::string> argv = wine_command(exe, {"T"});
        if (from_console) {
            // Wine's own cmd, by its bare name.
            argv = wine_command("cmd", {"/c", windows_path(exe), "T"});
            argv[1] = "cmd";
        }
        AtTerminal run(argv, scene.root(), !from_console);
        const RunResult r = run.finish();
        const std::string shown = run.shown();
        EXPECT_EQ(r.status, 0) << shown;
        EXPECT_NE(shown.find("VORN Self Extraction Complete."), std::string::npos) << shown;
        EXPECT_EQ(shown.find(kCloseWindow), std::string::npos) << shown;
        EXPECT_EQ(read_file(scene.file("A.TXT")), bytes_of("a"));
    }
}

// ---- the command line ----------------------------------------------------------

TEST(WindowsCommandLine, SplitsAsTheCRuntimeDoes)
{
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"PATCH.EXE C:\\GAME", {"PATCH.EXE", "C:\\GAME"}},
        {"\"C:\\Program Files\\P.EXE\"  \t \"C:\\My Game\\\"",
         {"C:\\Program Files\\P.EXE", "C:\\My Game\""}},
        {"P \"C:\\My Game\\\\\" x", {"P", "C:\\My Game\\", "x"}},
        {"P a\\\\\\\"b c\\d", {"P", "a\\\"b", "c\\d"}},
        {"P \"a\"\"b\" \"\"", {"P", "a\"b", ""}},
        {"P", {"P"}},
        {"P ", {"P"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        char* words[8];
        const int count = split_command_line(line.data(), words, 8);
        EXPECT_EQ(std::vector<std::string>(words, words + count), c.words);
    }
}

}  // namespace
}  // namespace vorn::test
