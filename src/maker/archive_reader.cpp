/*
 * Decodes a patch archive held in memory into an Archive: header, one entry per command, totals
 * and the certificate table behind the end. Reader moves a single position forward and writes
 * straight into the Archive, and a malformed field throws Broken, which read_archive turns into a
 * recorded problem while keeping what was read before it. Totals and the certificate check come
 * afterwards, because they depend on which entries are complete and whether the end command was
 * reached. Beside this stand helpers that load a file whole and turn codes, times, names and
 * checksums into text.
 */
#include "maker/archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include "archive/archive.h"
#include "common/constants.h"

namespace vorn::maker {

namespace {

// ARCHIVE_MAGIC_LOW and ARCHIVE_MAGIC_HIGH in file order: the word 0x5230 is stored as 30 52.
constexpr std::array<std::uint8_t, 4> kMagic = {0x30, 0x52, 0x4F, 0x56};  // "0ROV"
constexpr std::size_t kHeaderSize = sizeof(ArchiveHeader);
constexpr std::size_t kPathField = sizeof(ArchiveHeader::first_path);
constexpr std::size_t kPatchHeaderSize = sizeof(PatchHeader);
constexpr std::uint32_t kLargestLength = std::numeric_limits<std::int32_t>::max();

// Where and why reading stops; thrown inside the reader only.
struct Broken {
    // Counted from the start of the whole file, stub included, not from the start of the archive.
    std::uint64_t offset;
    std::string what;
};

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at)
{
    // Little-endian, put together from single bytes, so alignment does not matter. There is no
    // bounds check: the caller must know that both bytes exist.
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at)
{
    // The high half is widened before the shift; as a promoted int it could be shifted into the
    // sign bit.
    return u16_at(bytes, at) | std::uint32_t{u16_at(bytes, at + 2)} << 16;
}

// The text of a NUL-terminated field: up to its first zero byte.
std::string text_of(std::span<const std::uint8_t> field)
{
    // Without a zero byte the whole field is the text.
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return std::string(field.begin(), end);
}

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

// The patcher takes `\` and `/` alike, and refuses a name that starts at a
// root, names a drive or climbs out through "..".
bool stays_inside(std::string_view name)
{
    if (!name.empty() && is_separator(name[0]))
        return false;
    if (name.size() >= 2 && name[1] == ':')
        return false;
    std::size_t start = 0;
    // Runs one step past the last character so that the final component is checked like the
    // others. Components are compared whole: "A\.." is refused, "..A" passes.
    for (std::size_t i = 0; i <= name.size(); i++) {
        if (i == name.size() || is_separator(name[i])) {
            if (name.substr(start, i - start) == "..")
                return false;
            start = i + 1;
        }
    }
    return true;
}

class Reader {
public:
    // Holds a view and a reference, so the file's bytes and the archive must outlive the reader.
    Reader(std::span<const std::uint8_t> file, Archive& archive) : file_(file), archive_(archive) {}

    void read()
    {
        read_header();
        // A file that ends exactly between two commands is not reported as Broken: the loop just
        // ends, without end_command having been set.
        while (position_ < file_.size())
            if (!read_command())
                return;
    }

private:
    // Cannot wrap: read_header checks the start offset against the size before setting position_,
    // and field moves on only after its own check.
    std::size_t left() const { return file_.size() - position_; }

    // The next width bytes, or a stop when the file ends inside them.
    std::span<const std::uint8_t> field(std::size_t width, std::string_view what)
    {
        // Comparing with what is left, rather than adding width to the position, keeps a huge
        // width from overflowing. On failure position_ still stands at the field's start, which is
        // the offset reported.
        if (left() < width)
            throw Broken{position_, "cut short in " + std::string(what) + ": " +
                                        std::to_string(left()) + " of " + std::to_string(width) +
                                        " bytes"};
        const auto bytes = file_.subspan(position_, width);
        position_ += width;
        return bytes;
    }

    std::uint16_t u16(std::string_view what) { return u16_at(field(2, what), 0); }
    std::uint32_t u32(std::string_view what) { return u32_at(field(4, what), 0); }
    std::int32_t i32(std::string_view what) { return static_cast<std::int32_t>(u32(what)); }

    // A length or offset: a signed 32-bit field that the patcher refuses
    // when it reads as negative.
    std::uint32_t length(std::string_view what)
    {
        // Taken before the read moves on, so that a problem points at the field's first byte.
        const std::size_t at = position_;
        const std::uint32_t value = u32(what);
        return checked_length(value, at, what);
    }

