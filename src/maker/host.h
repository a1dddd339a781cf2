// What the toolkit needs of its host beyond standard C++, with one
// implementation for POSIX systems and one for Windows (vorn.exe): a
// directory's entries with their facts, a file's bytes mapped into memory, the
// running program's own path, the physical memory, whether standard error
// is a terminal, files opened by descriptor and read or written at an
// offset, unnamed work files, making a file's bytes durable, the text
// names and paths are held in, and that text written out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorn::maker {

// The toolkit holds names and paths as text in std::string: on POSIX the
// bytes the file system gives, on Windows UTF-8 (vorn.exe takes its
// arguments and names in UTF-16 and turns them into UTF-8 there), so that
// a tree gives the archive the same bytes on both.  A path's string() is
// that text on both hosts (libstdc++ writes UTF-8 on Windows); the other
// way, a std::string turned into a path on Windows is read in the C
// library's locale, not as UTF-8, so every text that names a file becomes
// its path through host_path.
std::filesystem::path host_path(std::string_view text);

// The bytes by which the patcher's backend of this host (vorn apply) names
// what text names: the same bytes on POSIX; on Windows the text in code
// page 437, which the Windows backend reads every name and path in, as the
// stub reads its command line.  None when a character of text has no
// exact spelling there.
std::optional<std::string> patcher_text(std::string_view text);

// Writes the toolkit's text to stream.  A Windows console shows the bytes
// written to it in its own code page, so there the text goes as Unicode
// (WriteConsoleW), whatever that code page is; everywhere else, a file, a
// pipe or a POSIX terminal, its bytes go unchanged.  write_format formats
// as printf does, then writes so.
void write_text(std::FILE* stream, std::string_view text);
// mingw-w64's C++ runtime formats as GNU's C library does, which its
// macro names for the compiler's format checks; everywhere else that is
// printf.
#ifdef __MINGW_PRINTF_FORMAT
#define VORN_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define VORN_PRINTF_FORMAT printf
#endif
[[gnu::format(VORN_PRINTF_FORMAT, 2, 3)]] void write_format(std::FILE* stream, const char* format,
                                                            ...);

enum class EntryKind { regular, directory, link, device, fifo, socket, other };

struct EntryFacts {
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;  // of a regular file
    std::int64_t mtime = 0;  // the modification time, whole seconds since 1970 UTC
};

struct DirectoryEntry {
    std::string name;
    EntryFacts facts;
    std::error_code error;  // when the entry could not be looked at
};

// The entries of directory, "." and ".." left out, in the order the file
// system lists them, each asked about once: its kind from the directory
// read itself, and a regular file's size and time (everything of an entry
// the read leaves untyped) from one stat relative to the open directory; a
// link is not followed.  An error code when the directory cannot be read.
std::error_code list_directory(const std::filesystem::path& directory,
                               std::vector<DirectoryEntry>& entries);

// A file's bytes, mapped rather than read.
class MappedBytes {
public:
    // Throws std::system_error when the file cannot be read, and
    // std::length_error when it no longer has the given size.
    MappedBytes(const std::filesystem::path& path, std::uint64_t size);
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;
    ~MappedBytes();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    // Lets the pages of [first, first + length) go from memory where the
    // host can; they are read again from the file when touched.
    void forget(std::size_t first, std::size_t length) const;

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

// The running program's own file.
std::filesystem::path own_program(std::error_code& ec);

// The machine's physical memory in bytes; 0 when it cannot be told.
std::uint64_t physical_memory();

bool standard_error_is_terminal();

// Waits until the bytes written through the open descriptor are on disk;
// false when they could not be.
bool flush_descriptor(int fd);

// Starts the disk on the bytes written through the open descriptor and
// returns at once, so that a flush_descriptor after other work waits for
// less.
void start_flush(int fd);

// A descriptor for reading the file, or -1 with errno set; close_file lets
// one go.
int open_to_read(const std::filesystem::path& path);
void close_file(int fd);

// A file of no name in directory, open for reading and writing, gone when
// closed; -1 with errno set when none can be made.
int open_work_file(const std::filesystem::path& directory);

// Reads or writes up to count bytes at offset, without moving any position
// another reader of the descriptor relies on: the count moved, or -1 with
// errno set.
long read_at(int fd, void* data, std::size_t count, std::uint64_t offset);
long write_at(int fd, const void* data, std::size_t count, std::uint64_t offset);

}  // namespace vorn::maker
