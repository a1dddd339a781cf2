// The overlay's view as the toolkit reads it once the run is over
// (overlay.h): the tree the run leaves, and the content of its files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/overlay/internal.h"

namespace vorn::overlay {

std::optional<std::string> host_directory(const std::string& dos_path)
{
    // target is the entry after links are followed, so a link to a directory passes here and the
    // host path returned is that of the directory it leads to.
    const Resolved r = resolve(dos_path.c_str());
    if (!r.ok || r.target.kind != Kind::directory)
        return std::nullopt;
    return r.target.host;
}

// Depth first, with the order kept per directory: "a", "a/x", "a.b" come out in that order, though
// sorting the whole paths would put "a.b" before "a/x".
std::vector<TreeEntry> tree(const std::string& dir, bool files_only)
{
    std::vector<TreeEntry> entries;
    const auto walk = [&](const auto& self, const std::string& host,
                          const std::string& prefix) -> void {
        if (!files_only) {
            // The listing must come first, since look_at_entries goes through the names it found;
            // it takes their statuses through one open directory, so node_of need not look up each
            // path.
            Directory& d = directory(host);
            list_disk(d, host);
            look_at_entries(d, host);
        }
        for (const std::string& name : names_in(host)) {
            // names_in adds both to every directory; walking into them would never end.
            if (name == "." || name == "..")
                continue;
            const Found found = find_entry(host, name);
            if (files_only && found.kind != Kind::file) {
                if (found.kind == Kind::directory)
                    self(self, found.host, prefix + name + "/");
                continue;
            }
            // No node means the run has not changed this name. size stays 0 here, which
            // read_content allows for.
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

// Each piece lies in the one buffer that the next read overwrites, so take must copy what it wants
// to keep.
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
    // Directories and links have neither bytes nor a disk path, so take is not called for them.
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
            // Kept first, as close may overwrite errno.
            const int error = errno;
            close(handle);
            throw std::system_error(error, std::generic_category(), "cannot read " + disk);
        }
        take({chunk, static_cast<std::size_t>(n)});
        at += static_cast<std::uint64_t>(n);
        // With size 70000 the reads give 65536 and 4464, and no third is made. A length that is a
        // multiple of 65536, or an on_disk entry with its size of 0, ends at the read that returns
        // 0.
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

}  // namespace vorn::overlay