    // Takes the value and its place separately, because a patch's header and copy operands are
    // read as one block and position_ is already behind them.
    static std::uint32_t checked_length(std::uint32_t value, std::uint64_t at,
                                        std::string_view what)
    {
        if (value > kLargestLength)
            throw Broken{at, std::string(what) + " " + std::to_string(value) + " is 2^31 or more"};
        return value;
    }

    std::string counted_name()
    {
        const std::size_t at = position_;
        const std::uint16_t n = u16("a name's length");
        // n counts the zero byte, so n = 1 holding just that byte is an empty name, and it is
        // accepted.
        if (n == 0 || n > COUNTED_NAME_SIZE)
            throw Broken{at, "name length " + std::to_string(n) + "; a name holds 1 to " +
                                 std::to_string(COUNTED_NAME_SIZE) +
                                 " bytes, its zero byte included"};
        const auto bytes = field(n, "a name");
        // Must come before text_of, which would take an unterminated field whole. Bytes behind the
        // first zero are dropped from the name, but the position still moves by all n.
        if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) == bytes.end())
            throw Broken{at, "name of " + std::to_string(n) + " bytes without a zero byte"};
        std::string name = text_of(bytes);
        if (!stays_inside(name))
            throw Broken{at, "name \"" + display_name(name) + "\" leaves the target directory"};
        return name;
    }

    void read_header()
    {
        // A file that starts with the magic is an archive on its own. An executable starts with
        // MZ, so the two cannot be confused.
        const bool bare = file_.size() >= kMagic.size() &&
                          std::equal(kMagic.begin(), kMagic.end(), file_.begin());
        archive_.archive_offset = bare ? 0 : static_cast<std::uint64_t>(ARCHIVE_OFFSET);
        // A file of exactly this size passes and then stops at the header, with 0 of 268 bytes.
        if (file_.size() < archive_.archive_offset)
            throw Broken{file_.size(), "no archive: the file has " + std::to_string(file_.size()) +
                                           " bytes, fewer than the stub's " +
                                           std::to_string(ARCHIVE_OFFSET)};
        // Stays so when the magic is foreign or fewer than four bytes are left for it.
        archive_.kind = FileKind::no_magic;
        position_ = archive_.archive_offset;
        if (left() >= kMagic.size()) {
            const auto magic = file_.subspan(position_, kMagic.size());
            archive_.magic_ok = std::equal(kMagic.begin(), kMagic.end(), magic.begin());
            if (!archive_.magic_ok) {
                char text[48];
                std::snprintf(text, sizeof text, "foreign magic %02x %02x %02x %02x, not \"0ROV\"",
                              magic[0], magic[1], magic[2], magic[3]);
                throw Broken{position_, text};
            }
            archive_.kind = bare ? FileKind::bare_archive : FileKind::patch_executable;
        }
        // Read ahead of the full header, so that a header cut short still yields its patch number
        // if six bytes are there.
        if (left() >= 6)
            archive_.patch_number = u16_at(file_, position_ + 4);
        const auto header = field(kHeaderSize, "the header");
        // The magic and the patch number take the first 6 bytes; the second path then starts at 6
        // + 128 = 134.
        archive_.first_path = text_of(header.subspan(6, kPathField));
        archive_.second_path = text_of(header.subspan(6 + kPathField, kPathField));
    }

    // Reads one command; false after the end command.
    bool read_command()
    {
        const std::size_t at = position_;
        const std::uint16_t code = u16("a command code");
        // Checked before an entry is added, so an illegal code leaves no entry behind.
        if (command_name(code).empty())
            throw Broken{at, "illegal command code " + hex(code)};
        // Filled in place, so that a stop inside the entry leaves what was
        // read of it.
        ArchiveEntry& entry = archive_.entries.emplace_back();
        entry.offset = at;
        entry.code = code;
        switch (code) {
        case CMD_END:
            archive_.end_command = true;
            // The end code is already consumed, so this counts only what follows it.
            archive_.trailing_bytes = left();
            entry.complete = true;
            return false;
        case CMD_ADD:
            entry.name = counted_name();
            entry.time = i32("an add's time");
            entry.length = length("an add's length");
            entry.data_offset = position_;
            // Called for its bounds check and to move past the content, which is not copied;
            // data_offset says where it lies. If it is cut short, the entry keeps its name, time
            // and length but is not marked complete.
            field(*entry.length, "an add's content");
            break;
        case CMD_PATCH:
            entry.name = counted_name();
            // The body is created inside the entry first and filled there, so the steps read
            // before a stop are kept.
            read_patch_body(entry.patch.emplace());
            break;
        case CMD_TOUCH:
            entry.name = counted_name();
            entry.time = i32("a touch's time");
            break;
        // command_name has let through only the six known codes, so just these two can arrive
        // here. A purge's pattern must stay inside the target directory like any name.
        default:  // delete, purge
            entry.name = counted_name();
            break;
        }
        entry.complete = true;
        return true;
    }

    void read_patch_body(PatchBody& body)
    {
        const std::size_t header_at = position_;
        const auto header = field(kPatchHeaderSize, "a patch header");
        body.new_time = static_cast<std::int32_t>(u32_at(header, 0));
        body.old_length = checked_length(u32_at(header, 4), header_at + 4, "the old length");
        body.extra_time = static_cast<std::int32_t>(u32_at(header, 8));
        for (;;) {
            // An end between two sub-commands gets its own message; a single byte left over is
            // reported by u16 as cut short.
            if (left() == 0)
                throw Broken{position_,
                             "the archive ends inside a patch body, before its end code"};
            const std::size_t at = position_;
            const std::uint16_t code = u16("a sub-command code");
            if (code == PATCH_COPY) {
                const auto operands = field(8, "a copy's operands");
                // Offsets are rebuilt from the sub-command's start: with the code at 100, the
                // offset field is at 102 and the length at 106.
                const std::uint32_t offset =
                    checked_length(u32_at(operands, 0), at + 2, "a copy's offset");
                const std::uint32_t length =
                    checked_length(u32_at(operands, 4), at + 6, "a copy's length");
                body.steps.push_back({PatchStep::Kind::copy, offset, length});
                body.copies++;
                body.rebuilt_length += length;
            } else if (code == PATCH_INSERT) {
                const std::uint32_t length = this->length("an insert's length");
                // Must be taken after the length and before field moves on. An insert's step holds
                // this position in the archive's file, whereas a copy's step holds an offset into
                // the old file.
                const std::uint64_t data = position_;
                field(length, "an insert's data");
                body.steps.push_back({PatchStep::Kind::insert, data, length});
                body.inserts++;
                body.inserted_bytes += length;
                body.rebuilt_length += length;
            } else if (code == PATCH_END) {
                // Only recorded; nothing is rebuilt here to compare it with.
                body.stored_crc = u32("a patch's stored CRC");
                return;
            } else if (code <= CMD_END) {
                // Codes 0 to 3 are commands, a sign that the body's end code is missing. Touch (4)
                // and purge (6) get the general message below.
                throw Broken{at, "command code " + hex(code) +
                                     " inside a patch body, before its end code " + hex(PATCH_END)};
            } else {
                throw Broken{at, "illegal sub-command code " + hex(code)};
            }
        }
    }

    std::span<const std::uint8_t> file_;
    Archive& archive_;
    std::size_t position_ = 0;
};

