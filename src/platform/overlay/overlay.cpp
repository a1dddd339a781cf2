// The overlay backend (overlay.h): platform.h over a view of the disk
// whose changes stay in memory.
//
// The view is the disk, overlaid per directory with the names the run has
// changed: a name removed, or made a file, a directory or a link of the
// view's own.  A file keeps its content where it can: a file only re-timed
// or renamed still reads from the disk, a created one holds its bytes.
// Paths are resolved as the native backend resolves them: a component that
// does not exist as spelled takes the spelling of the entry equal to it but
// for case (the smallest in byte order); once the target directory is
// entered, a path inside it that a link leads out of counts as missing.
//
// Sections: the record; names and paths (the view's lookups, the case-blind
// match, links); what an entry is (modes, attributes, the nodes the run
// changes, open files and the disk's read-ahead, the search); the toolkit's
// side (overlay.h); platform.h.
#include "platform/overlay/overlay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include "common/console_text.h"
#include "common/constants.h"
#include "common/dos_attributes.h"
#include "common/dos_names.h"
#include "common/run_state.h"
#include "common/text.h"
#include "platform/platform.h"

namespace vorn::overlay {

namespace {

using Kind = Look::Kind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kBlock = 64 * 1024;

// The work file every Content writes its blocks to: unnamed, in the
// temporary directory, gone with the process; each new block is taken
// from its end, so a block never written reads as zeros.
int work_file()
{
    static int fd = -1;
    if (fd < 0) {
        const char* dir = std::getenv("TMPDIR");
        const std::string where = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
        fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::string name = where + "/vorn-sim-XXXXXX";
            fd = mkostemp(name.data(), O_CLOEXEC);
            if (fd >= 0)
                unlink(name.c_str());
        }
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "cannot make a work file");
    }
    return fd;
}

std::uint64_t new_block()
{
    static std::uint64_t next = 0;
    const std::uint64_t at = next;
    next += kBlock;
    return at;
}

// The bytes written last, held back until they fill a block, a write goes
// elsewhere or something reads them: the patcher writes a rebuilt file a
// copy at a time, mostly a few dozen bytes, and between the copies its
// progress line, so that a system call for each would cost more than the
// run itself.  A few runs of them are held at once, the one written to
// least recently going out first.  Closing a file sends nothing: a read of
// a Content first writes out what it would miss (make_readable), and what
// is to be read on several threads goes out before (write_out_contents).
// Sending a file's last bytes at its close, and the console's with them,
// cost a release of many small files three system calls a file where one
// does.  A work file that cannot take the bytes throws wherever they go
// out, and the exception cannot pass back through the core: the run ends
// there.
struct HeldBack {
    std::uint64_t at = 0;  // where in the work file they go
    std::size_t length = 0;
    std::uint64_t last_written = 0;
    std::uint8_t bytes[kBlock];
};

HeldBack held_back[4];
std::uint64_t writes_held = 0;

