// Reads a patch archive back: the toolkit's own reader, the counterpart of
// ArchiveWriter, written apart from the patcher's so that each checks the
// other.  It takes the bytes of a whole file, a patch executable (the
// archive behind the stub, at the archive offset) or a bare archive (the
// magic at its first byte), and accepts exactly what the patcher accepts;
// where the patcher would find the archive broken, reading stops and says
// where and why, keeping everything read before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::maker {

// One sub-command of a patch body that contributes bytes to the rebuilt
// file.
struct PatchStep {
    enum class Kind { copy, insert };
    Kind kind = Kind::copy;
    // copy: where the range starts in the old file; insert: where its data
    // starts in the file that was read.
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

struct PatchBody {
    std::int32_t new_time = 0;
    std::uint32_t old_length = 0;
    std::int32_t extra_time = 0;  // stored, never used by the patcher
    std::vector<PatchStep> steps;
    std::size_t copies = 0;
    std::size_t inserts = 0;
    std::uint64_t inserted_bytes = 0;
    std::uint64_t rebuilt_length = 0;         // the sum of every step's length
    std::optional<std::uint32_t> stored_crc;  // missing until the end code
};

// One command of the stream.  An entry cut off by a problem is kept with
// complete false and only the fields read before it.
struct ArchiveEntry {
    std::uint64_t offset = 0;  // of its code, in the file
    std::uint16_t code = 0;
    std::string name;                     // the name or pattern, up to its zero byte
    std::optional<std::int32_t> time;     // add, touch
    std::optional<std::uint32_t> length;  // add: its content's length
    std::uint64_t data_offset = 0;        // add: where the content starts
    std::optional<PatchBody> patch;       // patch, once its header is read
    bool complete = false;
};

// Sums over the complete entries.
struct ArchiveTotals {
    std::size_t commands = 0;  // every kind below; the end command is none
    std::size_t adds = 0;
    std::size_t deletes = 0;
    std::size_t patches = 0;
    std::size_t touches = 0;
    std::size_t purges = 0;
    std::uint64_t added_bytes = 0;
    // Adds with content: the patcher writes it unchecked, as the format
    // carries no CRC for it (a checked file comes as an empty add and a
    // patch of it).
    std::size_t unchecked_adds = 0;
    std::uint64_t old_bytes = 0;  // the patches' old lengths
    std::uint64_t new_bytes = 0;  // their rebuilt lengths
    std::size_t copies = 0;
    std::size_t inserts = 0;
    std::uint64_t inserted_bytes = 0;
};

// What a file is to the patcher, which looks for the archive's magic at the
// archive offset.
enum class FileKind {
    patch_executable,  // the magic at the archive offset, behind a stub
    bare_archive,      // the magic at the first byte: an archive without its stub
    too_short,         // neither, and shorter than a stub
    no_magic,          // neither, and at least as long as a stub
};

// A Windows program's certificate table (an Authenticode signature): where
// the PE header's data directory 4 says it lies in the file.
struct CertificateTable {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct ArchiveProblem {
    std::uint64_t offset = 0;  // in the file
    std::string what;
};

struct Archive {
    FileKind kind = FileKind::too_short;
    std::uint64_t archive_offset = 0;  // the archive offset behind a stub, 0 for a bare archive
    bool magic_ok = false;
    std::optional<std::uint16_t> patch_number;
    // The header's two path fields, up to their NUL, once the whole header
    // is read.
    std::optional<std::string> first_path;
    std::optional<std::string> second_path;
    std::vector<ArchiveEntry> entries;
    bool end_command = false;          // the stream ends with the end command
    std::uint64_t trailing_bytes = 0;  // behind the end command, never read
    // The signature of a signed Windows patch, where the stub's PE header
    // names a table that lies wholly among the trailing bytes.
    std::optional<CertificateTable> certificate_table;
    ArchiveTotals totals;
    std::optional<ArchiveProblem> problem;

    bool has_stub() const { return archive_offset != 0; }
};

Archive read_archive(std::span<const std::uint8_t> file);

// Where a PE program holds what Authenticode signing writes into its
// header: the checksum (4 bytes) and the certificate table's entry (8
// bytes: the table's file offset and size), with the entry's values; none
// for a file that is no PE program or whose header has no such entry.
struct SigningFields {
    std::size_t checksum_at = 0;
    std::size_t certificate_entry_at = 0;
    CertificateTable certificate_table;
};
std::optional<SigningFields> signing_fields(std::span<const std::uint8_t> file);

// The whole of a file, for read_archive; throws std::system_error when it
// cannot be read.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path);

// "add", "delete", "patch", "end", "touch", "purge"; empty for other codes.
std::string_view command_name(std::uint16_t code);

// An archive time as UTC in ISO 8601, such as 2001-02-03T04:05:06Z.
std::string utc_time(std::int32_t time);

// "1 copy", "2 copies": a count with its noun, for report lines.
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

// A stored CRC as eight lower-case hex digits.
std::string crc_text(std::uint32_t crc);

// A name from the archive for a console line: its bytes as they are, but
// control bytes as \xNN, so that no name can move the cursor.
std::string display_name(std::string_view name);

}  // namespace vorn::maker
