// Symbolic links, file modes and what is neither file nor directory in the
// target tree, as a user's real trees have them: real patch executables run
// as processes on scratch trees, with a directory OUTSIDE beside the target
// that every link out points into.  Whatever the links, nothing outside the
// tree is created, written, removed or re-timed; a link that stays inside
// is followed; one in the last component is an entry of its own.  A rebuilt
// or re-added file keeps its old file's mode and owner.  A FIFO, a socket
// or a device is never opened, written or removed, and no run waits on
// one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "maker/archive_writer.h"
#include "support/support.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;

const int kIncomplete = static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_INCOMPLETE"));
constexpr std::int32_t kTime = 1700000001;
const std::string kTemp = "VTmpFl69.pch";

// Every entry below root with its kind, content or link text, and time (the
// moment of the run where it is one), so that "unchanged" covers what a
// link would have let through.
TreeState listing(const fs::path& root, std::int64_t recent)
{
    return state_of(root, {.recent = recent, .modes = false, .attributes = false});
}

// T, the target, and OUTSIDE beside it, each with a few files; the links of
// a case are made in T.
struct OutsideScene : Scene {
    OutsideScene()
    {
        put("KEEP.DAT", "keep");
        put("SUB/REAL.DAT", "0123456789");
        put("../OUTSIDE/F.DAT", "0123456789");
        put("../OUTSIDE/X.DAT", "outside x");
        put("../OUTSIDE/VICTIM", "victim");
    }
};

// ---------------------------------------------------------------- links

struct LinkCase {
    const char* label;
    std::function<void(const Scene&)> links;
    std::function<void(ArchiveWriter&)> archive;
    std::function<std::string(const Scene&)> body;  // between opening and completion
    int status;
    std::function<void(TreeState&)> inside;  // T's listing after, from T's before
};

const Bytes kOld = bytes_of("0123456789");
const Ops kOps = {PatchOp::copy(5, 5), PatchOp::insert(bytes_of("!"))};

