/*
 * Gives the tests scratch directories, whole-file reading and writing, generated data, and access
 * to a file's time, write permission and DOS attributes. Most helpers throw when the system
 * refuses, so a broken setup does not pass for a test result. snapshot() and put_tree() share one
 * form of tree, in which a path ending in '/' is a directory, so what one returns the other can
 * lay out again.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "common/dos_attributes.h"
#include "support/tree_state.h"

namespace vorn::test {

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so it needs a string it may write to, and path_ is taken
    // only afterwards.
    std::string pattern = (fs::temp_directory_path() / "vorn-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // Must come before the removal: entries cannot be deleted from a directory without write
    // permission. remove_all takes an error_code because a throw from a destructor would end the
    // program.
    make_writable(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void make_writable(const fs::path& dir)
{
    std::error_code ec;
    // A directory gets its rights before the iterator steps into it, so even one closed to reading
    // can be entered. dir itself is left as it is.
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
}

Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes sample(std::size_t n, std::uint32_t seed)
{
    Bytes bytes(n);
    // The multiplier is odd, so modulo 2^32 two different seeds never start from the same state.
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, the lowest every second step. Bits 16
        // to 23 together repeat only after 2^24 bytes.
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

Bytes decoy(std::size_t n)
{
    Bytes bytes(n);
    // 0x16 is 22, and odd offsets stay 0: n = 5 gives 16 00 16 00 16. A little-endian 16-bit word
    // at an even offset reads as 22 too.
    for (std::size_t i = 0; i < n; i += 2)
        bytes[i] = 0x16;
    return bytes;
}

Bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // The streambuf iterator passes every byte, where a formatted read would skip white space.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string read_text(const fs::path& path)
{
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_file(const fs::path& path, const Bytes& content)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, std::string_view content)
{
    write_file(path, bytes_of(content));
}

void set_time(const fs::path& path, std::int64_t seconds, long nanoseconds)
{
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path.string());
}

std::int64_t time_of(const fs::path& path)
{
    // lstat looks at a link itself, matching set_time, which does not follow links either.
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return status.st_mtim.tv_sec;
}

void set_read_only(const fs::path& path)
{
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

bool owner_can_write(const fs::path& path)
{
    // Tests the mode bit, not whether a write would succeed, so the answer is the same when the
    // tests run as root.
    return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

void set_attribute_text(const fs::path& path, std::string_view text)
{
    if (setxattr(path.c_str(), DOS_ATTRIBUTE_NAME, text.data(), text.size(), 0) != 0)
        throw std::runtime_error("cannot set " DOS_ATTRIBUTE_NAME " on " + path.string());
}

std::optional<std::string> attribute_text(const fs::path& path)
{
    char value[DOS_ATTRIBUTE_VALUE_SIZE];
    const ssize_t n = lgetxattr(path.c_str(), DOS_ATTRIBUTE_NAME, value, sizeof value);
    // Any failure ends here: no attribute, no such file, or a value longer than the buffer. The
    // stored text has no terminator, so the length must come from n.
    if (n < 0)
        return std::nullopt;
    return std::string(value, static_cast<std::size_t>(n));
}

void set_dos_attributes(const fs::path& path, unsigned bits)
{
    char text[DOS_ATTRIBUTE_TEXT_SIZE];
    set_attribute_text(path, {text, dos_attributes_text(text, bits)});
}

unsigned dos_attributes(const fs::path& path)
{
    const std::string text = attribute_text(path).value_or("");
    return static_cast<unsigned>(
        dos_attributes_from_text(text.data(), static_cast<long>(text.size())));
}

bool user_attributes_supported(const fs::path& dir)
{
    const fs::path probe = dir / ".xattr-probe";
    write_file(probe, "");
    // Tries the very attribute the tests use on a real file. dir must be writable, or write_file
    // throws before there is an answer.
    const bool supported = setxattr(probe.c_str(), DOS_ATTRIBUTE_NAME, "0x0", 3, 0) == 0;
    fs::remove(probe);
    return supported;
}

Tree snapshot(const fs::path& root)
{
    return contents(state_of(root, SnapshotOptions::contents));
}

void put_tree(const fs::path& target, const Tree& files)
{
    // Whatever stood at target is lost, which is what makes the result hold exactly files. Its
    // parent must exist, as create_directory makes one level only.
    fs::remove_all(target);
    fs::create_directory(target);
    for (const auto& [rel, content] : files) {
        if (rel.ends_with('/'))
            fs::create_directories(target / rel);
        else
            write_file(target / rel, content);
    }
}

}  // namespace vorn::test