void write_out(HeldBack& held)
{
    std::size_t done = 0;
    while (done < held.length) {
        const ssize_t put = pwrite(work_file(), held.bytes + done, held.length - done,
                                   static_cast<off_t>(held.at + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            throw std::system_error(put < 0 ? errno : ENOSPC, std::generic_category(),
                                    "cannot write the simulator's work file");
        done += static_cast<std::size_t>(put);
    }
    held.length = 0;
}

// count bytes at at in the work file, within one block.
void write_work(std::uint64_t at, const std::uint8_t* in, std::size_t count)
{
    HeldBack* into = nullptr;
    for (HeldBack& held : held_back)
        if (held.length > 0 && at == held.at + held.length)
            into = &held;
    if (into != nullptr && into->length + count > kBlock) {
        write_out(*into);
    } else if (into == nullptr) {
        into = std::ranges::min_element(held_back, {}, &HeldBack::last_written);
        write_out(*into);
    }
    if (into->length == 0)
        into->at = at;
    std::memcpy(into->bytes + into->length, in, count);
    into->length += count;
    into->last_written = ++writes_held;
}

// Writes out what is held back where a read of [at, at + count) of the
// work file would miss it.
void make_readable(std::uint64_t at, std::size_t count)
{
    for (HeldBack& held : held_back)
        if (held.length > 0 && at < held.at + held.length && held.at < at + count)
            write_out(held);
}

// As under a FILES= limit, and as the native backend allows.
constexpr std::size_t kOpenFiles = 8;
// Links followed in one resolution before it counts as a loop (ELOOP).
constexpr int kLinkDepth = 40;

// A name of a directory as the run has changed it.
struct Node {
    Kind kind = Kind::missing;  // missing: removed
    std::string disk;            // a file whose content is still that of this disk file
    std::shared_ptr<Content> bytes;  // else its content
    std::string link;            // a link's text
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    unsigned mode = 0;
    unsigned attributes = 0;
};

// What the disk holds under a name, each thing asked once: the view never
// writes to the disk, so an answer stands for the whole run.  The kind
// comes from the directory's read where that names it; the status is asked
// for only once something of it is wanted.
struct DiskEntry {
    Kind kind = Kind::missing;
    bool looked = false;  // status holds the entry's own
    struct stat status {};
    int attributes = -1;  // the DOS attributes kept with it, once read
    int writable = -1;    // whether the process may write to it, once asked
    bool unseen = false;  // the disk refused to say what is there
};

struct Directory {
    bool in_memory = false;  // made by the run: nothing of it is on the disk
    std::map<std::string, Node> changed;
    // The names in changed that are present, by their upper-case spelling.
    std::map<std::string, std::set<std::string>> changed_folded;
    bool listed = false;
    bool unlisted = false;      // the disk refused its listing
    bool listed_whole = false;  // the disk's names were read to their end
    std::set<std::string> disk_names;
    std::map<std::string, std::set<std::string>> disk_folded;
    std::unordered_map<std::string, DiskEntry> disk;  // the names listed or asked about
    int changeable = -1;  // may_change's answer, once asked
};

// A name of the view: a changed one, or the disk's entry.
struct Found {
    Kind kind = Kind::missing;
    std::string host;  // its path, every directory on it a real one
    const Node* node = nullptr;
    DiskEntry* disk = nullptr;  // the disk's entry, where node is null
    bool unseen = false;        // the disk refused to say what is there
};

// A file on disk is read where it lies, through a buffer: the archive a
// field at a time, the old file of a patch a copy at a time.  The view
// never writes to the disk, so its length is taken once.
struct OpenFile {
    std::shared_ptr<Content> bytes;  // the content the run made, or
    int descriptor = -1;           // the file on disk
    std::int64_t disk_length = 0;
    Bytes ahead;                   // bytes read ahead from the disk, from ahead_at
    std::int64_t ahead_at = 0;
    bool writable = false;
    std::int64_t position = 0;
};

// Reading goes on from the last buffer (the archive): a large one; a copy
// that jumps elsewhere in an old file: a small one; a read that is large
// itself: none.
constexpr std::size_t kAheadSize = 65536;
constexpr std::size_t kJumpAheadSize = 4096;

long read_disk(OpenFile& file, std::uint8_t* buffer, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t ahead_end = file.ahead_at + static_cast<std::int64_t>(file.ahead.size());
        if (file.position >= file.ahead_at && file.position < ahead_end) {
            const std::size_t take =
                std::min(count - done, static_cast<std::size_t>(ahead_end - file.position));
            std::memcpy(buffer + done, file.ahead.data() + (file.position - file.ahead_at), take);
            file.position += static_cast<std::int64_t>(take);
            done += take;
            continue;
        }
        const bool direct = count - done >= kJumpAheadSize * 4;
        std::uint8_t* into = buffer + done;
        std::size_t size = count - done;
        if (!direct) {
            file.ahead.resize(file.position == ahead_end ? kAheadSize : kJumpAheadSize);
            into = file.ahead.data();
            size = file.ahead.size();
        }
        ssize_t n;
        while ((n = pread(file.descriptor, into, size, file.position)) < 0 && errno == EINTR)
            ;
        if (n < 0)
            return -1;
        if (direct) {
            file.position += n;
            return static_cast<long>(done) + n;
        }
        file.ahead.resize(static_cast<std::size_t>(n));
        file.ahead_at = file.position;
        if (n == 0)
            break;
    }
    return static_cast<long>(done);
}

struct State {
    Options options;
    EndHandler end_handler = nullptr;
    std::vector<Event> events;
    // In the work file, as a created file's bytes are: a patch prints a
    // progress line for every step, and a large one takes many.
    Content output;
    std::unordered_map<std::string, Directory> directories;
    std::string cwd;          // the run's current directory, a host path
    std::string target;       // the target directory as the run named it, once entered
    std::string root;         // its host path
    int lock = -1;
    std::string locked;       // the host path lock is held on
    std::int64_t archive_at = -1;
    std::map<int, OpenFile> files;
    int next_handle = 3;
    std::size_t keys_given = 0;
    bool work_taken = false;
    unsigned new_mode = 0666;  // a new file's, the process's umask applied
    unsigned new_directory_mode = 0777;
};

State& state()
{
    static State s = [] {
        State fresh;
        const mode_t mask = umask(0);
        umask(mask);
        fresh.new_mode = 0666 & ~mask;
        fresh.new_directory_mode = 0777 & ~mask;
        char cwd[PATH_BUFFER_SIZE];
        fresh.cwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        return fresh;
    }();
    return s;
}

alignas(16) unsigned char work_memory[WORK_BUFFER_SIZE];

// ---- the record -----------------------------------------------------------

void note(Event event)
{
    State& s = state();
    if (!s.options.record)
        return;
    event.archive_at = s.archive_at;
    event.printed = s.output.size();
    event.patch_outcome = run_state.patch_outcome;
    event.crc_register = run_state.crc_register;
    s.events.push_back(std::move(event));
}

void note(Call call, long result, int handle = -1)
{
    if (!state().options.record)
        return;
    Event event;
    event.call = call;
    event.result = result;
    event.handle = handle;
    note(std::move(event));
}

// ---- names and paths ------------------------------------------------------

std::string child(const std::string& dir, const std::string& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string& host)
{
    const std::size_t slash = host.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : host.substr(0, slash);
}

bool within(const std::string& host, const std::string& bound)
{
    return bound.empty() || host == bound || bound == "/" ||
           (host.size() > bound.size() && host.compare(0, bound.size(), bound) == 0 &&
            host[bound.size()] == '/');
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

Directory& directory(const std::string& host) { return state().directories[host]; }

Kind kind_of_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return Kind::file;
    if (S_ISDIR(mode))
        return Kind::directory;
    return S_ISLNK(mode) ? Kind::link : Kind::other;
}

void look(DiskEntry& entry, const std::string& host)
{
    entry.looked = true;
    entry.kind = lstat(host.c_str(), &entry.status) == 0 ? kind_of_mode(entry.status.st_mode)
                                                        : Kind::missing;
    entry.unseen = entry.kind == Kind::missing && errno == EACCES;
}

// Reads the names of the disk's directory host once, with the kind of each
// where the read tells it (a file, a directory, a link).  The read answers
// for its entries only where the directory may be searched: elsewhere each
// name is looked up on its own, as the kernel would refuse it.
void list_disk(Directory& d, const std::string& host)
{
    if (d.listed)
        return;
    d.listed = true;
    if (d.in_memory)
        return;
    const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        d.unlisted = errno == EACCES;
        return;
    }
    const bool searchable = access(host.c_str(), X_OK) == 0;
    // Straight into a buffer: the C library's opendir would ask for the
    // directory's own status first.
    char names[16384];
    ssize_t filled;
    while ((filled = getdents64(fd, names, sizeof names)) > 0 || (filled < 0 && errno == EINTR))
        for (ssize_t at = 0; at < filled;) {
            const auto* entry = reinterpret_cast<const dirent64*>(names + at);
            at += entry->d_reclen;
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            d.disk_names.insert(name);
            d.disk_folded[folded(name)].insert(name);
            const Kind kind = entry->d_type == DT_REG   ? Kind::file
                              : entry->d_type == DT_DIR ? Kind::directory
                              : entry->d_type == DT_LNK ? Kind::link
                                                        : Kind::missing;
            if (kind != Kind::missing && searchable)
                d.disk[name].kind = kind;
        }
    d.listed_whole = filled == 0 && searchable;
    close(fd);
}

