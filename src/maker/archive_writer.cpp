/*
 * Builds a patch archive as one growing byte vector, and supplies the helpers that stream file
 * ranges into a sink, replay patch steps and compute the CRC stored for a patch. Whole commands
 * such as add and patch are chains of small piece writers that return the writer itself and meet
 * in u16 and raw, which append to the same vector. Bytes land in call order, so the caller's
 * sequence of calls is the layout of the archive. Limits are checked on the way, and a whole
 * command that fails midway is rolled back to the size it started from.
 */
#include "maker/archive_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "archive/archive.h"
#include "common/constants.h"
#include "maker/host.h"

namespace vorn::maker {

namespace {

// Views the text's own memory without copying it, so the result is valid only as long as the text
// is.
std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A name or header path lives in a field of `field` bytes that ends with
// a NUL, and the patcher reads it up to the first NUL: a longer text would
// lose its end, and a NUL inside would cut it short.
void check_text(std::string_view text, std::size_t field, std::string_view what)
{
    // The comparison is >= because one byte of the field belongs to the NUL: a 128-byte field
    // takes 127 bytes of text and refuses 128.
    if (text.size() >= field)
        throw std::invalid_argument(std::string(what) + " \"" + std::string(text) + "\" is " +
                                    std::to_string(text.size()) + " bytes; at most " +
                                    std::to_string(field - 1) + " fit");
    if (text.find('\0') != std::string_view::npos)
        throw std::invalid_argument(std::string(what) + " contains a NUL byte");
}

// Every length the patcher reads is a signed 32-bit field.
std::int32_t length_field(std::size_t size)
{
    // Compared as size_t before the cast, since 2147483648 would turn negative once narrowed to 32
    // bits.
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error(std::to_string(size) + " bytes do not fit a 32-bit signed length");
    return static_cast<std::int32_t>(size);
}

// Runs the writes of one whole command so that a command that throws
// halfway leaves none of itself in the archive.
template <class Write>
void all_or_nothing(Bytes& bytes, Write write)
{
    // Remembering the size is enough to undo a command because the pieces used inside it only
    // append; a write that changed earlier bytes would not be restored.
    const std::size_t size = bytes.size();
    try {
        write();
    } catch (...) {
        bytes.resize(size);
        throw;
    }
}

}  // namespace

void read_file_bytes(int fd, std::uint64_t offset, std::uint64_t length,
                     const std::function<void(std::span<const std::uint8_t>)>& take)
{
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // Sized for the smaller of the range and one piece, so small ranges don't allocate a full MiB.
    // With length 0 the buffer is empty, the loop is skipped and take is never called.
    Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece)));
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
        const long got = read_at(fd, buffer.data(), want, offset);
        if (got < 0) {
            // An interrupted read has moved neither offset nor length, so the same read is simply
            // tried again.
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "cannot read");
        }
        if (got == 0)
            throw std::runtime_error("a file ended " + std::to_string(length) +
                                     " bytes before the end vorn expected");
        // A read may return less than was asked for, so only the bytes received are handed on, and
        // offset and length advance by that amount. The buffer is reused for the next piece: take
        // must use or copy the bytes before it returns.
        take({buffer.data(), static_cast<std::size_t>(got)});
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
}

void ArchiveSink::copy(int fd, std::uint64_t offset, std::uint64_t length)
{
    // Each piece goes through the virtual write, which does the counting for written_; adding to
    // it here as well would count the bytes twice.
    read_file_bytes(fd, offset, length,
                    [this](std::span<const std::uint8_t> piece) { write(piece); });
}

void MemorySink::write(std::span<const std::uint8_t> bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    written_ += bytes.size();
}

Bytes MemorySink::take()
{
    // Only the bytes leave; written_ keeps its value, so it remains the total across several
    // takes.
    return std::exchange(bytes_, {});
}

std::uint32_t stored_crc(std::span<const std::uint8_t> data)
{
    // zlib returns the CRC with its final inversion applied, and the complement takes that off
    // again. Empty data gives 0 from zlib and so 0xFFFFFFFF here.
    return static_cast<std::uint32_t>(~crc32_z(0, data.data(), data.size()));
}