ArchiveTotals totals_of(const std::vector<ArchiveEntry>& entries)
{
    ArchiveTotals totals;
    for (const ArchiveEntry& entry : entries) {
        // Only complete entries are sure to hold the length or patch body that the cases below
        // dereference without a test.
        if (!entry.complete || entry.code == CMD_END)
            continue;
        totals.commands++;
        switch (entry.code) {
        case CMD_ADD:
            totals.adds++;
            totals.added_bytes += *entry.length;
            // An add stores no checksum, so its content cannot be verified; an empty one has
            // nothing to verify.
            totals.unchecked_adds += *entry.length > 0 ? 1 : 0;
            break;
        case CMD_DELETE:
            totals.deletes++;
            break;
        case CMD_PATCH:
            totals.patches++;
            totals.old_bytes += entry.patch->old_length;
            totals.new_bytes += entry.patch->rebuilt_length;
            totals.copies += entry.patch->copies;
            totals.inserts += entry.patch->inserts;
            totals.inserted_bytes += entry.patch->inserted_bytes;
            break;
        case CMD_TOUCH:
            totals.touches++;
            break;
        case CMD_PURGE:
            totals.purges++;
            break;
        }
    }
    return totals;
}

// The certificate table that signing put behind the end command, where
// the patcher never reads.
std::optional<CertificateTable> signature_of(std::span<const std::uint8_t> file,
                                             const Archive& archive)
{
    // A bare archive has no executable header to look in, and trailing_bytes is set only together
    // with the end command.
    if (archive.kind != FileKind::patch_executable || !archive.end_command)
        return std::nullopt;
    const std::optional<SigningFields> fields = signing_fields(file);
    if (!fields || fields->certificate_table.size == 0)
        return std::nullopt;
    const CertificateTable& table = fields->certificate_table;
    // The table must begin behind the end command: in a file of 20000 bytes with 500 trailing, at
    // 19500 or later.
    if (table.offset < file.size() - archive.trailing_bytes ||
        table.offset + table.size > file.size())
        return std::nullopt;
    return table;
}

}  // namespace