// The disk's entry name in the host directory dir.  A directory read whole
// answers for the names it does not hold; the status is asked for where the
// read left the kind untold.
DiskEntry& disk_entry(Directory& d, const std::string& dir, const std::string& name)
{
    list_disk(d, dir);
    const auto [entry, fresh] = d.disk.try_emplace(name);
    if (fresh && !(d.listed_whole && !d.disk_names.contains(name)))
        look(entry->second, child(dir, name));
    return entry->second;
}

// The same, named by its host path.
DiskEntry& disk_entry(const std::string& host)
{
    const std::string dir = parent_of(host);
    return disk_entry(directory(dir), dir, host.substr(host.find_last_of('/') + 1));
}

// The status of the disk's entry that found names; none for a directory
// named as the start of a path, "." or "..".
const struct stat& status_of(const Found& found)
{
    static const struct stat none {};
    if (found.disk == nullptr)
        return none;
    if (!found.disk->looked)
        look(*found.disk, found.host);
    return found.disk->status;
}

// The status of every entry of the disk's directory host that the run left
// as it is, where not yet asked for, relative to the open directory: a walk
// of the whole view asks each entry once and walks no path again for it.
void look_at_entries(Directory& d, const std::string& host)
{
    if (d.in_memory)
        return;
    int fd = -1;
    for (const std::string& name : d.disk_names) {
        if (d.changed.contains(name))
            continue;
        const auto known = d.disk.find(name);
        if (known != d.disk.end() && known->second.looked)
            continue;
        if (fd < 0 && (fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0)
            return;
        DiskEntry& entry = known != d.disk.end() ? known->second : d.disk[name];
        entry.looked = true;
        entry.kind = fstatat(fd, name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) == 0
                         ? kind_of_mode(entry.status.st_mode)
                         : Kind::missing;
        entry.unseen = entry.kind == Kind::missing && errno == EACCES;
    }
    if (fd >= 0)
        close(fd);
}

// The name in the host directory dir, as it is spelled.
Found find_entry(const std::string& dir, const std::string& name)
{
    Found found;
    if (name == "." || name == "..") {
        found.kind = Kind::directory;
        found.host = name == "." ? dir : parent_of(dir);
        return found;
    }
    found.host = child(dir, name);
    Directory& d = directory(dir);
    if (const auto changed = d.changed.find(name); changed != d.changed.end()) {
        found.kind = changed->second.kind;
        found.node = &changed->second;
        return found;
    }
    if (d.in_memory)
        return found;
    found.disk = &disk_entry(d, dir, name);
    found.kind = found.disk->kind;
    found.unseen = found.disk->unseen;
    return found;
}

// The spelling a component takes in dir: its own where that names an
// entry, else that of the entry equal to it but for case, the smallest in
// byte order; its own where none is.
std::string spelled(const std::string& dir, const std::string& name)
{
    if (find_entry(dir, name).kind != Kind::missing)
        return name;
    Directory& d = directory(dir);
    list_disk(d, dir);
    const std::string key = folded(name);
    std::optional<std::string> best;
    const auto consider = [&](const std::string& candidate) {
        if (!best || candidate < *best)
            best = candidate;
    };
    if (const auto on_disk = d.disk_folded.find(key); on_disk != d.disk_folded.end())
        for (const std::string& candidate : on_disk->second)
            if (!d.changed.contains(candidate))
                consider(candidate);
    if (const auto changed = d.changed_folded.find(key); changed != d.changed_folded.end())
        for (const std::string& candidate : changed->second)
            consider(candidate);
    return best.value_or(name);
}

std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path) {
        if (is_separator(c)) {
            if (!part.empty())
                parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(std::move(part));
    return parts;
}

Found follow(Found found, const std::string& bound, int depth);

// The directory a component of a path leads to from dir, links followed;
// nullopt where it names no directory, or one outside bound.  Names in a
// path take the spelling of the disk (fold); the text of a link is taken as
// it is, as the kernel takes it.
std::optional<std::string> step(const std::string& dir, const std::string& component, bool fold,
                                const std::string& bound, int depth)
{
    const Found found =
        follow(find_entry(dir, fold ? spelled(dir, component) : component), bound, depth);
    if (found.kind != Kind::directory || !within(found.host, bound))
        return std::nullopt;
    return found.host;
}

std::string link_text(const Found& found)
{
    if (found.node != nullptr)
        return found.node->link;
    char text[PATH_BUFFER_SIZE];
    const ssize_t length = readlink(found.host.c_str(), text, sizeof text - 1);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// What a link leads to; missing where it dangles, loops, or leads out of
// bound.  Within a bound, as the native layer's RESOLVE_BENEATH resolves,
// an absolute link is refused and every step must stay inside: a link that
// leaves the tree and comes back into it still counts as missing.
Found follow(Found found, const std::string& bound, int depth)
{
    while (found.kind == Kind::link) {
        const std::string text = link_text(found);
        if (++depth > kLinkDepth || text.empty() || (!bound.empty() && text[0] == '/'))
            return Found{};
        std::string dir = text[0] == '/' ? "/" : parent_of(found.host);
        const std::vector<std::string> parts = components(text);
        for (std::size_t i = 0; i + 1 < parts.size(); i++) {
            const auto next = step(dir, parts[i], false, bound, depth);
            if (!next)
                return Found{};
            dir = *next;
        }
        if (parts.empty()) {
            found = Found{};
            found.kind = Kind::directory;
            found.host = dir;
        } else {
            found = find_entry(dir, parts.back());
        }
    }
    if (found.kind != Kind::missing && !within(found.host, bound))
        return Found{};
    return found;
}

struct Resolved {
    bool ok = false;     // the path fits, and the directory of its last component is there
    bool blind = false;  // a name on the way may be there, unseen: the disk refused to tell
    std::string parent;  // that directory
    std::string name;    // the last component, as spelled on disk where it matched
    Found own;           // the last component itself, a link as a link
    Found target;        // what it leads to
};

// The disk refused to tell whether dir holds name: it may not be listed, or
// its entries not examined.
bool hidden_in(const std::string& dir, const std::string& name)
{
    return directory(dir).unlisted || find_entry(dir, name).unseen;
}

// The DOS path in the view.  A path inside the entered target directory is
// resolved from it, beneath it.
Resolved resolve(const char* dos_path)
{
    Resolved r;
    State& s = state();
    std::string_view path(dos_path);
    if (path.size() + 1 >= PATH_BUFFER_SIZE)
        return r;
    std::string start = !path.empty() && is_separator(path[0]) ? "/" : s.cwd;
    std::string bound;
    if (!s.target.empty() && path.starts_with(s.target) &&
        (path.size() == s.target.size() || is_separator(path[s.target.size()]) ||
         is_separator(s.target.back()))) {
        start = s.root;
        bound = s.root;
        path.remove_prefix(s.target.size());
    }
    const std::vector<std::string> parts = components(path);
    if (parts.empty()) {
        r.ok = true;
        r.parent = parent_of(start);
        r.name = start.substr(start.find_last_of('/') + 1);
        r.own.kind = Kind::directory;
        r.own.host = start;
        r.target = r.own;
        return r;
    }
    std::string dir = start;
    for (std::size_t i = 0; i + 1 < parts.size(); i++) {
        const auto next = step(dir, parts[i], true, bound, 0);
        if (!next) {
            r.blind = hidden_in(dir, spelled(dir, parts[i]));
            return r;
        }
        dir = *next;
    }
    r.ok = true;
    r.parent = dir;
    r.name = spelled(dir, parts.back());
    r.own = find_entry(dir, r.name);
    r.blind = r.own.kind == Kind::missing && hidden_in(dir, r.name);
    if (r.own.kind != Kind::missing && !within(r.own.host, bound))
        r.own = Found{};
    r.target = follow(r.own, bound, 0);
    // A separator at the end asks for a directory: a path to anything else
    // leads nowhere, as it does for the kernel.
    if (is_separator(path.back()) && r.target.kind != Kind::directory)
        return Resolved{};
    return r;
}

// ---- what an entry is -----------------------------------------------------

unsigned disk_attributes(const Found& found)
{
    if (state().options.plain_files)
        return 0;
    DiskEntry unkept;
    DiskEntry& entry = found.disk != nullptr ? *found.disk : unkept;
    const std::string& host = found.host;
    if (entry.attributes < 0) {
        char value[DOS_ATTRIBUTE_VALUE_SIZE];
        const ssize_t length = getxattr(host.c_str(), DOS_ATTRIBUTE_NAME, value, sizeof value);
        entry.attributes = dos_attributes_from_text(value, length) & (FA_HIDDEN | FA_SYSTEM);
    }
    return static_cast<unsigned>(entry.attributes);
}

unsigned mode_of(const Found& found)
{
    if (found.node != nullptr)
        return found.node->mode;
    const unsigned mode = status_of(found).st_mode & 07777;
    return state().options.plain_files ? mode | S_IWUSR : mode;
}

unsigned attributes_of(const Found& found)
{
    return found.node != nullptr ? found.node->attributes : disk_attributes(found);
}

bool read_only(const Found& found)
{
    // Plain files on disk are writable whatever their mode.
    if (found.kind != Kind::file || (found.node == nullptr && state().options.plain_files))
        return false;
    return (mode_of(found) & S_IWUSR) == 0;
}

std::uint64_t length_of(const Found& found)
{
    if (found.node == nullptr)
        return static_cast<std::uint64_t>(status_of(found).st_size);
    if (found.node->bytes)
        return found.node->bytes->size();
    Found disk;
    disk.host = found.node->disk;
    disk.disk = &disk_entry(disk.host);
    return disk.disk->kind == Kind::missing ? 0
                                            : static_cast<std::uint64_t>(status_of(disk).st_size);
}

Look look_of(const Found& found)
{
    Look look;
    look.kind = found.kind;
    if (found.kind == Kind::file) {
        look.read_only = read_only(found);
        look.length = length_of(found);
    }
    return look;
}

// A file of the view as a node of its own, for the run to change.
Node node_of(const Found& found)
{
    if (found.node != nullptr)
        return *found.node;
    Node node;
    node.kind = found.kind;
    node.mode = mode_of(found);
    node.seconds = status_of(found).st_mtim.tv_sec;
    node.nanoseconds = status_of(found).st_mtim.tv_nsec;
    if (found.kind == Kind::file) {
        node.disk = found.host;
        node.attributes = disk_attributes(found);
    } else if (found.kind == Kind::link) {
        node.link = link_text(found);
    }
    return node;
}

void set_node(const std::string& dir, const std::string& name, Node node)
{
    Directory& d = directory(dir);
    std::set<std::string>& same = d.changed_folded[folded(name)];
    if (node.kind == Kind::missing)
        same.erase(name);
    else
        same.insert(name);
    d.changed[name] = std::move(node);
}

void stamp_now(Node& node)
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    node.seconds = now.tv_sec;
    node.nanoseconds = now.tv_nsec;
}

// The host lets the run change the names of dir: a directory the run made,
// or one the process may write to and open, as the native layer opens the
// directory of every entry it changes.
bool may_change(const std::string& dir)
{
    if (state().options.plain_files)
        return true;
    Directory& d = directory(dir);
    if (d.changeable < 0)
        d.changeable = d.in_memory || access(dir.c_str(), R_OK | W_OK | X_OK) == 0;
    return d.changeable != 0;
}

// The host lets the run write the existing file.
bool may_write(const Found& found)
{
    if (state().options.plain_files || found.node != nullptr || found.disk == nullptr)
        return true;
    if (found.disk->writable < 0)
        found.disk->writable = access(found.host.c_str(), W_OK) == 0;
    return found.disk->writable != 0;
}

// What DOS refuses to treat as a file to write: a directory or device, a
// read-only file.  A link in the last component is an entry of its own,
// and a missing name passes, for the call to create or to fail on.
bool writable_entry(const Found& own)
{
    if (own.kind == Kind::directory || own.kind == Kind::other)
        return false;
    return own.kind != Kind::file || (!read_only(own) && may_write(own));
}

// A call on a path, with what the path named before it.
Event about(Call call, const char* path, const Found& looked)
{
    Event event;
    event.call = call;
    event.path = path;
    if (state().options.record)
        event.look = look_of(looked);
    return event;
}

// A call that names two paths: what it moves, and where to.
Event about(Call call, const char* path, const Found& looked, const char* other,
            const Found& other_looked)
{
    Event event = about(call, path, looked);
    event.other = other;
    if (state().options.record)
        event.other_look = look_of(other_looked);
    return event;
}

int noted(Event event, int result)
{
    event.result = result;
    note(std::move(event));
    return result;
}

int give_handle(OpenFile file)
{
    State& s = state();
    if (s.files.size() >= kOpenFiles) {
        if (file.descriptor >= 0)
            close(file.descriptor);
        return -1;
    }
    const int handle = s.next_handle++;
    s.files.emplace(handle, std::move(file));
    return handle;
}

OpenFile* open_file(int handle)
{
    const auto found = state().files.find(handle);
    return found == state().files.end() ? nullptr : &found->second;
}

std::int64_t length_of(const OpenFile& file)
{
    return file.bytes ? static_cast<std::int64_t>(file.bytes->size()) : file.disk_length;
}

// A search's state in the record, as the native backend keeps it: the
// directory, the pattern's last component, the name returned last.
struct FindState {
    char dir[PATH_BUFFER_SIZE];
    char pattern[FIND_NAME_SIZE];
    char last[FIND_NAME_SIZE];
    unsigned char attributes;
};
static_assert(sizeof(FindState) <= sizeof(FindRecord::state), "FindRecord too small");

// Every name of the view's directory, "." and ".." as readdir gives them.
std::set<std::string> names_in(const std::string& dir)
{
    Directory& d = directory(dir);
    list_disk(d, dir);
    std::set<std::string> names = d.disk_names;
    for (const auto& [name, node] : d.changed) {
        if (node.kind == Kind::missing)
            names.erase(name);
        else
            names.insert(name);
    }
    names.insert(".");
    names.insert("..");
    return names;
}

// 1 for a file or directory whose attributes are all among those asked for;
// never a device, a dangling link or one that leads out of the tree;
// FIND_DENIED where the disk refuses to say what the entry is.
int entry_wanted(const FindState& search, const std::string& name)
{
    const std::string dir = search.dir;
    const std::string bound = within(dir, state().root) ? state().root : "";
    const Found own = find_entry(dir, name);
    if (own.unseen)
        return FIND_DENIED;
    const Found found = follow(own, bound, 0);
    unsigned attributes = 0;
    if (found.kind == Kind::directory)
        attributes = FA_DIRECTORY | (name == "." || name == ".." ? 0 : attributes_of(found));
    else if (found.kind == Kind::file)
        attributes = attributes_of(found);
    else
        return false;
    return (attributes & ~static_cast<unsigned>(search.attributes)) == 0;
}

int next_match(FindRecord* record)
{
    FindState* search = reinterpret_cast<FindState*>(record->state);
    const std::set<std::string> names = names_in(search->dir);
    if (directory(search->dir).unlisted)
        return FIND_DENIED;
    for (const std::string& name : names) {
        if (name <= search->last || !dos_name_matches(search->pattern, name.c_str()))
            continue;
        const int wanted = entry_wanted(*search, name);
        if (wanted == FIND_DENIED)
            return FIND_DENIED;
        if (!wanted)
            continue;
        if (text_copy(record->name, sizeof record->name, name.c_str()) != 0)
            return -1;
        text_copy(search->last, sizeof search->last, name.c_str());
        return 0;
    }
    return -1;
}

int start_search(const char* pattern, std::uint16_t attributes, FindRecord* record)
{
    FindState* search = reinterpret_cast<FindState*>(record->state);
    const Resolved r = resolve(pattern);
    if (!r.ok || text_copy(search->dir, sizeof search->dir, r.parent.c_str()) != 0 ||
        text_copy(search->pattern, sizeof search->pattern, r.name.c_str()) != 0)
        return -1;
    search->last[0] = '\0';
    search->attributes = static_cast<unsigned char>(attributes);
    return next_match(record);
}

}  // namespace