TEST(Links, NothingOutsideTheTreeChangesWhateverTheCommand)
{
    auto file = [](const std::string& content) {
        return EntryState{.content = bytes_of(content), .seconds = kTime};
    };
    const std::vector<LinkCase> cases = {
        {"add into a directory link out: the link counts as missing, no file is made",
         [](const Scene& s) { s.link("OUT", "../OUTSIDE"); },
         [](ArchiveWriter& w) { w.add("OUT\\NEW.DAT", kTime, bytes_of("new")); },
         [](const Scene& s) {
             return "Add   : OUT\\NEW.DAT\nCreating Directory: '" + s.at("OUT") +
                    "'\n*ERROR: Cannot create file '" + s.at("OUT\\NEW.DAT") +
                    "'\n\nDo you wish to continue anyway?";
         },
         kIncomplete, [](TreeState&) {}},
        {"add into a directory link in: followed", [](const Scene& s) { s.link("IN", "SUB"); },
         [](ArchiveWriter& w) { w.add("IN\\NEW.DAT", kTime, bytes_of("new")); },
         [](const Scene&) { return "Add   : IN\\NEW.DAT\n" + one_chunk(0); }, 0,
         [&](TreeState& l) { l["SUB/NEW.DAT"] = file("new"); }},
        {"add over a file link out: the link is replaced",
         [](const Scene& s) { s.link("F.DAT", "../OUTSIDE/F.DAT"); },
         [](ArchiveWriter& w) { w.add("F.DAT", kTime, bytes_of("added")); },
         [](const Scene&) { return "Add   : F.DAT\n" + one_chunk(0); }, 0,
         [&](TreeState& l) { l["F.DAT"] = file("added"); }},
        {"add over a file link in: the link is replaced, its target kept",
         [](const Scene& s) { s.link("F.DAT", "SUB/REAL.DAT"); },
         [](ArchiveWriter& w) { w.add("F.DAT", kTime, bytes_of("added")); },
         [](const Scene&) { return "Add   : F.DAT\n" + one_chunk(0); }, 0,
         [&](TreeState& l) { l["F.DAT"] = file("added"); }},
        {"patch through a file link out: the file counts as missing",
         [](const Scene& s) { s.link("F.DAT", "../OUTSIDE/F.DAT"); },
         [](ArchiveWriter& w) { w.patch("F.DAT", kTime, kOld, kOps); },
         [](const Scene& s) {
             return "Patch : F.DAT\nCannot open '" + s.at("F.DAT") + "' for patching\n";
         },
         kIncomplete, [](TreeState&) {}},
        {"patch through a file link in: read through it, the link replaced",
         [](const Scene& s) { s.link("F.DAT", "SUB/REAL.DAT"); },
         [](ArchiveWriter& w) { w.patch("F.DAT", kTime, kOld, kOps); },
         [](const Scene&) { return "Patch : F.DAT\n" + one_chunk(0) + one_chunk(5); }, 0,
         [&](TreeState& l) { l["F.DAT"] = file("56789!"); }},
        {"patch in a directory link out: missing",
         [](const Scene& s) { s.link("OUT", "../OUTSIDE"); },
         [](ArchiveWriter& w) { w.patch("OUT\\F.DAT", kTime, kOld, kOps); },
         [](const Scene& s) {
             return "Patch : OUT\\F.DAT\nCannot open '" + s.at("OUT\\F.DAT") + "' for patching\n";
         },
         kIncomplete, [](TreeState&) {}},
        {"patch in a directory link in: the file inside is patched",
         [](const Scene& s) { s.link("IN", "SUB"); },
         [](ArchiveWriter& w) { w.patch("IN\\REAL.DAT", kTime, kOld, kOps); },
         [](const Scene&) { return "Patch : IN\\REAL.DAT\n" + one_chunk(0) + one_chunk(5); }, 0,
         [&](TreeState& l) { l["SUB/REAL.DAT"] = file("56789!"); }},
        {"delete in a directory link out: nothing removed",
         [](const Scene& s) { s.link("OUT", "../OUTSIDE"); },
         [](ArchiveWriter& w) { w.remove("OUT\\X.DAT"); },
         [](const Scene&) { return std::string(); }, 0, [](TreeState&) {}},
        {"delete of a file link out: the link goes, not its file",
         [](const Scene& s) { s.link("F.DAT", "../OUTSIDE/F.DAT"); },
         [](ArchiveWriter& w) { w.remove("F.DAT"); },
         [](const Scene&) { return std::string("Delete: F.DAT\n"); }, 0,
         [](TreeState& l) { l.erase("F.DAT"); }},
        {"touch of a file link out: nothing re-timed",
         [](const Scene& s) { s.link("F.DAT", "../OUTSIDE/F.DAT"); },
         [](ArchiveWriter& w) { w.touch("F.DAT", kTime); },
         [](const Scene&) { return std::string("Touch : F.DAT\n"); }, kIncomplete,
         [](TreeState&) {}},
        {"touch of a file link in: the link changes nothing",
         [](const Scene& s) { s.link("F.DAT", "SUB/REAL.DAT"); },
         [](ArchiveWriter& w) { w.touch("F.DAT", kTime); },
         [](const Scene&) { return std::string("Touch : F.DAT\n"); }, kIncomplete,
         [](TreeState&) {}},
        {"purge in a directory link out: nothing found",
         [](const Scene& s) { s.link("OUT", "../OUTSIDE"); },
         [](ArchiveWriter& w) { w.purge("OUT\\*.*"); }, [](const Scene&) { return std::string(); },
         0, [](TreeState&) {}},
        {"purge over a file link out: not found, kept",
         [](const Scene& s) { s.link("F.DAT", "../OUTSIDE/F.DAT"); },
         [](ArchiveWriter& w) { w.purge("F.*"); }, [](const Scene&) { return std::string(); }, 0,
         [](TreeState&) {}},
        {"purge over a file link in: the link goes, its target stays",
         [](const Scene& s) { s.link("F.DAT", "SUB/REAL.DAT"); },
         [](ArchiveWriter& w) { w.purge("F.*"); },
         [](const Scene&) { return std::string("Delete: F.DAT\n"); }, 0,
         [](TreeState& l) { l.erase("F.DAT"); }},
        {"a planted temp file link out: the rebuilt file never goes through it",
         [](const Scene& s) {
             s.put("G.DAT", "0123456789");
             s.link(kTemp, "../OUTSIDE/VICTIM");
         },
         [](ArchiveWriter& w) {
             w.patch("G.DAT", kTime, kOld, kOps).add("A.DAT", kTime, bytes_of("a"));
         },
         [](const Scene&) {
             return "Patch : G.DAT\n" + one_chunk(0) + one_chunk(5) + "Add   : A.DAT\n" +
                    one_chunk(0);
         },
         0,
         [&](TreeState& l) {
             l.erase(kTemp);
             l["G.DAT"] = file("56789!");
             l["A.DAT"] = file("a");
         }},
        {"a planted stamp link out: the stamp is written in the tree",
         [](const Scene& s) { s.link("VORNPCH0.NEW", "../OUTSIDE/VICTIM"); }, [](ArchiveWriter&) {},
         [](const Scene&) { return std::string(); }, 0,
         [](TreeState& l) { l.erase("VORNPCH0.NEW"); }},
    };
    const std::int64_t recent = std::time(nullptr) - 60;
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.label);
        OutsideScene s;
        c.links(s);
        const TreeState outside = listing(s.root() / "OUTSIDE", recent);
        TreeState inside = listing(s.dir(), recent);
        ArchiveWriter w(3);
        c.archive(w);
        // A question is answered with y, so that the run goes on behind it.
        const RunResult r = s.run(w.end().take(), "y");
        EXPECT_EQ(r.output, run_opening(s.target()) + c.body(s) + completion_line);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(listing(s.root() / "OUTSIDE", recent), outside);
        c.inside(inside);
        TreeState after = listing(s.dir(), recent);
        ASSERT_EQ(after.count("VORNPCH0.VER"), 1u);
        after.erase("VORNPCH0.VER");
        EXPECT_EQ(after, inside);
    }
}

