// Writes patch archives: the header, the commands the patcher carries out,
// and the patch bodies that rebuild a file from its old content.  The whole
// commands write only well-formed entries; the pieces below them write any
// field with any value, so that the patcher's handling of damaged and
// hostile archives can be exercised with archives from the same writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::maker {

using Bytes = std::vector<std::uint8_t>;

// The CRC a patch ends with: the register of the reflected CRC-32 (poly
// 0xEDB88320, started at 0xFFFFFFFF) after every rebuilt byte, without the
// final inversion, i.e. the complement of the usual CRC-32.
std::uint32_t stored_crc(std::span<const std::uint8_t> data);

// One step of a patch body: bytes of the old file, or new bytes.
struct PatchOp {
    struct Copy {
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::variant<Copy, Bytes> step;

    static PatchOp copy(std::uint32_t offset, std::uint32_t length);
    static PatchOp insert(Bytes data);
};

// The file the patcher must rebuild from old_content with ops.  Throws
// std::out_of_range when a copy reaches past the end of old_content.
Bytes rebuild(std::span<const std::uint8_t> old_content, std::span<const PatchOp> ops);

// Where an archive goes as it is made: a file, or memory.
class ArchiveSink {
public:
    virtual ~ArchiveSink() = default;
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    // length bytes of the open file fd from offset on; throws
    // std::runtime_error when the file holds fewer.
    virtual void copy(int fd, std::uint64_t offset, std::uint64_t length);
    std::uint64_t written() const { return written_; }

protected:
    std::uint64_t written_ = 0;  // kept by write and copy
};

// An archive in memory.
class MemorySink : public ArchiveSink {
public:
    void write(std::span<const std::uint8_t> bytes) override;
    Bytes take();

private:
    Bytes bytes_;
};

// Reads length bytes of fd from offset on, in pieces of at most 1 MiB, and
// hands each to take; throws std::system_error when reading fails,
// std::runtime_error when the file ends first.
void read_file_bytes(int fd, std::uint64_t offset, std::uint64_t length,
                     const std::function<void(std::span<const std::uint8_t>)>& take);

class ArchiveWriter {
public:
    // Starts the archive with its header.  Each path is at most 127 bytes
    // (its field holds it and the NUL); longer ones, or ones with a NUL
    // inside, throw std::invalid_argument.
    explicit ArchiveWriter(std::uint16_t patch_number, std::string_view first_path = {},
                           std::string_view second_path = {});

    // A writer without the header, for the pieces of an archive written
    // one command at a time.
    static ArchiveWriter pieces() { return ArchiveWriter(); }

    // Whole commands.  A name is at most 127 bytes with no NUL inside,
    // otherwise std::invalid_argument; content longer than a 32-bit signed
    // length throws std::length_error.  A command that throws leaves the
    // archive as it was.
    ArchiveWriter& add(std::string_view name, std::int32_t time,
                       std::span<const std::uint8_t> content);
    ArchiveWriter& remove(std::string_view name);
    ArchiveWriter& touch(std::string_view name, std::int32_t time);
    ArchiveWriter& purge(std::string_view pattern);
    // A complete patch whose old length and CRC follow from old_content and
    // ops; throws as rebuild() does.
    ArchiveWriter& patch(std::string_view name, std::int32_t new_time,
                         std::span<const std::uint8_t> old_content, std::span<const PatchOp> ops,
                         std::int32_t extra_time = 0);
    ArchiveWriter& end();

    // Pieces, written exactly as given.
    ArchiveWriter& code(std::uint16_t c);
    // n = name's size + 1, then the name and its zero byte; the name is
    // checked as the whole commands check it.
    ArchiveWriter& counted_name(std::string_view name);
    // n and the bytes after it, unchecked: n may be 0 or above the limit,
    // and bytes may lack the zero byte or disagree with n.
    ArchiveWriter& counted_name_raw(std::uint16_t n, std::span<const std::uint8_t> bytes);
    ArchiveWriter& u16(std::uint16_t value);
    ArchiveWriter& u32(std::uint32_t value);
    ArchiveWriter& i32(std::int32_t value);
    ArchiveWriter& raw(std::span<const std::uint8_t> data);
    ArchiveWriter& patch_header(std::int32_t new_time, std::int32_t old_length,
                                std::int32_t extra_time = 0);
    // Unsigned, so that offsets and lengths of 2^31 and above can be written.
    ArchiveWriter& patch_copy(std::uint32_t offset, std::uint32_t length);
    // The insert's length field and its data; data longer than a 32-bit
    // signed length throws std::length_error.
    ArchiveWriter& patch_insert(std::span<const std::uint8_t> data);
    // The insert's code and length field alone, for inserts whose data is
    // missing, short or longer than the length claims.
    ArchiveWriter& patch_insert_length(std::uint32_t length);
    ArchiveWriter& patch_end(std::uint32_t crc);

    // Replaces the header's four magic bytes, for archives the patcher must
    // not take as its own.
    ArchiveWriter& magic(std::span<const std::uint8_t, 4> bytes);
    // Cuts the archive to its first size bytes (size beyond the end throws
    // std::out_of_range), to end it inside a header or an entry.
    ArchiveWriter& truncate(std::size_t size);

    const Bytes& bytes() const { return bytes_; }
    // Hands the archive over, leaving the writer empty.
    Bytes take();

private:
    ArchiveWriter() = default;

    Bytes bytes_;
};

}  // namespace vorn::maker