// ---- the toolkit's side ---------------------------------------------------

std::string folded(std::string_view name)
{
    std::string key(name);
    for (char& c : key)
        c = ascii_upper(c);
    return key;
}

void configure(const Options& options) { state().options = options; }

void set_end_handler(EndHandler handler) { state().end_handler = handler; }

const std::vector<Event>& record() { return state().events; }

std::string console_output()
{
    const Content& output = state().output;
    std::string text(output.size(), '\0');
    output.read(0, reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    return text;
}

void TreeEntry::read_content(const std::function<void(std::span<const std::uint8_t>)>& take) const
{
    std::uint8_t chunk[65536];
    if (bytes) {
        for (std::uint64_t at = 0; at < bytes->size();) {
            const std::size_t n = bytes->read(at, chunk, sizeof chunk);
            take({chunk, n});
            at += n;
        }
        return;
    }
    if (disk.empty())
        return;
    const int handle = open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + disk);
    // A short read that ends where the view saw the file end is its end.
    for (std::uint64_t at = 0;;) {
        const ssize_t n = read(handle, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            close(handle);
            throw std::system_error(error, std::generic_category(), "cannot read " + disk);
        }
        take({chunk, static_cast<std::size_t>(n)});
        at += static_cast<std::uint64_t>(n);
        if (at == size && static_cast<std::size_t>(n) < sizeof chunk)
            break;
    }
    close(handle);
}