TEST(Links, ATargetDirectoryReachedThroughALinkIsPatched)
{
    OutsideScene s;
    fs::create_symlink("T", s.root() / "TLINK");
    ArchiveWriter w(3);
    w.patch("SUB\\REAL.DAT", kTime, kOld, kOps).end();
    const fs::path exe = make_patch_executable(s.root(), w.take());
    const std::string target = (s.root() / "TLINK").string();
    const RunResult r = run_program({exe.string(), target}, s.root());
    EXPECT_EQ(r.output, run_opening(target) + "Patch : SUB\\REAL.DAT\n" + one_chunk(0) +
                            one_chunk(5) + completion_line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(s.file("SUB/REAL.DAT")), bytes_of("56789!"));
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
    const std::vector<Case> cases = {
        {"a patch", [](ArchiveWriter& w) { w.patch("RUN", kTime, kOld, kOps); },
         bytes_of("56789!")},
        {"an add over the file", [](ArchiveWriter& w) { w.add("RUN", kTime, bytes_of("#!new")); },
         bytes_of("#!new")},
    };
    for (const Case& c : cases) {
        for (const fs::perms perms :
             {fs::perms(0755), fs::perms(0700), fs::perms(0640), fs::perms(04755)}) {
            SCOPED_TRACE(std::string(c.label) + ", mode " +
                         std::to_string(static_cast<int>(perms)));
            OutsideScene s;
            s.put("RUN", "0123456789");
            const fs::path file = s.file("RUN");
            if (root) {
                ASSERT_EQ(chown(file.c_str(), 1234, 4321), 0);
            }
            ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(perms)), 0);
            const Mode before = mode_of(file);
            ArchiveWriter w(3);
            c.archive(w);
            const RunResult r = s.run(w.end().take());
            EXPECT_EQ(r.status, 0) << r.output;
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
    OutsideScene s;
    const mode_t mask = umask(022);
    ArchiveWriter w(3);
    w.add("NEW.DAT", kTime, bytes_of("n")).end();
    const RunResult r = s.run(w.take());
    umask(mask);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mode_of(s.file("NEW.DAT")).perms, fs::perms(0644));
}

// ---------------------------------------------------------------- odd entries

// What a tree may hold that is neither file nor directory, made at a path;
// false where this process may not make it (a device node needs root).
struct OddKind {
    const char* label;
    std::function<bool(const fs::path&)> make;
    bool is_link;  // a link in the last component is an entry of its own
};

bool make_socket(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, path.c_str());
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool made = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (s >= 0)
        close(s);
    return made;
}

