// The overlay's view of the disk (internal.h): what the disk holds, each
// thing asked once; the names the run has changed over it; paths resolved
// as the native backend resolves them, with the case-blind spelling and
// links; what an entry is.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "common/constants.h"
#include "common/dos_attributes.h"
#include "common/dos_names.h"
#include "platform/overlay/internal.h"

namespace vorn::overlay {

namespace {

// Links followed in one resolution before it counts as a loop (ELOOP).
constexpr int kLinkDepth = 40;

std::string parent_of(const std::string& host)
{
    const std::size_t slash = host.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : host.substr(0, slash);
}

}  // namespace

View& view()
{
    static View v = [] {
        View fresh;
        const mode_t mask = umask(0);
        umask(mask);
        fresh.new_mode = 0666 & ~mask;
        fresh.new_directory_mode = 0777 & ~mask;
        char cwd[PATH_BUFFER_SIZE];
        fresh.cwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        return fresh;
    }();
    return v;
}

Directory& directory(const std::string& host)
{
    return view().directories[host];
}

std::string folded(std::string_view name)
{
    std::string key(name);
    for (char& c : key)
        c = ascii_upper(c);
    return key;
}

// ---- what the disk holds --------------------------------------------------

namespace {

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
    static const struct stat none {
    };
    if (found.disk == nullptr)
        return none;
    if (!found.disk->looked)
        look(*found.disk, found.host);
    return found.disk->status;
}

// The DOS attributes the disk keeps with the entry; none where the toolkit
// sees files as it reads a tree.
unsigned disk_attributes(const Found& found)
{
    if (options().plain_files)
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

}  // namespace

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

// ---- names and paths ------------------------------------------------------

namespace {

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

// The spelling of the entries of dir equal to name but for case, the
// smallest in byte order; name's own where none is.
std::string other_spelling(const std::string& dir, const std::string& name)
{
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

// The spelling a component takes in dir: its own where that names an
// entry, else that of the entry equal to it but for case, the smallest in
// byte order; its own where none is.
std::string spelled(const std::string& dir, const std::string& name)
{
    return find_entry(dir, name).kind != Kind::missing ? name : other_spelling(dir, name);
}

// The entry of dir that name names in the spelling it takes there (name
// becomes that spelling): one look at the entry where the name is its own,
// as nearly every name of a run is.
Found spelled_entry(const std::string& dir, std::string& name)
{
    const Found found = find_entry(dir, name);
    if (found.kind != Kind::missing)
        return found;
    std::string spelling = other_spelling(dir, name);
    if (spelling == name)
        return found;
    name = std::move(spelling);
    return find_entry(dir, name);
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

// The directory a component of a path leads to from dir, links followed;
// nullopt where it names no directory, or one outside bound.  Names in a
// path take the spelling of the disk (fold); the text of a link is taken as
// it is, as the kernel takes it.
std::optional<std::string> step(const std::string& dir, const std::string& component, bool fold,
                                const std::string& bound, int depth)
{
    std::string name = component;
    const Found found =
        follow(fold ? spelled_entry(dir, name) : find_entry(dir, component), bound, depth);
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

// The disk refused to tell whether dir holds name: it may not be listed, or
// its entries not examined.
bool hidden_in(const std::string& dir, const std::string& name)
{
    return directory(dir).unlisted || find_entry(dir, name).unseen;
}

}  // namespace

std::string child(const std::string& dir, const std::string& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

bool within(const std::string& host, const std::string& bound)
{
    return bound.empty() || host == bound || bound == "/" ||
           (host.size() > bound.size() && host.compare(0, bound.size(), bound) == 0 &&
            host[bound.size()] == '/');
}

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

Resolved resolve(const char* dos_path)
{
    Resolved r;
    const View& v = view();
    std::string_view path(dos_path);
    if (path.size() + 1 >= PATH_BUFFER_SIZE)
        return r;
    std::string start = !path.empty() && is_separator(path[0]) ? "/" : v.cwd;
    std::string bound;
    if (!v.target.empty() && path.starts_with(v.target) &&
        (path.size() == v.target.size() || is_separator(path[v.target.size()]) ||
         is_separator(v.target.back()))) {
        start = v.root;
        bound = v.root;
        path.remove_prefix(v.target.size());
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
    r.name = parts.back();
    r.own = spelled_entry(dir, r.name);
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

// ---- what an entry is -----------------------------------------------------

namespace {

bool read_only(const Found& found)
{
    // Plain files on disk are writable whatever their mode.
    if (found.kind != Kind::file || (found.node == nullptr && options().plain_files))
        return false;
    return (mode_of(found) & S_IWUSR) == 0;
}

// The host lets the run write the existing file.
bool may_write(const Found& found)
{
    if (options().plain_files || found.node != nullptr || found.disk == nullptr)
        return true;
    if (found.disk->writable < 0)
        found.disk->writable = access(found.host.c_str(), W_OK) == 0;
    return found.disk->writable != 0;
}

}  // namespace

unsigned mode_of(const Found& found)
{
    if (found.node != nullptr)
        return found.node->mode;
    const unsigned mode = status_of(found).st_mode & 07777;
    return options().plain_files ? mode | S_IWUSR : mode;
}

unsigned attributes_of(const Found& found)
{
    return found.node != nullptr ? found.node->attributes : disk_attributes(found);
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
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    node.seconds = now.tv_sec;
    node.nanoseconds = now.tv_nsec;
}

bool may_change(const std::string& dir)
{
    if (options().plain_files)
        return true;
    Directory& d = directory(dir);
    if (d.changeable < 0)
        d.changeable = d.in_memory || access(dir.c_str(), R_OK | W_OK | X_OK) == 0;
    return d.changeable != 0;
}

bool writable_entry(const Found& own)
{
    if (own.kind == Kind::directory || own.kind == Kind::other)
        return false;
    return own.kind != Kind::file || (!read_only(own) && may_write(own));
}

}  // namespace vorn::overlay