std::vector<std::uint8_t> TreeEntry::content() const
{
    std::vector<std::uint8_t> content;
    read_content([&](std::span<const std::uint8_t> piece) {
        content.insert(content.end(), piece.begin(), piece.end());
    });
    return content;
}

void write_out_contents()
{
    for (HeldBack& held : held_back)
        write_out(held);
}

std::optional<std::string> host_directory(const std::string& dos_path)
{
    const Resolved r = resolve(dos_path.c_str());
    if (!r.ok || r.target.kind != Kind::directory)
        return std::nullopt;
    return r.target.host;
}

std::vector<TreeEntry> tree(const std::string& dir, bool files_only)
{
    std::vector<TreeEntry> entries;
    const auto walk = [&](const auto& self, const std::string& host, const std::string& prefix)
        -> void {
        if (!files_only) {
            Directory& d = directory(host);
            list_disk(d, host);
            look_at_entries(d, host);
        }
        for (const std::string& name : names_in(host)) {
            if (name == "." || name == "..")
                continue;
            const Found found = find_entry(host, name);
            if (files_only && found.kind != Kind::file) {
                if (found.kind == Kind::directory)
                    self(self, found.host, prefix + name + "/");
                continue;
            }
            if (files_only && found.node == nullptr) {
                TreeEntry& entry = entries.emplace_back();
                entry.name = prefix + name;
                entry.kind = Kind::file;
                entry.disk = found.host;
                entry.on_disk = true;
                continue;
            }
            const Node node = node_of(found);
            TreeEntry entry;
            entry.name = prefix + name;
            entry.kind = found.kind;
            if (found.kind == Kind::file)
                entry.size = length_of(found);
            entry.seconds = node.seconds;
            entry.nanoseconds = node.nanoseconds;
            entry.mode = node.mode;
            entry.attributes = node.attributes;
            entry.link = node.link;
            entry.disk = node.disk;
            entry.bytes = node.bytes;
            entries.push_back(std::move(entry));
            if (found.kind == Kind::directory)
                self(self, found.host, prefix + name + "/");
        }
    };
    walk(walk, dir, "");
    return entries;
}