const std::vector<OddKind> kOddKinds = {
    {"a FIFO", [](const fs::path& p) { return mkfifo(p.c_str(), 0644) == 0; }, false},
    {"a socket", make_socket, false},
    {"a device node",
     [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, false},
    {"a link to /dev/null", [](const fs::path& p) { return symlink("/dev/null", p.c_str()) == 0; },
     true},
    {"a link to /dev/zero", [](const fs::path& p) { return symlink("/dev/zero", p.c_str()) == 0; },
     true},
};

// Where in a run the odd entry stands, and what the run does: the same for
// every kind but a link, which the run takes as an entry of its own and may
// replace or remove.
struct OddRole {
    const char* label;
    std::string name;  // the odd entry's path in T
    std::function<void(ArchiveWriter&)> archive;
    std::function<std::string(const Scene&)> body;  // between opening and completion
    int status;
    std::function<std::string(const Scene&)> link_body;
    int link_status;
    bool link_stays;  // the link is still there after the run
};

TEST(OddEntries, NoRunWaitsOnThemOrOpensWritesOrRemovesThem)
{
    const auto none = [](const Scene&) { return std::string(); };
    const std::string added_a = "Add   : A.TXT\n" + one_chunk(0);
    const std::vector<OddRole> roles = {
        {"the temp file the recovery looks for", kTemp,
         [](ArchiveWriter& w) { w.remove("GONE.TXT"); }, none, 0, none, 0, true},
        {"the stamp", "VORNPCH0.VER", [](ArchiveWriter& w) { w.remove("GONE.TXT"); }, none,
         kIncomplete, none, 0, false},
        {"the stamp's new copy", "VORNPCH0.NEW", [](ArchiveWriter& w) { w.remove("GONE.TXT"); },
         none, kIncomplete, none, 0, false},
        {"the old file of a patch", "P.TXT",
         [](ArchiveWriter& w) { w.patch("P.TXT", kTime, kOld, kOps); },
         [](const Scene& s) {
             return "Patch : P.TXT\nCannot open '" + s.at("P.TXT") + "' for patching\n";
         },
         kIncomplete,
         [](const Scene& s) {
             return "Patch : P.TXT\nCannot open '" + s.at("P.TXT") + "' for patching\n";
         },
         kIncomplete, true},
        {"a file a Delete names", "D.TXT", [](ArchiveWriter& w) { w.remove("D.TXT"); }, none,
         kIncomplete, [](const Scene&) { return std::string("Delete: D.TXT\n"); }, 0, false},
        {"a file an Add writes over", "A.TXT",
         [](ArchiveWriter& w) { w.add("A.TXT", kTime, bytes_of("a")); },
         [](const Scene& s) {
             return "Add   : A.TXT\n*ERROR: Cannot create file '" + s.at("A.TXT") +
                    "'\n\nDo you wish to continue anyway?";
         },
         kIncomplete, [=](const Scene&) { return added_a; }, 0, false},
        {"a file a Touch names", "K.TXT", [](ArchiveWriter& w) { w.touch("K.TXT", kTime); },
         [](const Scene&) { return std::string("Touch : K.TXT\n"); }, kIncomplete,
         [](const Scene&) { return std::string("Touch : K.TXT\n"); }, kIncomplete, true},
        {"a match of a purge", "X.TXT", [](ArchiveWriter& w) { w.purge("*.TXT"); },
         [](const Scene&) { return std::string("Delete: Y.TXT\n"); }, 0,
         [](const Scene&) { return std::string("Delete: Y.TXT\n"); }, 0, true},
    };
    for (const OddKind& kind : kOddKinds) {
        for (const OddRole& role : roles) {
            SCOPED_TRACE(std::string(kind.label) + " as " + role.label);
            OutsideScene s;
            s.put("Y.TXT", "purged");
            if (!kind.make(s.file(role.name))) {
                std::printf("cannot make %s here: its cases are left out\n", kind.label);
                break;
            }
            ArchiveWriter w(3);
            role.archive(w);
            const fs::path exe = make_patch_executable(s.root(), w.end().take());
            // A run that waits is killed, and shows as such.
            const RunResult r = run_program({exe.string(), s.target()}, s.root(),
                                            {.input = "y", .timeout = std::chrono::seconds(20)});
            if (r.status == 128 + 9) {
                ADD_FAILURE() << "the run waited: " << r.output;
                continue;
            }
            const bool link = kind.is_link;
            EXPECT_EQ(r.output, run_opening(s.target()) +
                                    (link ? role.link_body(s) : role.body(s)) + completion_line);
            EXPECT_EQ(r.status, link ? role.link_status : role.status);
            struct stat status {};
            const bool there = lstat(s.file(role.name).c_str(), &status) == 0;
            if (!link || role.link_stays) {
                EXPECT_TRUE(there);
                EXPECT_EQ(S_ISLNK(status.st_mode), link);
                EXPECT_FALSE(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode));
            } else {
                EXPECT_FALSE(there && S_ISLNK(status.st_mode));
            }
            EXPECT_FALSE(fs::exists(s.file("VORNPCH0.NEW")) && role.name != "VORNPCH0.NEW");
        }
    }
}

