// What the toolkit needs of its host beyond standard C++, with one
// implementation for POSIX systems and one for Windows (vorn.exe): a
// directory's entries with their facts, a file's bytes mapped into memory, the
// running program's own path, the physical memory, whether standard error
// is a terminal, files opened by descriptor and read or written at an
// offset, unnamed work files, and making a file's bytes durable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace vorn::maker {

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