void Content::clear()
{
    blocks_.clear();
    size_ = 0;
}

std::size_t Content::read(std::uint64_t at, std::uint8_t* out, std::size_t count) const
{
    std::size_t done = 0;
    while (done < count && at < size_) {
        const std::uint64_t block = at / kBlock;
        const std::uint64_t within = at % kBlock;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({count - done, kBlock - within, size_ - at}));
        make_readable(blocks_[block] + within, n);
        const ssize_t got = pread(work_file(), out + done, n,
                                  static_cast<off_t>(blocks_[block] + within));
        if (got < 0 && errno == EINTR)
            continue;
        // A block the work file never reached reads as zeros.
        const std::size_t have = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (have < n)
            std::memset(out + done + have, 0, n - have);
        done += n;
        at += n;
    }
    return done;
}

void Content::write(std::uint64_t at, const std::uint8_t* in, std::size_t count)
{
    while (count > 0) {
        const std::uint64_t block = at / kBlock;
        const std::uint64_t within = at % kBlock;
        while (blocks_.size() <= block)
            blocks_.push_back(new_block());
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlock - within));
        write_work(blocks_[block] + within, in, n);
        in += n;
        at += n;
        count -= n;
        size_ = std::max(size_, at);
    }
}

}  // namespace vorn::overlay

// ---- platform.h -------------------------------------------------------------

using namespace vorn::overlay;

int open_for_reading(const char* path)
{
    const Resolved r = resolve(path);
    Event event = about(Call::open_for_reading, path, r.target);
    int handle = -1;
    if (r.ok && r.target.kind == Kind::file) {
        OpenFile file;
        const Node* node = r.target.node;
        if (node != nullptr && node->bytes)
            file.bytes = node->bytes;
        else
            file.descriptor =
                open(node != nullptr ? node->disk.c_str() : r.target.host.c_str(), O_RDONLY | O_CLOEXEC);
        if (file.descriptor >= 0)
            file.disk_length = static_cast<std::int64_t>(length_of(r.target));
        if (file.bytes || file.descriptor >= 0)
            handle = give_handle(std::move(file));
    }
    return noted(std::move(event), handle);
}

