// Scratch directories, whole files, and what a Linux file carries besides
// its bytes that the patcher reads or sets: its modification time, the
// owner's write permission (DOS's read-only) and the user.DOSATTRIB
// attribute (DOS's hidden and system, common/dos_attributes.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// A tree's contents: every file by its path relative to the tree's root
// (with '/'), with its bytes, and every directory as an entry ending in
// '/' with none, so that made and removed directories are compared too.
using Tree = std::map<std::string, Bytes>;

// A fresh directory under the system's temporary directory, removed (with
// everything in it, read-only files included) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

// Makes every entry below dir writable again, so that it can be removed.
void make_writable(const fs::path& dir);

Bytes bytes_of(std::string_view text);
// The parts one after another.
Bytes concat(std::initializer_list<Bytes> parts);

// n deterministic bytes without a short period (so that a misplaced chunk
// or copy shows), different for each seed.
Bytes sample(std::size_t n, std::uint32_t seed = 1);

// Data that reads as the code 22 wherever it is taken for a code, so that a
// patcher which read passed-over data instead of moving past it stops with
// an illegal-code message.
Bytes decoy(std::size_t n);

Bytes read_file(const fs::path& path);
std::string read_text(const fs::path& path);
// Makes the file's directories as needed.
void write_file(const fs::path& path, const Bytes& content);
void write_file(const fs::path& path, std::string_view content);

// Sets the entry's own modification (and access) time, a link's not its
// target's.
void set_time(const fs::path& path, std::int64_t seconds, long nanoseconds = 0);
// The modification time's seconds.
std::int64_t time_of(const fs::path& path);

// Read-only is the owner's write permission: taken from everyone.
void set_read_only(const fs::path& path);
bool owner_can_write(const fs::path& path);

// DOS's attribute bits (FA_HIDDEN, FA_SYSTEM...) as the native backend
// writes them, and as it reads them: 0 where a file has none.
void set_dos_attributes(const fs::path& path, unsigned bits);
unsigned dos_attributes(const fs::path& path);
// The attribute's text exactly as given, as whatever wrote it left it;
// and as stored, the entry's own (a link's not its target's), if any.
void set_attribute_text(const fs::path& path, std::string_view text);
std::optional<std::string> attribute_text(const fs::path& path);

// Whether the file system under dir keeps user extended attributes, where
// hidden and system live.
bool user_attributes_supported(const fs::path& dir);

// The contents of the tree below root (see Tree).  A link or anything else
// that is neither file nor directory has no contents to give: the whole
// state (tree_state.h) tells those.
Tree snapshot(const fs::path& root);

// Makes target anew, holding exactly files (as snapshot() gives them).
void put_tree(const fs::path& target, const Tree& files);

}  // namespace vorn::test
