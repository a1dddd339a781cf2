// Symbolic links and file modes in the target tree, as a user's real trees
// have them: real patch executables run as processes on scratch trees, with
// a directory OUTSIDE beside the target that every link out points into.
// Whatever the links, nothing outside the tree is created, written,
// removed or re-timed; a link that stays inside is followed; one in the
// last component is an entry of its own.  A rebuilt or re-added file keeps
// its old file's mode and owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "maker/archive_writer.h"
#include "support.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

// Runs real patch executables on scratch trees and compares the trees before and after. Scene
// builds the target T and its neighbour OUTSIDE, ArchiveWriter makes the commands, and the run's
// output and exit status are checked along with the files. For links, a table gives each case its
// links, commands, expected output and the edits that turn T's earlier listing into the expected
// one, while OUTSIDE's listing must stay equal. The mode tests compare permission bits and owner
// around the replacement of a file, and check the bits of a file newly made.
constexpr int kFatal = 21;
// Looked up by name in the file behind VORN_CONSTANTS_H while the program starts, hence const and
// not constexpr.
const int kIncomplete = static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_INCOMPLETE"));
constexpr std::int32_t kTime = 1700000001;
// Differs from kTime, the time the archives carry, so that a file written or re-timed by the run
// stands out in a listing from one left alone.
constexpr std::int64_t kOldTime = 1000000000;
const std::string kTemp = "VTmpFl69.pch";

// Every entry below root: its kind, content or link text, and time, so that
// "unchanged" covers what a link would have let through.
struct Entry {
    char kind;  // f file, d directory, l link
    std::string content;
    std::int64_t time;
    auto operator<=>(const Entry&) const = default;
};
using Listing = std::map<std::string, Entry>;

// Keys are paths relative to root with forward slashes, SUB/REAL.DAT, though the archives write
// SUB\REAL.DAT. The iterator does not descend into linked directories by default, so what lies
// behind a link is not listed as part of this tree.
Listing listing(const fs::path& root)
{
    Listing all;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat status {};
        // lstat and not stat: a link must be listed as a link, or its replacement by a regular
        // file could go unnoticed.
        lstat(it->path().c_str(), &status);
        Entry e {'f', "", status.st_mtim.tv_sec};
        if (S_ISLNK(status.st_mode)) {
            e = {'l', fs::read_symlink(it->path()).string(), 0};
        } else if (S_ISDIR(status.st_mode)) {
            // A directory's own time moves when an entry in it is made or removed, so it is left
            // at 0; otherwise the expected listings would have to foresee it.
            e = {'d', "", 0};
        } else {
            const Bytes b = read_file(it->path());
            e.content.assign(b.begin(), b.end());
        }
        all[it->path().lexically_relative(root).string()] = e;
    }
    return all;
}