int create_file(const char* path, std::uint16_t attributes)
{
    const Resolved r = resolve(path);
    Event event = about(Call::create_file, path, r.own);
    int handle = -1;
    const bool is_new = r.own.kind == Kind::missing || r.own.kind == Kind::link;
    // As open(O_CREAT | O_TRUNC) does before the native backend finds no
    // free slot for it, the file is made even where no handle is left.
    if (r.ok && writable_entry(r.own) && (!is_new || may_change(r.parent))) {
        Node node;
        if (r.own.kind == Kind::file) {
            // Truncated in place, as O_TRUNC keeps the file: it keeps its
            // mode, and what else has it open sees it empty.
            node = node_of(r.own);
            node.disk.clear();
            if (node.bytes)
                node.bytes->clear();
            else
                node.bytes = std::make_shared<Content>();
        } else {
            node.kind = Kind::file;
            node.mode = state().new_mode;
            node.bytes = std::make_shared<Content>();
        }
        node.attributes = attributes & FA_HIDDEN;
        stamp_now(node);
        OpenFile file;
        file.bytes = node.bytes;
        file.writable = true;
        set_node(r.parent, r.name, std::move(node));
        handle = give_handle(std::move(file));
    }
    return noted(std::move(event), handle);
}

int can_create_file(const char* path)
{
    const Resolved r = resolve(path);
    const int result = r.ok && writable_entry(r.own) ? 0 : -1;
    Event event = about(Call::can_create_file, path, r.own);
    return noted(std::move(event), result);
}

int read_block(int handle, void* buffer, std::uint16_t count)
{
    State& s = state();
    OpenFile* file = open_file(handle);
    long moved = -1;
    if (file != nullptr) {
        if (handle == run_state.archive_handle)
            s.archive_at = file->position;
        if (file->bytes) {
            moved = static_cast<long>(file->bytes->read(static_cast<std::uint64_t>(file->position),
                                                        static_cast<std::uint8_t*>(buffer), count));
            file->position += moved;
        } else {
            moved = read_disk(*file, static_cast<std::uint8_t*>(buffer), count);
        }
        if (moved >= 0)
            run_state.transfer_count = static_cast<std::uint16_t>(moved);
    }
    note(Call::read_block, moved, handle);
    return moved < 0 ? -1 : 0;
}

int write_block(int handle, const void* buffer, std::uint16_t count)
{
    OpenFile* file = open_file(handle);
    long moved = -1;
    if (file != nullptr && file->writable) {
        file->bytes->write(static_cast<std::uint64_t>(file->position),
                           static_cast<const std::uint8_t*>(buffer), count);
        file->position += count;
        moved = count;
        run_state.transfer_count = count;
    }
    note(Call::write_block, moved, handle);
    return moved < 0 ? -1 : 0;
}

int seek_to(int handle, std::int32_t offset, int origin)
{
    OpenFile* file = open_file(handle);
    int result = -1;
    if (file != nullptr) {
        const std::int64_t position = (origin == SEEK_FROM_CURRENT ? file->position : 0) + offset;
        if (position >= 0) {
            file->position = position;
            result = 0;
        }
    }
    note(Call::seek_to, result, handle);
    return result;
}

int32_t file_position(int handle)
{
    const OpenFile* file = open_file(handle);
    const std::int32_t result =
        file == nullptr || file->position > INT32_MAX ? -1 : static_cast<std::int32_t>(file->position);
    note(Call::file_position, result, handle);
    return result;
}

int32_t file_length(int handle)
{
    const OpenFile* file = open_file(handle);
    const std::int64_t length = file == nullptr ? -1 : length_of(*file);
    const std::int32_t result = length > INT32_MAX ? -1 : static_cast<std::int32_t>(length);
    note(Call::file_length, result, handle);
    return result;
}

int is_at_end(int handle)
{
    const OpenFile* file = open_file(handle);
    const std::int64_t length = file == nullptr ? -1 : length_of(*file);
    const int result = length < 0 || length > INT32_MAX || file->position >= length;
    note(Call::is_at_end, result, handle);
    return result;
}

int close_handle(int handle)
{
    State& s = state();
    int result = handle < 0 ? 0 : -1;
    if (const auto found = s.files.find(handle); found != s.files.end()) {
        if (found->second.descriptor >= 0)
            close(found->second.descriptor);
        s.files.erase(found);
        result = 0;
    }
    note(Call::close_handle, result, handle);
    return result;
}

int remove_file(const char* path)
{
    const Resolved r = resolve(path);
    Event event = about(Call::remove_file, path, r.own);
    int result = -1;
    if (r.ok && (r.own.kind == Kind::file || r.own.kind == Kind::link) && writable_entry(r.own) &&
        may_change(r.parent)) {
        set_node(r.parent, r.name, Node{});
        result = 0;
    }
    return noted(std::move(event), result);
}

// The view's changes never reach the disk.
int flush_changes(void) { return 0; }

int no_file_at(const char* path)
{
    const Resolved r = resolve(path);
    Event event = about(Call::no_file_at, path, r.own);
    const bool none = r.own.kind == Kind::missing ? !r.blind : r.own.kind == Kind::directory;
    return noted(std::move(event), none ? 1 : 0);
}

// The run renames files only; a directory's name stays (-1), since the view
// would have to carry everything below it to the new name.
int rename_file(const char* old_path, const char* new_path)
{
    const Resolved from = resolve(old_path);
    const Resolved to = resolve(new_path);
    Event event = about(Call::rename_file, old_path, from.own, new_path, to.own);
    int result = -1;
    if (from.ok && to.ok && (from.own.kind == Kind::file || from.own.kind == Kind::link) &&
        to.own.kind == Kind::missing && may_change(from.parent) && may_change(to.parent)) {
        Node moved = node_of(from.own);
        set_node(from.parent, from.name, Node{});
        set_node(to.parent, to.name, std::move(moved));
        result = 0;
    }
    return noted(std::move(event), result);
}