PatchOp PatchOp::copy(std::uint32_t offset, std::uint32_t length)
{
    return {Copy{offset, length}};
}

PatchOp PatchOp::insert(Bytes data)
{
    return {std::move(data)};
}

Bytes rebuild(std::span<const std::uint8_t> old_content, std::span<const PatchOp> ops)
{
    Bytes rebuilt;
    // Steps apply in order and each copy reads the old content, never the output so far, so ranges
    // may repeat or go backwards. With old content "abcdef", copy(3, 3), insert "X", copy(0, 2)
    // gives "defXab".
    for (const PatchOp& op : ops) {
        std::span<const std::uint8_t> piece;
        if (const auto* copy = std::get_if<PatchOp::Copy>(&op.step)) {
            // In 64 bits, so that offset + length cannot wrap around.
            if (std::uint64_t{copy->offset} + copy->length > old_content.size())
                throw std::out_of_range("a copy of " + std::to_string(copy->length) + " bytes at " +
                                        std::to_string(copy->offset) +
                                        " reaches past the old file's " +
                                        std::to_string(old_content.size()) + " bytes");
            piece = old_content.subspan(copy->offset, copy->length);
        } else {
            piece = std::get<Bytes>(op.step);
        }
        rebuilt.insert(rebuilt.end(), piece.begin(), piece.end());
    }
    return rebuilt;
}

ArchiveWriter::ArchiveWriter(std::uint16_t patch_number, std::string_view first_path,
                             std::string_view second_path)
{
    constexpr std::size_t path_field = sizeof(ArchiveHeader::first_path);
    // One size serves both paths in the checks and the padding below, so the two fields must stay
    // equally long.
    static_assert(sizeof(ArchiveHeader::second_path) == path_field);
    check_text(first_path, path_field, "first path");
    check_text(second_path, path_field, "second path");
    u16(ARCHIVE_MAGIC_LOW).u16(ARCHIVE_MAGIC_HIGH).u16(patch_number);
    for (std::string_view path : {first_path, second_path}) {
        raw(as_bytes(path));
        // resize fills with zeros, which supply both the terminating NUL and the padding: a 5-byte
        // path in a 128-byte field is followed by 123 of them. The check above keeps the
        // difference at 1 or more, so it cannot wrap.
        bytes_.resize(bytes_.size() + path_field - path.size());
    }
    bytes_.resize(bytes_.size() + sizeof(ArchiveHeader::reserved));
}

ArchiveWriter& ArchiveWriter::add(std::string_view name, std::int32_t time,
                                  std::span<const std::uint8_t> content)
{
    all_or_nothing(bytes_, [&] {
        // The code is already appended when the name is checked, and code, name and time when the
        // length is, so a failure in either relies on the rollback.
        code(CMD_ADD).counted_name(name).i32(time).i32(length_field(content.size())).raw(content);
    });
    return *this;
}

ArchiveWriter& ArchiveWriter::remove(std::string_view name)
{
    all_or_nothing(bytes_, [&] { code(CMD_DELETE).counted_name(name); });
    return *this;
}

ArchiveWriter& ArchiveWriter::touch(std::string_view name, std::int32_t time)
{
    all_or_nothing(bytes_, [&] { code(CMD_TOUCH).counted_name(name).i32(time); });
    return *this;
}

ArchiveWriter& ArchiveWriter::purge(std::string_view pattern)
{
    all_or_nothing(bytes_, [&] { code(CMD_PURGE).counted_name(pattern); });
    return *this;
}

ArchiveWriter& ArchiveWriter::patch(std::string_view name, std::int32_t new_time,
                                    std::span<const std::uint8_t> old_content,
                                    std::span<const PatchOp> ops, std::int32_t extra_time)
{
    all_or_nothing(bytes_, [&] {
        // Replaying the steps first rejects a copy outside the old content before any byte is
        // written, and yields the content whose CRC closes the patch.
        const Bytes rebuilt = rebuild(old_content, ops);
        code(CMD_PATCH).counted_name(name);
        patch_header(new_time, length_field(old_content.size()), extra_time);
        for (const PatchOp& op : ops) {
            if (const auto* copy = std::get_if<PatchOp::Copy>(&op.step))
                patch_copy(copy->offset, copy->length);
            else
                patch_insert(std::get<Bytes>(op.step));
        }
        patch_end(stored_crc(rebuilt));
    });
    return *this;
}