void set_time(const fs::path& path)
{
    const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
    // Given a link, this times the link itself and leaves what it points to alone.
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// T, the target, and OUTSIDE beside it, each with a few files; the links of
// the case are made in T.
class Scene {
public:
    // REAL.DAT inside and F.DAT outside both hold the bytes of kOld, so the test patch fits
    // either. When a patch through a link out is refused, the cause is then the link and not a
    // content mismatch.
    Scene()
    {
        put("T/KEEP.DAT", "keep");
        put("T/SUB/REAL.DAT", "0123456789");
        put("OUTSIDE/F.DAT", "0123456789");
        put("OUTSIDE/X.DAT", "outside x");
        put("OUTSIDE/VICTIM", "victim");
    }
    fs::path root() const { return tmp_.path(); }
    fs::path target() const { return tmp_ / "T"; }
    // A path as the patcher's messages show it: the directory as given on the command line, a
    // backslash, then the archive's name, so the end reads T\OUT\NEW.DAT.
    std::string at(const std::string& name) const { return target().string() + "\\" + name; }
    void put(const std::string& rel, const std::string& content) const
    {
        write_file(tmp_ / rel, content);
        // Has to follow the write, which sets the file's time to now.
        set_time(tmp_ / rel);
    }
    void link(const std::string& rel, const std::string& to) const
    {
        // The text is stored as it stands and resolved from the link's own directory: ../OUTSIDE
        // in T leads to T's neighbour.
        fs::create_symlink(to, tmp_ / rel);
    }
    RunResult run(const Bytes& archive, const std::string& keys = "") const
    {
        // The executable goes beside T and OUTSIDE, so it appears in neither listing.
        const fs::path exe = make_patch_executable(tmp_.path(), archive);
        return run_program({exe.string(), target().string()}, tmp_.path(), keys);
    }

private:
    TempDir tmp_;
};

// ---------------------------------------------------------------- links

struct LinkCase {
    const char* label;
    // Runs before the listings are taken, so the planted links belong to the state compared
    // against.
    std::function<void(const Scene&)> links;
    // Writes the commands alone; the test adds the end command.
    std::function<void(ArchiveWriter&)> archive;
    std::function<std::string(const Scene&)> body;  // between opening and completion
    int status;
    std::function<void(Listing&)> inside;  // T's listing after, from T's before
};

const Bytes kOld = bytes_of("0123456789");
// Copies 5 bytes from offset 5 of kOld, 56789, and inserts one more: the result is 56789!. The ops
// start at bytes 0 and 5 of the new file, and a patch that succeeds is expected to print
// one_chunk(0) and one_chunk(5).
const Ops kOps = {PatchOp::copy(5, 5), PatchOp::insert(bytes_of("!"))};

TEST(Links, NothingOutsideTheTreeChangesWhateverTheCommand)
{
    // Expected files carry kTime, so an added or patched file must get the archive's time as well
    // as its content.
    auto file = [](const std::string& content) { return Entry {'f', content, kTime}; };
    const std::vector<LinkCase> cases = {
        {"add into a directory link out: the link counts as missing, no file is made",
         [](const Scene& s) { s.link("T/OUT", "../OUTSIDE"); },
         [](ArchiveWriter& w) { w.add("OUT\\NEW.DAT", kTime, bytes_of("new")); },
         [](const Scene& s) {
             // The question ends the body; the y that the loop feeds to the run answers it, and
             // the completion line follows.
             return "Add   : OUT\\NEW.DAT\nCreating Directory: '" + s.at("OUT") +
                    "'\n*ERROR: Cannot create file '" + s.at("OUT\\NEW.DAT") +
                    "'\n\nDo you wish to continue anyway?";
         },
         kIncomplete, [](Listing&) {}},
        {"add into a directory link in: followed",
         [](const Scene& s) { s.link("T/IN", "SUB"); },
         [](ArchiveWriter& w) { w.add("IN\\NEW.DAT", kTime, bytes_of("new")); },
         [](const Scene&) { return "Add   : IN\\NEW.DAT\n" + one_chunk(0); }, 0,
         [&](Listing& l) { l["SUB/NEW.DAT"] = file("new"); }},
        {"add over a file link out: the link is replaced",
         [](const Scene& s) { s.link("T/F.DAT", "../OUTSIDE/F.DAT"); },
         [](ArchiveWriter& w) { w.add("F.DAT", kTime, bytes_of("added")); },
         [](const Scene&) { return "Add   : F.DAT\n" + one_chunk(0); }, 0,
         [&](Listing& l) { l["F.DAT"] = file("added"); }},
        {"add over a file link in: the link is replaced, its target kept",
         [](const Scene& s) { s.link("T/F.DAT", "SUB/REAL.DAT"); },
         [](ArchiveWriter& w) { w.add("F.DAT", kTime, bytes_of("added")); },
         [](const Scene&) { return "Add   : F.DAT\n" + one_chunk(0); }, 0,
         [&](Listing& l) { l["F.DAT"] = file("added"); }},
        {"patch through a file link out: the file counts as missing",
         [](const Scene& s) { s.link("T/F.DAT", "../OUTSIDE/F.DAT"); },
         [](ArchiveWriter& w) { w.patch("F.DAT", kTime, kOld, kOps); },
         [](const Scene& s) { return "Patch : F.DAT\nCannot open '" + s.at("F.DAT") + "' for patching\n"; },
         kIncomplete, [](Listing&) {}},
        {"patch through a file link in: read through it, the link replaced",
         [](const Scene& s) { s.link("T/F.DAT", "SUB/REAL.DAT"); },
         [](ArchiveWriter& w) { w.patch("F.DAT", kTime, kOld, kOps); },
         [](const Scene&) { return "Patch : F.DAT\n" + one_chunk(0) + one_chunk(5); }, 0,
         [&](Listing& l) { l["F.DAT"] = file("56789!"); }},
        {"patch in a directory link out: missing",
         [](const Scene& s) { s.link("T/OUT", "../OUTSIDE"); },
         [](ArchiveWriter& w) { w.patch("OUT\\F.DAT", kTime, kOld, kOps); },
         [](const Scene& s) {
             // OUTSIDE does hold an F.DAT that fits the patch, so this message can only come from
             // refusing the way through OUT.
             return "Patch : OUT\\F.DAT\nCannot open '" + s.at("OUT\\F.DAT") + "' for patching\n";
         },
         kIncomplete, [](Listing&) {}},
        {"patch in a directory link in: the file inside is patched",
         [](const Scene& s) { s.link("T/IN", "SUB"); },
         [](ArchiveWriter& w) { w.patch("IN\\REAL.DAT", kTime, kOld, kOps); },
         [](const Scene&) { return "Patch : IN\\REAL.DAT\n" + one_chunk(0) + one_chunk(5); }, 0,
         [&](Listing& l) { l["SUB/REAL.DAT"] = file("56789!"); }},
        {"delete in a directory link out: nothing removed",
         [](const Scene& s) { s.link("T/OUT", "../OUTSIDE"); },
         [](ArchiveWriter& w) { w.remove("OUT\\X.DAT"); }, [](const Scene&) { return std::string(); },
         0, [](Listing&) {}},
        {"delete of a file link out: the link goes, not its file",
         [](const Scene& s) { s.link("T/F.DAT", "../OUTSIDE/F.DAT"); },
         [](ArchiveWriter& w) { w.remove("F.DAT"); },
         [](const Scene&) { return std::string("Delete: F.DAT\n"); }, 0,
         [](Listing& l) { l.erase("F.DAT"); }},
        {"touch of a file link out: nothing re-timed",
         [](const Scene& s) { s.link("T/F.DAT", "../OUTSIDE/F.DAT"); },
         [](ArchiveWriter& w) { w.touch("F.DAT", kTime); },
         [](const Scene&) { return std::string("Touch : F.DAT\n"); }, kIncomplete, [](Listing&) {}},
        {"touch of a file link in: the link changes nothing",
         [](const Scene& s) { s.link("T/F.DAT", "SUB/REAL.DAT"); },
         [](ArchiveWriter& w) { w.touch("F.DAT", kTime); },
         [](const Scene&) { return std::string("Touch : F.DAT\n"); }, kIncomplete, [](Listing&) {}},
        {"purge in a directory link out: nothing found",
         [](const Scene& s) { s.link("T/OUT", "../OUTSIDE"); },
         [](ArchiveWriter& w) { w.purge("OUT\\*.*"); }, [](const Scene&) { return std::string(); }, 0,
         [](Listing&) {}},
        {"purge over a file link out: not found, kept",
         [](const Scene& s) { s.link("T/F.DAT", "../OUTSIDE/F.DAT"); },
         [](ArchiveWriter& w) { w.purge("F.*"); }, [](const Scene&) { return std::string(); }, 0,
         [](Listing&) {}},
        {"purge over a file link in: the link goes, its target stays",
         [](const Scene& s) { s.link("T/F.DAT", "SUB/REAL.DAT"); },
         [](ArchiveWriter& w) { w.purge("F.*"); },
         [](const Scene&) { return std::string("Delete: F.DAT\n"); }, 0,
         [](Listing& l) { l.erase("F.DAT"); }},
        {"a planted temp file link out: the rebuilt file never goes through it",
         [](const Scene& s) {
             // Holds the bytes of kOld, so that the patch gets as far as writing its rebuilt file.
             s.put("T/G.DAT", "0123456789");
             // If the rebuilt file were written through this link, VICTIM would change and the
             // comparison of OUTSIDE would show it.
             s.link("T/" + kTemp, "../OUTSIDE/VICTIM");
         },
         [](ArchiveWriter& w) {
             // The add behind the patch checks that the run carries on once the rebuilt file is in
             // place.
             w.patch("G.DAT", kTime, kOld, kOps).add("A.DAT", kTime, bytes_of("a"));
         },
         [](const Scene&) {
             return "Patch : G.DAT\n" + one_chunk(0) + one_chunk(5) + "Add   : A.DAT\n" + one_chunk(0);
         },
         0,
         [&](Listing& l) {
             // The planted link must be gone afterwards, with no temp file left under its name.
             l.erase(kTemp);
             l["G.DAT"] = file("56789!");
             l["A.DAT"] = file("a");
         }},
        {"a planted stamp link out: the stamp is written in the tree",
         [](const Scene& s) { s.link("T/VORNPCH0.NEW", "../OUTSIDE/VICTIM"); },
         [](ArchiveWriter&) {}, [](const Scene&) { return std::string(); }, 0,
         [](Listing& l) { l.erase("VORNPCH0.NEW"); }},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new scene for each case, so no case sees the links or files of the one before.
        Scene s;
        c.links(s);
        const Listing outside = listing(s.root() / "OUTSIDE");
        Listing inside = listing(s.target());
        ArchiveWriter w(3);
        c.archive(w);
        // A question is answered with y, so that the run goes on behind it.
        const RunResult r = s.run(w.end().take(), "y");
        EXPECT_EQ(r.output, run_opening(s.target().string()) + c.body(s) + completion_line);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(listing(s.root() / "OUTSIDE"), outside);
        // Turns the listing from before the run into the one expected after it; a case with an
        // empty function demands that T stays as it was.
        c.inside(inside);
        Listing after = listing(s.target());
        // The stamp must exist even where the commands failed. It is then set aside, so the cases
        // need not describe it. Failing here returns from the whole test and skips the remaining
        // cases.
        ASSERT_EQ(after.count("VORNPCH0.VER"), 1u);
        after.erase("VORNPCH0.VER");
        EXPECT_EQ(after, inside);
    }
}

TEST(Links, ATargetDirectoryReachedThroughALinkIsPatched)
{
    Scene s;
    // Scene::run would pass T itself, so this test builds and starts the executable on its own.
    // The output must show the path as given, TLINK and not T, while the file is read back through
    // T.
    fs::create_symlink("T", s.root() / "TLINK");
    ArchiveWriter w(3);
    w.patch("SUB\\REAL.DAT", kTime, kOld, kOps).end();
    const fs::path exe = make_patch_executable(s.root(), w.take());
    const std::string target = (s.root() / "TLINK").string();
    const RunResult r = run_program({exe.string(), target}, s.root());
    EXPECT_EQ(r.output, run_opening(target) + "Patch : SUB\\REAL.DAT\n" + one_chunk(0) +
                            one_chunk(5) + completion_line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(s.target() / "SUB/REAL.DAT"), bytes_of("56789!"));
}

// ---------------------------------------------------------------- modes

struct Mode {
    fs::perms perms;
    uid_t owner;
    gid_t group;
};

Mode mode_of(const fs::path& path)
{
    struct stat status {};
    stat(path.c_str(), &status);
    // The mask 07777 keeps the set-id and sticky bits besides the nine permission bits, and drops
    // the file type.
    return {static_cast<fs::perms>(status.st_mode & 07777), status.st_uid, status.st_gid};
}

TEST(Modes, ARebuiltOrReAddedFileKeepsItsModeAndOwner)
{
    // Root may give files away; an ordinary user sees only the bits kept.
    const bool root = geteuid() == 0;
    struct Case {
        const char* label;
        std::function<void(ArchiveWriter&)> archive;
        Bytes after;
    };
    // The two ways a run replaces a file that is already there.
    const std::vector<Case> cases = {
        {"a patch", [](ArchiveWriter& w) { w.patch("RUN", kTime, kOld, kOps); }, bytes_of("56789!")},
        {"an add over the file", [](ArchiveWriter& w) { w.add("RUN", kTime, bytes_of("#!new")); },
         bytes_of("#!new")},
    };
    for (const Case& c : cases) {
        for (const fs::perms perms :
             {fs::perms(0755), fs::perms(0700), fs::perms(0640), fs::perms(04755)}) {
            // The mode is printed in decimal: 0755 shows as 493.
            SCOPED_TRACE(std::string(c.label) + ", mode " +
                         std::to_string(static_cast<int>(perms)));
            Scene s;
            s.put("T/RUN", "0123456789");
            const fs::path file = s.target() / "RUN";
            // Owner first, mode second: on Linux chown clears the set-user-ID bit of an executable
            // file, which would undo 04755. The two ids differ, so that a swap of owner and group
            // would show.
            if (root)
                ASSERT_EQ(chown(file.c_str(), 1234, 4321), 0);
            ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(perms)), 0);
            // Read back from the file, so the comparison also holds for an ordinary user, whose
            // files keep their own owner.
            const Mode before = mode_of(file);
            ArchiveWriter w(3);
            c.archive(w);
            const RunResult r = s.run(w.end().take());
            EXPECT_EQ(r.status, 0) << r.output;
            // Without this a run that never touched the file would pass, as its mode would be
            // unchanged too.
            EXPECT_EQ(read_file(file), c.after);
            const Mode after = mode_of(file);
            EXPECT_EQ(after.perms, before.perms);
            EXPECT_EQ(after.owner, before.owner);
            EXPECT_EQ(after.group, before.group);
        }
    }
}

TEST(Modes, ANewFileIsMadeAsAnyOtherFile)
{
    Scene s;
    // The mask belongs to the process and is inherited by the patch it starts, so it is fixed for
    // the run and put back right after. With 022, a file asked for as 0666 comes out as 0644.
    const mode_t mask = umask(022);
    ArchiveWriter w(3);
    w.add("NEW.DAT", kTime, bytes_of("n")).end();
    const RunResult r = s.run(w.take());
    umask(mask);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mode_of(s.target() / "NEW.DAT").perms, fs::perms(0644));
}

}  // namespace
}  // namespace vorn::test