int replace_file(const char* temp_path, const char* target_path)
{
    const Resolved temp = resolve(temp_path);
    const Resolved target = resolve(target_path);
    Event event = about(Call::replace_file, temp_path, temp.own, target_path, target.own);
    int result = -1;
    if (temp.ok && target.ok && temp.own.kind == Kind::file && writable_entry(target.own) &&
        may_change(temp.parent) && may_change(target.parent)) {
        Node moved = node_of(temp.own);
        // The file takes what the old one's entry carried besides its content.
        if (target.own.kind == Kind::file)
            moved.mode = mode_of(target.own);
        set_node(temp.parent, temp.name, Node{});
        set_node(target.parent, target.name, std::move(moved));
        result = 0;
    }
    return noted(std::move(event), result);
}

// A link in the last component keeps its time and its target's (-1).
int set_file_time(const char* path, std::int32_t time)
{
    const Resolved r = resolve(path);
    Event event = about(Call::set_file_time, path, r.own);
    int result = -1;
    if (r.ok && r.own.kind == Kind::file && writable_entry(r.own)) {
        Node node = node_of(r.own);
        node.seconds = time;
        node.nanoseconds = 0;
        set_node(r.parent, r.name, std::move(node));
        result = 0;
    }
    return noted(std::move(event), result);
}

int make_directory(const char* path)
{
    const Resolved r = resolve(path);
    Event event = about(Call::make_directory, path, r.own);
    int result = -1;
    if (r.ok && r.own.kind == Kind::missing && may_change(r.parent)) {
        Node node;
        node.kind = Kind::directory;
        node.mode = state().new_directory_mode;
        stamp_now(node);
        const std::string host = child(r.parent, r.name);
        set_node(r.parent, r.name, std::move(node));
        Directory& made = directory(host);
        made = Directory{};
        made.in_memory = true;
        result = 0;
    }
    return noted(std::move(event), result);
}

int change_directory(const char* path)
{
    const Resolved r = resolve(path);
    Event event = about(Call::change_directory, path, r.target);
    int result = -1;
    if (r.ok && r.target.kind == Kind::directory) {
        state().cwd = r.target.host;
        result = 0;
    }
    return noted(std::move(event), result);
}

int current_directory(char* buffer)
{
    const int result = text_copy(buffer, PATH_BUFFER_SIZE, state().cwd.c_str());
    note(Call::current_directory, result);
    return result;
}

int directory_exists(const char* dir)
{
    char pattern[PATH_BUFFER_SIZE];
    FindRecord record;
    const int result = search_all_pattern(pattern, sizeof pattern, dir) == 0 &&
                       start_search(pattern, FA_HIDDEN | FA_SYSTEM | FA_DIRECTORY, &record) == 0;
    Event event;
    event.call = Call::directory_exists;
    event.path = dir;
    return noted(std::move(event), result);
}

int enter_target_directory(const char* dir)
{
    State& s = state();
    const Resolved r = resolve(dir);
    int result = 0;
    if (r.ok && r.target.kind == Kind::directory) {
        const std::string host = r.target.host;
        if (s.lock < 0 || s.locked != host) {
            const int handle = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (handle >= 0 && flock(handle, LOCK_EX | LOCK_NB) != 0) {
                result = errno == EWOULDBLOCK ? -1 : 0;
                close(handle);
            } else if (handle >= 0) {
                if (s.lock >= 0)
                    close(s.lock);
                s.lock = handle;
                s.locked = host;
            }
        }
        if (result == 0) {
            s.target = dir;
            s.root = host;
        }
    }
    Event event;
    event.call = Call::enter_target_directory;
    event.path = dir;
    return noted(std::move(event), result);
}

int find_first(const char* pattern, std::uint16_t attributes, FindRecord* record)
{
    const int result = start_search(pattern, attributes, record);
    Event event;
    event.call = Call::find_first;
    event.other = pattern;
    if (result == 0)
        event.path = record->name;
    return noted(std::move(event), result);
}

int find_next(FindRecord* record)
{
    const int result = next_match(record);
    Event event;
    event.call = Call::find_next;
    if (result == 0)
        event.path = record->name;
    return noted(std::move(event), result);
}

void console_print(const char* format, ...)
{
    // A message of the core holds at most one path.
    char line[PATH_BUFFER_SIZE + 256];
    va_list arguments;
    va_start(arguments, format);
    const std::size_t length = format_console_text(line, sizeof line, format, arguments, LINE_FEEDS);
    va_end(arguments);
    Content& output = state().output;
    output.write(output.size(), reinterpret_cast<const std::uint8_t*>(line), length);
    note(Call::console_print, 0);
}

void console_flush(void) { note(Call::console_flush, 0); }

int read_key(void)
{
    State& s = state();
    const int key = s.keys_given < s.options.keys.size()
                        ? static_cast<unsigned char>(s.options.keys[s.keys_given++])
                        : s.options.key_after;
    note(Call::read_key, key);
    return key;
}

void* allocate_work_buffer(void)
{
    State& s = state();
    void* buffer = s.work_taken ? nullptr : work_memory;
    s.work_taken = true;
    note(Call::allocate_work_buffer, buffer != nullptr ? 0 : -1);
    return buffer;
}

void release_work_buffer(void* buffer)
{
    if (buffer == work_memory)
        state().work_taken = false;
    note(Call::release_work_buffer, 0);
}

void end_process(int status)
{
    note(Call::end_process, status);
    if (state().end_handler != nullptr)
        state().end_handler(status);
    std::exit(status);
}

const char* program_path(const char* word0)
{
    note(Call::program_path, 0);
    return word0;
}