// ---------------------------------------------------------------- directories that deny looking

// A directory on the way that denies search (the names in it cannot be
// examined) or listing (a name in another case cannot be matched) hides
// what is in it: an entry that meets such a name has not taken effect, as
// the run cannot tell that the file is gone.  Run by an ordinary user (as
// root the kernel lets every look through), nobody when the tests run as
// root; the dry run tells the same.
TEST(Permissions, ANameADirectoryHidesIsNotAMissingFile)
{
    const bool root = geteuid() == 0;
    struct Case {
        const char* label;
        fs::perms locked;  // LOCKED's mode during the run
        std::function<void(ArchiveWriter&)> archive;
        std::string body;
        int status;
    };
    const fs::perms no_search = fs::perms(0600);
    const fs::perms no_listing = fs::perms(0300);
    const std::vector<Case> cases = {
        {"a Delete in a directory that denies search", no_search,
         [](ArchiveWriter& w) { w.remove("LOCKED\\F.TXT"); }, "", kIncomplete},
        {"a purge in a directory that denies search", no_search,
         [](ArchiveWriter& w) { w.purge("LOCKED\\*.TXT"); }, "", kIncomplete},
        // The layer opens the directory of every entry it changes, which
        // a directory that denies listing refuses: the file stays, and the
        // run says so.
        {"a Delete spelled as on disk in a directory that denies listing", no_listing,
         [](ArchiveWriter& w) { w.remove("LOCKED\\F.TXT"); }, "", kIncomplete},
        {"a Delete spelled otherwise in a directory that denies listing", no_listing,
         [](ArchiveWriter& w) { w.remove("LOCKED\\f.txt"); }, "", kIncomplete},
        {"a purge in a directory that denies listing", no_listing,
         [](ArchiveWriter& w) { w.purge("LOCKED\\*.TXT"); }, "", kIncomplete},
        {"a Delete in a directory that is not there", no_search,
         [](ArchiveWriter& w) { w.remove("MISSING\\F.TXT"); }, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OutsideScene s;
        s.put("LOCKED/F.TXT", "f");
        ArchiveWriter w(3);
        c.archive(w);
        const fs::path exe = make_patch_executable(s.root(), w.end().take());
        fs::permissions(s.root(), fs::perms(0755));
        if (root) {
            for (const auto& entry : fs::recursive_directory_iterator(s.dir()))
                ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
        }
        if (root) {
            ASSERT_EQ(chown(s.dir().c_str(), 65534, 65534), 0);
        }
        fs::permissions(s.file("LOCKED"), c.locked);
        std::vector<std::string> as_user;
        if (root)
            as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        std::vector<std::string> dry = as_user;
        dry.insert(dry.end(), {VORN_TOOL, "apply", exe.string(), s.target(), "--dry-run"});
        const RunResult d = run_program(dry, s.root());
        std::vector<std::string> run = as_user;
        run.insert(run.end(), {exe.string(), s.target()});
        const RunResult r = run_program(run, s.root());
        fs::permissions(s.file("LOCKED"), fs::perms(0700));
        EXPECT_EQ(r.output, run_opening(s.target()) + c.body + completion_line);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(d.status == 0, c.status == 0) << d.output;
    }
}

}  // namespace
}  // namespace vorn::test