Archive read_archive(std::span<const std::uint8_t> file)
{
    Archive archive;
    try {
        Reader(file, archive).read();
    } catch (const Broken& broken) {
        // Entries read before the stop remain, the last one possibly incomplete, and the totals
        // leave that one out.
        archive.problem = ArchiveProblem{broken.offset, broken.what};
    }
    archive.totals = totals_of(archive.entries);
    archive.certificate_table = signature_of(file, archive);
    return archive;
}

std::optional<SigningFields> signing_fields(std::span<const std::uint8_t> file)
{
    // The MZ header's word at 0x3C leads to the PE signature, the COFF
    // header (20 bytes) and the optional header; PE32 and PE32+ (0x10B,
    // 0x20B) differ in where its count of data directories stands.
    if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z')
        return std::nullopt;
    // Held in 64 bits, so that adding to a header offset near 2^32 does not wrap. The 26 bytes are
    // the signature (4), the COFF header (20) and the format word (2).
    const std::uint64_t pe = u32_at(file, 0x3C);
    if (pe + 26 > file.size() || u32_at(file, pe) != 0x4550)
        return std::nullopt;
    const std::size_t optional = pe + 24;
    const std::size_t optional_size = u16_at(file, pe + 20);
    const std::uint16_t format = u16_at(file, optional);
    // 0 stands for neither format and is refused below.
    const std::size_t count_at = format == 0x10B ? 92 : format == 0x20B ? 108 : 0;
    constexpr std::size_t kCertificateDirectory = 4;
    // The directories start 4 bytes behind their count and take 8 bytes each, so entry 4 is at 92
    // + 4 + 32 = 128 in PE32 and at 144 in PE32+.
    const std::size_t entry = count_at + 4 + 8 * kCertificateDirectory;
    // The order matters: the directory count is read last, once the optional header is known to
    // lie inside the file. Entry 4 exists only if the count is above 4.
    if (count_at == 0 || optional_size < entry + 8 || optional + optional_size > file.size() ||
        u32_at(file, optional + count_at) <= kCertificateDirectory)
        return std::nullopt;
    // Byte 64 of the optional header is its checksum in both formats. The certificate entry gives
    // a file offset, not a memory address as other directories do.
    return SigningFields{optional + 64,
                         optional + entry,
                         {u32_at(file, optional + entry), u32_at(file, optional + entry + 4)}};
}

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path)
{
    // Reads errno when called, so nothing that may change it can come between the failed call and
    // this.
    const auto fail = [&] {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    };
#if defined(_WIN32)
    const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0)
        fail();
    std::vector<std::uint8_t> bytes;
    struct stat status {};
    // The size only reserves room. The loop reads until the end whatever fstat said, so a pipe or
    // a file that grows is still read whole.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            // A read interrupted by a signal has lost nothing and is tried again.
            if (errno == EINTR)
                continue;
            // close may overwrite errno, so the read's error is kept and put back before fail
            // throws.
            const int error = errno;
            ::close(fd);
            errno = error;
            fail();
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

// An empty result means an unknown code, and read_command relies on that to refuse it. A code
// added here also needs its case there, or it is read as a bare name.
std::string_view command_name(std::uint16_t code)
{
    switch (code) {
    case CMD_ADD:
        return "add";
    case CMD_DELETE:
        return "delete";
    case CMD_PATCH:
        return "patch";
    case CMD_END:
        return "end";
    case CMD_TOUCH:
        return "touch";
    case CMD_PURGE:
        return "purge";
    default:
        return {};
    }
}

std::string utc_time(std::int32_t time)
{
    const std::time_t seconds = time;
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[32];
    // Even the largest 32-bit time, in 2038, has a four-digit year, so the text is 20 characters
    // and fits.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many)
{
    // Only exactly 1 takes the singular; 0 takes the plural.
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string crc_text(std::uint32_t crc)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

std::string display_name(std::string_view name)
{
    std::string shown;
    for (const char c : name) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would compare below 0x20
        // and be escaped. As it is they pass unchanged, while a line feed shows as \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace vorn::maker