ArchiveWriter& ArchiveWriter::end()
{
    return code(CMD_END);
}

ArchiveWriter& ArchiveWriter::code(std::uint16_t c)
{
    return u16(c);
}

ArchiveWriter& ArchiveWriter::counted_name(std::string_view name)
{
    check_text(name, COUNTED_NAME_SIZE, "name");
    // The count includes the zero byte: "abc" is stored as 04 00 61 62 63 00. The check above
    // bounds the size, so the cast loses nothing.
    const auto n = static_cast<std::uint16_t>(name.size() + 1);
    u16(n).raw(as_bytes(name));
    bytes_.push_back(0);
    return *this;
}

ArchiveWriter& ArchiveWriter::counted_name_raw(std::uint16_t n, std::span<const std::uint8_t> bytes)
{
    return u16(n).raw(bytes);
}

ArchiveWriter& ArchiveWriter::u16(std::uint16_t value)
{
    // Low byte first whatever the host's byte order: 0x1234 becomes 34 12.
    bytes_.push_back(static_cast<std::uint8_t>(value));
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
    return *this;
}

ArchiveWriter& ArchiveWriter::u32(std::uint32_t value)
{
    // The low half goes first, which keeps the whole value little-endian: 0x12345678 becomes 78 56
    // 34 12.
    return u16(static_cast<std::uint16_t>(value)).u16(static_cast<std::uint16_t>(value >> 16));
}

ArchiveWriter& ArchiveWriter::i32(std::int32_t value)
{
    // The conversion keeps the two's complement bits, so -1 is written as FF FF FF FF.
    return u32(static_cast<std::uint32_t>(value));
}

ArchiveWriter& ArchiveWriter::raw(std::span<const std::uint8_t> data)
{
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
}

ArchiveWriter& ArchiveWriter::patch_header(std::int32_t new_time, std::int32_t old_length,
                                           std::int32_t extra_time)
{
    return i32(new_time).i32(old_length).i32(extra_time);
}

ArchiveWriter& ArchiveWriter::patch_copy(std::uint32_t offset, std::uint32_t length)
{
    return code(PATCH_COPY).u32(offset).u32(length);
}

ArchiveWriter& ArchiveWriter::patch_insert(std::span<const std::uint8_t> data)
{
    // The length is checked before anything is appended, so oversized data leaves no stray code or
    // length field even when this piece is called on its own.
    return patch_insert_length(static_cast<std::uint32_t>(length_field(data.size()))).raw(data);
}

ArchiveWriter& ArchiveWriter::patch_insert_length(std::uint32_t length)
{
    return code(PATCH_INSERT).u32(length);
}

ArchiveWriter& ArchiveWriter::patch_end(std::uint32_t crc)
{
    return code(PATCH_END).u32(crc);
}

ArchiveWriter& ArchiveWriter::magic(std::span<const std::uint8_t, 4> bytes)
{
    // Fewer than four bytes are possible after truncate or take, or in a writer from pieces(), and
    // the copy below would then write past the end.
    if (bytes_.size() < bytes.size())
        throw std::out_of_range("the archive is cut before the end of its magic");
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    return *this;
}

ArchiveWriter& ArchiveWriter::truncate(std::size_t size)
{
    // Without this check resize would lengthen the archive with zeros instead of cutting it.
    if (size > bytes_.size())
        throw std::out_of_range("cannot cut an archive of " + std::to_string(bytes_.size()) +
                                " bytes to " + std::to_string(size));
    bytes_.resize(size);
    return *this;
}

Bytes ArchiveWriter::take()
{
    // The header leaves with the bytes and is not written again, so anything appended afterwards
    // starts a sequence without one.
    return std::exchange(bytes_, {});
}

}  // namespace vorn::maker
