// The toolkit's archive reader against archives from the writer, whole and
// broken in every field, and `vorn list` run as a process on real patch
// executables.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "maker/archive_reader.h"
#include "maker/archive_writer.h"
#include "support/support.h"

namespace vorn::maker {
namespace {

using test::bytes_of;
using Kind = PatchStep::Kind;

// The offset comes by name from the constants header, so the computed positions follow a change
// there. The expected texts below carry it as the literal 19004 and have to be edited by hand.
const std::uint64_t kArchiveOffset =
    static_cast<std::uint64_t>(test::constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET"));

// Builds a patch executable in memory as the native stub's bytes with the archive straight behind
// them. The offsets expected in these tests hold only while the stub file is exactly
// kArchiveOffset bytes long, since nothing here pads or trims it.
Bytes with_stub(const Bytes& archive)
{
    Bytes file = test::read_file(VORN_STUB);
    file.insert(file.end(), archive.begin(), archive.end());
    return file;
}

// Offsets are counted from the start of the whole file, not of the archive. There is no bounds
// check, so offset + length must lie within the file.
std::string text_at(const Bytes& file, std::uint64_t offset, std::size_t length)
{
    return std::string(file.begin() + static_cast<std::ptrdiff_t>(offset),
                       file.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

TEST(ArchiveReader, ReadsEveryCommandBehindAStubAndBare)
{
    const Bytes old_content = bytes_of("abcdef");
    // Applied to "abcdef", the steps give "cde", "XY" and "a", so the rebuilt content is "cdeXYa".
    // That is 6 bytes, the same length as the old content.
    const std::vector<PatchOp> ops = {PatchOp::copy(2, 3), PatchOp::insert(bytes_of("XY")),
                                      PatchOp::copy(0, 1)};
    ArchiveWriter writer(0x0203, "C:\\OLD", "C:\\NEW");
    std::vector<std::uint64_t> at;
    // Notes the writer's size before each command is added, which is the offset of that command's
    // code within the archive. The comma operator in the lines below guarantees that mark() runs
    // first.
    const auto mark = [&] { at.push_back(writer.bytes().size()); };
    mark(), writer.add("README.TXT", 0x12345678, bytes_of("hi"));
    mark(), writer.remove("OLD\\A.DAT");
    mark(), writer.patch("GAME.EXE", -2, old_content, ops, 77);
    mark(), writer.touch("README.TXT", 1);
    mark(), writer.purge("TMP\\*.BAK");
    // The 10 bytes of text behind the end command must turn up only as trailing bytes, not as a
    // command or a problem.
    mark(), writer.end().raw(bytes_of("never read"));

    // The same archive is read both ways. Only the base may differ, so every offset is expected as
    // base plus the position noted while writing.
    for (const bool stub : {true, false}) {
        SCOPED_TRACE(stub ? "behind the stub" : "bare");
        const Bytes file = stub ? with_stub(writer.bytes()) : writer.bytes();
        const std::uint64_t base = stub ? kArchiveOffset : 0;
        const Archive archive = read_archive(file);

        EXPECT_EQ(archive.archive_offset, base);
        EXPECT_EQ(archive.has_stub(), stub);
        EXPECT_EQ(archive.kind, stub ? FileKind::patch_executable : FileKind::bare_archive);
        EXPECT_TRUE(archive.magic_ok);
        EXPECT_EQ(archive.patch_number, 0x0203);
        EXPECT_EQ(archive.first_path, "C:\\OLD");
        EXPECT_EQ(archive.second_path, "C:\\NEW");
        // The streamed message dereferences the optional only when the expectation fails, which is
        // just when a problem exists.
        EXPECT_FALSE(archive.problem) << archive.problem->what;
        ASSERT_EQ(archive.entries.size(), 6u);
        // These are the codes in the order written: add 0, delete 1, patch 2, touch 4, purge 6 and
        // end 3. The end command is an entry of its own with an empty name.
        const std::vector<std::uint16_t> codes = {0, 1, 2, 4, 6, 3};
        const std::vector<std::string> names = {"README.TXT", "OLD\\A.DAT", "GAME.EXE",
                                                "README.TXT", "TMP\\*.BAK", ""};
        for (std::size_t i = 0; i < codes.size(); i++) {
            EXPECT_EQ(archive.entries[i].offset, base + at[i]) << i;
            EXPECT_EQ(archive.entries[i].code, codes[i]) << i;
            EXPECT_EQ(archive.entries[i].name, names[i]) << i;
            EXPECT_TRUE(archive.entries[i].complete) << i;
        }

        const ArchiveEntry& add = archive.entries[0];
        EXPECT_EQ(add.time, 0x12345678);
        EXPECT_EQ(add.length, 2u);
        EXPECT_EQ(text_at(file, add.data_offset, 2), "hi");
        EXPECT_EQ(archive.entries[3].time, 1);
        // A delete carries no time, so the optional is empty rather than zero.
        EXPECT_FALSE(archive.entries[1].time);

        const PatchBody& body = *archive.entries[2].patch;
        EXPECT_EQ(body.new_time, -2);
        EXPECT_EQ(body.old_length, 6u);
        EXPECT_EQ(body.extra_time, 77);
        ASSERT_EQ(body.steps.size(), 3u);
        EXPECT_EQ(body.steps[0].kind, Kind::copy);
        EXPECT_EQ(body.steps[0].offset, 2u);
        EXPECT_EQ(body.steps[0].length, 3u);
        EXPECT_EQ(body.steps[1].kind, Kind::insert);
        // An insert step's offset points at its data in the file, while a copy step's offset
        // counts within the old content. Only the first kind may be handed to text_at.
        EXPECT_EQ(text_at(file, body.steps[1].offset, body.steps[1].length), "XY");
        EXPECT_EQ(body.steps[2].kind, Kind::copy);
        EXPECT_EQ(body.steps[2].offset, 0u);
        EXPECT_EQ(body.copies, 2u);
        EXPECT_EQ(body.inserts, 1u);
        EXPECT_EQ(body.inserted_bytes, 2u);
        EXPECT_EQ(body.rebuilt_length, 6u);
        // The reader only passes on the CRC stored in the archive. The expected value is computed
        // from the content that the same steps rebuild, "cdeXYa".
        EXPECT_EQ(body.stored_crc, stored_crc(rebuild(old_content, ops)));

        EXPECT_TRUE(archive.end_command);
        EXPECT_EQ(archive.trailing_bytes, 10u);
        const ArchiveTotals& t = archive.totals;
        // Five commands against six entries: the end command is listed but not counted.
        EXPECT_EQ(t.commands, 5u);
        EXPECT_EQ(t.adds + t.deletes + t.patches + t.touches + t.purges, 5u);
        EXPECT_EQ(t.added_bytes, 2u);
        EXPECT_EQ(t.old_bytes, 6u);
        EXPECT_EQ(t.new_bytes, 6u);
        EXPECT_EQ(t.copies, 2u);
        EXPECT_EQ(t.inserts, 1u);
        EXPECT_EQ(t.inserted_bytes, 2u);
    }
}

// Forms the patcher accepts, at the edges of the rules.
TEST(ArchiveReader, AcceptsTheEdgesOfTheFormat)
{
    // One accepted form. The callback appends exactly one command behind a fresh header, as the
    // loop expects a single complete entry.
    struct Case {
        const char* label;
        std::function<void(ArchiveWriter&)> write;
        std::string name;  // of the one entry
    };
    // The name length of 5 covers all these bytes, but the name ends at the first zero, giving
    // "AB". The reader must still skip "C" and "D", or the touch's time would be read from the
    // wrong place.
    const std::uint8_t with_tail[] = {'A', 'B', 0, 'C', 'D'};
    // The counted length includes the zero byte, so the shortest legal name has length 1 and no
    // characters.
    const std::uint8_t empty[] = {0};
    // With its zero byte this name takes 128 bytes, the largest length allowed. The breaking cases
    // below show 129 being refused.
    const std::string longest(127, 'N');
    const Case cases[] = {
        {"the empty name", [&](ArchiveWriter& w) { w.code(1).counted_name_raw(1, empty); }, ""},
        {"127 characters",
         [&](ArchiveWriter& w) { w.code(1).counted_name_raw(128, bytes_of(longest + '\0')); },
         longest},
        {"bytes behind the zero byte",
         [&](ArchiveWriter& w) { w.code(4).counted_name_raw(5, with_tail).i32(0); }, "AB"},
        {"an empty add", [](ArchiveWriter& w) { w.add("E", 0, {}); }, "E"},
        {"a body of only the end code",
         [](ArchiveWriter& w) { w.code(2).counted_name("P").patch_header(0, 0).patch_end(~0u); },
         "P"},
        {"copy and insert of nothing, the largest length",
         [](ArchiveWriter& w) {
             // 0x7FFFFFFF is 2^31 - 1, the last value below the limit for lengths and offsets.
             w.code(2).counted_name("P").patch_header(0, 0x7FFFFFFF);
             // A copy of nothing may start right at the old length, and an insert may be empty.
             // The last copy then spans the whole old content, which the reader accepts without
             // having that content at hand.
             w.patch_copy(0x7FFFFFFF, 0).patch_insert({}).patch_copy(0, 0x7FFFFFFF).patch_end(0);
         },
         "P"},
        {"no end command", [](ArchiveWriter& w) { w.remove("LAST"); }, "LAST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ArchiveWriter writer(1);
        c.write(writer);
        const Archive archive = read_archive(with_stub(writer.bytes()));
        EXPECT_FALSE(archive.problem) << archive.problem->what;
        ASSERT_EQ(archive.entries.size(), 1u);
        EXPECT_EQ(archive.entries[0].name, c.name);
        EXPECT_TRUE(archive.entries[0].complete);
    }
    // An archive that stops right behind its header is whole: no entries, no end command and no
    // problem. The missing end command shows only in end_command.
    const Archive header_only = read_archive(with_stub(ArchiveWriter(1).bytes()));
    EXPECT_FALSE(header_only.problem);
    EXPECT_TRUE(header_only.entries.empty());
    EXPECT_FALSE(header_only.end_command);
}

// Every way an archive breaks: where the reader stops (counted from the
// archive's start, taken from the writer at the moment of the break), what
// it says, and what it keeps.  Each archive starts with one whole delete,
// which must survive.
TEST(ArchiveReader, StopsWhereTheArchiveBreaks)
{
    // One kind of break. The callback first writes whatever must still be read correctly, then
    // notes the position, then writes the broken field, so that the returned offset is where the
    // reader should stop.
    struct Case {
        const char* label;
        // Writes the broken part and returns its offset in the archive.
        std::function<std::size_t(ArchiveWriter&)> write;
        std::string what;
        // False only where the command code itself is bad or cut short, for then there is no
        // command to make an entry of. Once the code is known, an incomplete entry stays.
        bool partial;  // an incomplete entry is kept behind the delete
    };
    // The size includes the header of 268 bytes. With the leading delete of "KEPT" (2 code, 2
    // length, 5 name bytes) the first position is 277, so an illegal code there is reported at
    // 19004 + 277 = 19281.
    const auto here = [](ArchiveWriter& w) { return w.bytes().size(); };
    // Writes a patch command up to and including its header, with an old length of 4. The next
    // byte belongs to the first sub-command, which is where the body cases begin to differ.
    const auto patch_start = [](ArchiveWriter& w) {
        w.code(2).counted_name("P").patch_header(0, 4);
    };
    const std::uint8_t no_zero[] = {'A', 'B', 'C'};
    // Source of filler bytes for fields cut short: a span over the first one or three of them
    // stands for the part that is there.
    const std::uint8_t ten[10] = {};
    const Case cases[] = {
        {"illegal code 5",
         [&](auto& w) {
             auto at = here(w);
             w.code(5);
             return at;
         },
         "illegal command code 0x5", false},
        {"a sub-command code at the top",
         [&](auto& w) {
             auto at = here(w);
             w.code(0x14);
             return at;
         },
         "illegal command code 0x14", false},
        {"code 0xffff",
         [&](auto& w) {
             auto at = here(w);
             w.code(0xFFFF);
             return at;
         },
         "illegal command code 0xffff", false},
        {"a command code cut short",
         [&](auto& w) {
             auto at = here(w);
             w.raw(std::span(ten, 1));
             return at;
         },
         "cut short in a command code: 1 of 2 bytes", false},
        {"name length 0",
         [&](auto& w) {
             w.code(1);
             auto at = here(w);
             // A bad length or a bad name is reported at the name's length word, so the position
             // is taken before that word is written.
             w.counted_name_raw(0, {});
             return at;
         },
         "name length 0; a name holds 1 to 128 bytes, its zero byte included", true},
        {"name length 129",
         [&](auto& w) {
             w.code(1);
             auto at = here(w);
             w.counted_name_raw(129, Bytes(129, 0));
             return at;
         },
         "name length 129; a name holds 1 to 128 bytes, its zero byte included", true},
        {"a name without its zero byte",
         [&](auto& w) {
             w.code(1);
             auto at = here(w);
             w.counted_name_raw(3, no_zero);
             return at;
         },
         "name of 3 bytes without a zero byte", true},
        {"a name's length cut short",
         [&](auto& w) {
             w.code(1);
             auto at = here(w);
             w.raw(std::span(ten, 1));
             return at;
         },
         "cut short in a name's length: 1 of 2 bytes", true},
        {"a name cut short",
         [&](auto& w) {
             // The length word is whole and promises 11 bytes, of which 4 follow. The field that
             // runs out is the name itself, so here the position lies behind the length word.
             w.code(1).u16(11);
             auto at = here(w);
             w.raw(bytes_of("READ"));
             return at;
         },
         "cut short in a name: 4 of 11 bytes", true},
        {"a name climbing out",
         [&](auto& w) {
             w.code(1);
             auto at = here(w);
             // One step down into A and two up end above the target directory. The last part being
             // a plain name does not help.
             w.counted_name("A\\..\\..\\X");
             return at;
         },
         "name \"A\\..\\..\\X\" leaves the target directory", true},
        {"a name from the root",
         [&](auto& w) {
             // This and the next case use a purge and an add, so the name rule is shown to hold
             // for more than deletes. A leading forward slash counts as a root as well.
             w.code(6);
             auto at = here(w);
             w.counted_name("/etc/*.*");
             return at;
         },
         "name \"/etc/*.*\" leaves the target directory", true},
        {"a name with a drive",
         [&](auto& w) {
             w.code(0);
             auto at = here(w);
             w.counted_name("C:X");
             return at;
         },
         "name \"C:X\" leaves the target directory", true},
        {"an add's time cut short",
         [&](auto& w) {
             w.code(0).counted_name("A");
             auto at = here(w);
             w.raw(std::span(ten, 3));
             return at;
         },
         "cut short in an add's time: 3 of 4 bytes", true},
        {"an add's length cut short",
         [&](auto& w) {
             w.code(0).counted_name("A").i32(0);
             auto at = here(w);
             w.u16(1);
             return at;
         },
         "cut short in an add's length: 2 of 4 bytes", true},
        {"an add's length of 2^31",
         [&](auto& w) {
             // No content follows, yet the message is about the limit and not about missing bytes:
             // the length has to be checked before the content is looked for.
             w.code(0).counted_name("A").i32(0);
             auto at = here(w);
             w.u32(0x80000000u);
             return at;
         },
         "an add's length 2147483648 is 2^31 or more", true},
        {"an add's content cut short",
         [&](auto& w) {
             w.code(0).counted_name("A").i32(0).u32(10);
             auto at = here(w);
             w.raw(bytes_of("abc"));
             return at;
         },
         "cut short in an add's content: 3 of 10 bytes", true},
        {"a touch's time cut short",
         [&](auto& w) {
             w.code(4).counted_name("A");
             auto at = here(w);
             return at;
         },
         "cut short in a touch's time: 0 of 4 bytes", true},
        {"a patch header cut short",
         [&](auto& w) {
             w.code(2).counted_name("P");
             auto at = here(w);
             // The 12 bytes of the header count as one field. Two of its three values are whole,
             // but the break is still placed at the header's start and reported as 8 of 12 bytes.
             w.i32(0).i32(4);
             return at;
         },
         "cut short in a patch header: 8 of 12 bytes", true},
        {"an old length of 2^31",
         [&](auto& w) {
             w.code(2).counted_name("P").i32(0);
             auto at = here(w);
             // The last value completes the 12 bytes, so the header is not cut short and the check
             // of the old length is reached. The break is then placed at that value, 4 bytes into
             // the header.
             w.u32(0xFFFFFFFFu).i32(0);
             return at;
         },
         "the old length 4294967295 is 2^31 or more", true},
        {"a body that ends before its end code",
         [&](auto& w) {
             // The file ends exactly between two sub-commands, which has a message of its own. One
             // stray byte more, as in the next case, makes it a sub-command code cut short.
             patch_start(w);
             w.patch_copy(0, 4);
             return here(w);
         },
         "the archive ends inside a patch body, before its end code", true},
        {"a sub-command code cut short",
         [&](auto& w) {
             patch_start(w);
             auto at = here(w);
             w.raw(std::span(ten, 1));
             return at;
         },
         "cut short in a sub-command code: 1 of 2 bytes", true},
        {"a copy's operands cut short",
         [&](auto& w) {
             patch_start(w);
             w.code(0x14);
             auto at = here(w);
             // Offset and length of a copy are read together as 8 bytes, so a whole offset with
             // half a length is reported from the start of the offset.
             w.u32(0).u16(4);
             return at;
         },
         "cut short in a copy's operands: 6 of 8 bytes", true},
        {"a copy's offset of 2^31",
         [&](auto& w) {
             patch_start(w);
             w.code(0x14);
             auto at = here(w);
             // The rest of the body is valid and complete, which leaves the offset as the only
             // thing to stop at.
             w.u32(0x80000000u).u32(1).patch_end(0);
             return at;
         },
         "a copy's offset 2147483648 is 2^31 or more", true},
        {"a copy's length of 2^31",
         [&](auto& w) {
             patch_start(w);
             w.code(0x14).u32(0);
             auto at = here(w);
             w.u32(0x80000000u).patch_end(0);
             return at;
         },
         "a copy's length 2147483648 is 2^31 or more", true},
        {"an insert's length cut short",
         [&](auto& w) {
             patch_start(w);
             w.code(0x15);
             auto at = here(w);
             w.u16(3);
             return at;
         },
         "cut short in an insert's length: 2 of 4 bytes", true},
        {"an insert's length of 2^31",
         [&](auto& w) {
             patch_start(w);
             w.code(0x15);
             auto at = here(w);
             w.u32(0x80000000u);
             return at;
         },
         "an insert's length 2147483648 is 2^31 or more", true},
        {"an insert's data cut short",
         [&](auto& w) {
             patch_start(w);
             // Writes the insert's code and its length of 10 without any data, so that the
             // position taken next is where the data should begin.
             w.patch_insert_length(10);
             auto at = here(w);
             w.raw(bytes_of("1234"));
             return at;
         },
         "cut short in an insert's data: 4 of 10 bytes", true},
        {"the stored CRC cut short",
         [&](auto& w) {
             patch_start(w);
             w.code(0x17);
             auto at = here(w);
             w.u16(0);
             return at;
         },
         "cut short in a patch's stored CRC: 2 of 4 bytes", true},
        {"sub-command code 0x16",
         [&](auto& w) {
             patch_start(w);
             auto at = here(w);
             // 0x16 lies between the insert code 0x15 and the end code 0x17 but is no sub-command.
             w.code(0x16);
             return at;
         },
         "illegal sub-command code 0x16", true},
        {"a command code inside a body",
         [&](auto& w) {
             patch_start(w);
             auto at = here(w);
             // A code that is legal at the top level gets a different message inside a body,
             // because it hints at a missing end code rather than at a garbled one.
             w.code(2);
             return at;
         },
         "command code 0x2 inside a patch body, before its end code 0x17", true},
    };
    // The delete of "KEPT" goes in front of each break, so every case also shows that a break
    // takes nothing from the commands before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ArchiveWriter writer(1);
        writer.remove("KEPT");
        const std::size_t at = c.write(writer);
        const Archive archive = read_archive(with_stub(writer.bytes()));
        // An assertion and not an expectation, since the lines below dereference the problem.
        ASSERT_TRUE(archive.problem);
        EXPECT_EQ(archive.problem->offset, kArchiveOffset + at);
        EXPECT_EQ(archive.problem->what, c.what);
        ASSERT_EQ(archive.entries.size(), c.partial ? 2u : 1u);
        EXPECT_EQ(archive.entries[0].name, "KEPT");
        EXPECT_TRUE(archive.entries[0].complete);
        if (c.partial) {
            EXPECT_FALSE(archive.entries[1].complete);
        }
        // Only the delete is counted. An incomplete entry is listed but stays out of the totals.
        EXPECT_EQ(archive.totals.commands, 1u);
    }
}

// What an incomplete entry keeps: everything read before the break.
TEST(ArchiveReader, KeepsWhatWasReadOfABrokenPatch)
{
    ArchiveWriter writer(1);
    writer.code(2).counted_name("GAME.EXE").patch_header(5, 100, 6);
    // The illegal code follows two whole steps. They rebuild 20 copied and 3 inserted bytes, hence
    // the length of 23 expected below.
    writer.patch_copy(10, 20).patch_insert(bytes_of("new")).code(0x16);
    const Archive archive = read_archive(with_stub(writer.bytes()));
    ASSERT_EQ(archive.entries.size(), 1u);
    const ArchiveEntry& entry = archive.entries[0];
    EXPECT_FALSE(entry.complete);
    EXPECT_EQ(entry.name, "GAME.EXE");
    ASSERT_TRUE(entry.patch);
    EXPECT_EQ(entry.patch->new_time, 5);
    EXPECT_EQ(entry.patch->old_length, 100u);
    EXPECT_EQ(entry.patch->copies, 1u);
    EXPECT_EQ(entry.patch->inserts, 1u);
    EXPECT_EQ(entry.patch->rebuilt_length, 23u);
    // The CRC stands behind the end code, which was not reached. The optional must be empty, so
    // that zero is not mistaken for a stored value.
    EXPECT_FALSE(entry.patch->stored_crc);
    EXPECT_EQ(archive.totals.patches, 0u);
}

// Where the archive is not where the patcher looks, or is no archive.
TEST(ArchiveReader, TellsWhatIsNoArchive)
{
    // One file that yields no readable header. The kind depends on where the magic is found, not
    // on whether the header behind it is whole.
    struct Case {
        const char* label;
        Bytes file;
        std::uint64_t offset;
        std::string what;
        bool has_stub;
        FileKind kind;
    };
    const std::uint8_t swapped[4] = {'O', 'V', '0', 'R'};
    const std::uint8_t lower[4] = {'0', 'r', 'o', 'v'};
    // A complete header of 268 bytes, from which the cases below take shorter pieces.
    const Bytes header = ArchiveWriter(3).bytes();
    const Case cases[] = {
        {"words swapped", with_stub(ArchiveWriter(3).magic(swapped).bytes()), kArchiveOffset,
         "foreign magic 4f 56 30 52, not \"0ROV\"", true, FileKind::no_magic},
        {"lower case", with_stub(ArchiveWriter(3).magic(lower).bytes()), kArchiveOffset,
         "foreign magic 30 72 6f 76, not \"0ROV\"", true, FileKind::no_magic},
        {"the stub alone", with_stub({}), kArchiveOffset, "cut short in the header: 0 of 268 bytes",
         true, FileKind::no_magic},
        {"a header cut short", with_stub(Bytes(header.begin(), header.begin() + 100)),
         kArchiveOffset, "cut short in the header: 100 of 268 bytes", true,
         FileKind::patch_executable},
        {"a bare header cut short", Bytes(header.begin(), header.begin() + 267), 0,
         "cut short in the header: 267 of 268 bytes", false, FileKind::bare_archive},
        {"a short file", bytes_of("MZ not much"), 11,
         "no archive: the file has 11 bytes, fewer than the stub's 19004", true,
         FileKind::too_short},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Archive archive = read_archive(c.file);
        ASSERT_TRUE(archive.problem);
        EXPECT_EQ(archive.problem->offset, c.offset);
        EXPECT_EQ(archive.problem->what, c.what);
        // has_stub() is expected to be true even for the file of 11 bytes. It tells that the file
        // was not taken for a bare archive, not that a stub was recognised.
        EXPECT_EQ(archive.has_stub(), c.has_stub);
        EXPECT_EQ(archive.kind, c.kind);
        EXPECT_TRUE(archive.entries.empty());
        EXPECT_FALSE(archive.first_path);
    }
    // The number is there even when the rest of the header is not.
    EXPECT_EQ(read_archive(with_stub(Bytes(header.begin(), header.begin() + 6))).patch_number, 3);
}

// A signed Windows patch: the PE header's certificate table entry (data
// directory 4) names the signature, which counts only where it lies wholly
// behind the end command, where the patcher never reads.  The stub here is
// a PE header and nothing more, of either format.
TEST(ArchiveReader, NamesACertificateTableBehindTheEndCommand)
{
    // Writes the value in little-endian order, the byte order of PE fields. The shift takes 8 * i
    // as a whole, since * binds tighter than >>.
    const auto put32 = [](Bytes& file, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; i++)
            file[at + i] = static_cast<std::uint8_t>(value >> 8 * i);
    };
    // Builds a stub of kArchiveOffset bytes, zero but for the fields needed to find data directory
    // 4. The archive can then be appended at the offset where the reader looks for it.
    const auto pe_stub = [&](std::uint16_t format, std::uint32_t table, std::uint32_t size) {
        Bytes stub(kArchiveOffset, 0);
        stub[0] = 'M', stub[1] = 'Z';
        // The field at 0x3C holds the offset of the PE signature.
        put32(stub, 0x3C, 0x80);
        put32(stub, 0x80, 0x4550);  // "PE\0\0"
        // One byte is enough for a value below 256. 240 bytes hold 16 directory entries in either
        // format: 112 + 128 for PE32+, and 96 + 128 = 224 for PE32.
        stub[0x80 + 20] = 240;      // the optional header's size
        // The optional header follows the 4 bytes of signature and the 20 bytes of the COFF
        // header.
        const std::size_t optional = 0x80 + 24;
        stub[optional] = static_cast<std::uint8_t>(format), stub[optional + 1] = format >> 8;
        // Position of the directory count within the optional header. PE32+ has wider fields
        // before it, so it comes 16 bytes later than in PE32.
        const std::size_t count = format == 0x20B ? 108 : 92;
        put32(stub, optional + count, 16);
        // The directories start 4 bytes behind the count and take 8 bytes each, so entry 4 is 32
        // bytes further on: offset first, then size. For PE32+ that is 108 + 4 + 32 = 144.
        put32(stub, optional + count + 4 + 32, table);
        put32(stub, optional + count + 8 + 32, size);
        return stub;
    };
    ArchiveWriter whole(1);
    whole.remove("A").end();
    ArchiveWriter open(1);
    open.remove("A");
    const std::uint64_t end = kArchiveOffset + whole.bytes().size();  // behind the end command
    // One placement of the table against the end of the archive. The archive is held by reference,
    // so both writers must outlive the cases.
    struct Case {
        const char* label;
        std::uint16_t format;
        const ArchiveWriter& archive;
        std::uint64_t table, size;
        std::uint64_t short_by;  // how far the file falls short of the table's end
        bool named;
    };
    const Case cases[] = {
        {"PE32+, behind padding", 0x20B, whole, end + 3, 40, 0, true},
        {"PE32, right behind the end", 0x10B, whole, end, 16, 0, true},
        {"inside the archive", 0x20B, whole, end - 2, 40, 0, false},
        {"past the end of the file", 0x20B, whole, end, 40, 2, false},
        {"no end command", 0x20B, open, kArchiveOffset + open.bytes().size(), 8, 0, false},
        {"an empty entry", 0x20B, whole, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes file = pe_stub(c.format, static_cast<std::uint32_t>(c.table),
                             static_cast<std::uint32_t>(c.size));
        const Bytes archive = c.archive.bytes();
        file.insert(file.end(), archive.begin(), archive.end());
        // Appends zero bytes up to the table's end, less short_by. The maximum keeps the file from
        // being cut: the empty entry asks for size 0 and must leave the archive whole.
        file.resize(std::max<std::uint64_t>(file.size(), c.table + c.size - c.short_by));
        const Archive read = read_archive(file);
        const auto fields = signing_fields(file);
        ASSERT_TRUE(fields);
        // The checksum lies 64 bytes into the optional header in both formats, here at 128 + 24 +
        // 64 = 216.
        EXPECT_EQ(fields->checksum_at, 0x80 + 24 + 64u);
        EXPECT_EQ(read.certificate_table.has_value(), c.named);
        if (c.named) {
            EXPECT_EQ(read.certificate_table->offset, c.table);
            EXPECT_EQ(read.certificate_table->size, c.size);
            // Everything behind the end command counts as trailing, padding included: 3 + 40 = 43
            // bytes in the first case.
            EXPECT_EQ(read.trailing_bytes, c.table + c.size - end);
        }
    }
    EXPECT_FALSE(signing_fields(test::read_file(VORN_STUB)));  // an ELF program
}

TEST(ArchiveReader, ShowsTimesInUtcAndNamesWithoutControlBytes)
{
    EXPECT_EQ(utc_time(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_time(981173106), "2001-02-03T04:05:06Z");
    // Times are signed, so one second before the epoch is a date in 1969 and not one far in the
    // future.
    EXPECT_EQ(utc_time(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(utc_time(0x7FFFFFFF), "2038-01-19T03:14:07Z");
    // Control bytes, 0x7f among them, become visible \x escapes, which keeps a name from sending
    // commands to the terminal. High bytes and backslashes pass unchanged, so the shown form
    // cannot always be turned back into the name.
    EXPECT_EQ(display_name("A\\B\x1b[2J\x7f\xe9.TXT"), "A\\B\\x1b[2J\\x7f\xe9.TXT");
}

// ---- vorn list, run as a process ------------------------------------------

using test::run_program;
using test::TempDir;

const std::string kTool = VORN_TOOL;

TEST(VornList, ListsASmallPatchExactly)
{
    TempDir dir;
    // The second path is left out and must be listed as an empty string.
    ArchiveWriter writer(7, "C:\\GAME");
    writer.add("README.TXT", 981173106, bytes_of("hi"))
        .remove("OLD\\A.DAT")
        .patch("GAME.EXE", 981173107, bytes_of("abcdef"),
               std::vector<PatchOp>{PatchOp::copy(2, 3), PatchOp::insert(bytes_of("XY")),
                                    PatchOp::copy(0, 1)},
               1)
        .touch("README.TXT", 0)
        .purge("TMP\\*.BAK")
        .end()
        .raw(bytes_of("zz"));
    test::make_patch_executable(dir.path(), writer.bytes());
    const auto result = run_program({kTool, "list", "PATCH.EXE"}, dir.path());
    EXPECT_EQ(result.status, 0);
    // The offsets can be checked by hand. Commands start at 19004 + 268 = 19272. The add takes 2
    // code, 2 length, 11 name, 4 time, 4 length and 2 content bytes, 25 in all, so the delete
    // stands at 19297.
    EXPECT_EQ(result.output,
              "PATCH.EXE: a patch executable with the native stub, archive at offset 19004\n"
              "magic: ok\n"
              "patch number: 7\n"
              "first path: \"C:\\GAME\"\n"
              "second path: \"\"\n"
              "     19272  add    README.TXT: time 2001-02-03T04:05:06Z, 2 bytes, unchecked\n"
              "     19297  delete OLD\\A.DAT\n"
              "     19311  patch  GAME.EXE: time 2001-02-03T04:05:07Z, extra time "
              "1970-01-01T00:00:01Z, old length 6, new length 6, 2 copies, 1 insert, 2 inserted "
              "bytes, stored CRC 93743dcf\n"
              "     19370  touch  README.TXT: time 1970-01-01T00:00:00Z\n"
              "     19389  purge  TMP\\*.BAK\n"
              "     19403  end\n"
              "totals: 5 commands: 1 add, 1 delete, 1 patch, 1 touch, 1 purge\n"
              "added: 2 bytes\n"
              "unchecked: 1 add with content, which no CRC checks\n"
              "patched: old 6 bytes, new 6 bytes, 2 copies, 1 insert, 2 inserted bytes\n"
              "end: the end command, with 2 bytes behind it never read\n");
}

TEST(VornList, ListsABrokenArchiveUpToTheBreak)
{
    TempDir dir;
    ArchiveWriter writer(2);
    // The copy covers all 9 old bytes, so the incomplete patch is listed with a new length of 9
    // although its body has no end code.
    writer.remove("A.TXT").code(2).counted_name("B.EXE").patch_header(0, 9).patch_copy(0, 9);
    writer.code(0x16);
    test::make_patch_executable(dir.path(), writer.bytes(), "BROKEN.EXE");
    const auto result = run_program({kTool, "list", "BROKEN.EXE"}, dir.path());
    // A break gives status 1, yet the listing up to it is still printed.
    EXPECT_EQ(result.status, 1);
    // The patch at 19282 takes 10 bytes of code and name, 12 of header and 10 of copy, which puts
    // the illegal code at 19314. The patch has a line of its own but adds nothing to the totals.
    EXPECT_EQ(result.output,
              "BROKEN.EXE: a patch executable with the native stub, archive at offset 19004\n"
              "magic: ok\n"
              "patch number: 2\n"
              "first path: \"\"\n"
              "second path: \"\"\n"
              "     19272  delete A.TXT\n"
              "     19282  patch  B.EXE: time 1970-01-01T00:00:00Z, old length 9, new length 9, "
              "1 copy, 0 inserts, 0 inserted bytes, incomplete\n"
              "totals: 1 command: 0 adds, 1 delete, 0 patches, 0 touches, 0 purges\n"
              "added: 0 bytes\n"
              "unchecked: none (every byte the run writes has a CRC)\n"
              "patched: old 0 bytes, new 0 bytes, 0 copies, 0 inserts, 0 inserted bytes\n"
              "broken at offset 19314: illegal sub-command code 0x16\n");
}

// The first line says what the file is, by the archive's magic and the
// stub's bytes against the stubs installed with this vorn; for a file that
// is no patch it is the only line, in JSON too.
TEST(VornList, SaysFirstWhatTheFileIs)
{
    TempDir dir;
    const Bytes archive = ArchiveWriter(4).remove("A").end().take();
    const Bytes native = test::read_file(VORN_STUB);
    const Bytes dos = test::read_file(VORN_DOS_STUB);
    // Takes the stub by value because it appends to it. The stubs themselves are used again in
    // later cases.
    const auto behind = [](Bytes stub, const Bytes& tail) {
        stub.insert(stub.end(), tail.begin(), tail.end());
        return stub;
    };
    Bytes changed = native;
    // One flipped bit is enough to make the stub unknown. The file is still a patch executable, as
    // that rests on the magic alone.
    changed[1000] ^= 1;
    const std::uint8_t lower[4] = {'0', 'r', 'o', 'v'};
    // One file with its expected first line and JSON values. The stub is "None" where the JSON
    // holds null, which Python prints that way.
    struct Case {
        const char* label;
        Bytes file;
        std::string line;  // behind "NAME: "
        std::string kind;
        std::string stub;  // as Python prints it
    };
    // A vector and not an array, since the Windows cases are appended only when that stub was
    // built.
    std::vector<Case> cases = {
        {"an empty file",
         {},
         "no patch executable: too short (0 bytes, fewer than a stub's 19004), and no bare archive",
         "too_short",
         "None"},
        {"a text file", bytes_of("root:x:0:0:root:/root:/bin/sh\n"),
         "no patch executable: too short (30 bytes, fewer than a stub's 19004), and no bare "
         "archive",
         "too_short", "None"},
        {"another program", test::sample(30000, 5),
         "no patch executable: no archive magic at offset 19004", "no_magic", "None"},
        {"the native stub alone", native,
         "no patch executable: the native stub alone, without an archive", "no_magic", "native"},
        {"the DOS stub and text", behind(dos, bytes_of("hello")),
         "no patch executable: the DOS stub, but no archive magic at offset 19004", "no_magic",
         "dos"},
        {"the native stub and a magic in lower case",
         behind(native, ArchiveWriter(4).magic(lower).take()),
         "no patch executable: the native stub, but no archive magic at offset 19004", "no_magic",
         "native"},
        {"a bare archive", archive, "a bare archive, at offset 0", "bare_archive", "None"},
        {"the native stub", behind(native, archive),
         "a patch executable with the native stub, archive at offset 19004", "patch_executable",
         "native"},
        {"the DOS stub", behind(dos, archive),
         "a patch executable with the DOS stub, archive at offset 19004", "patch_executable",
         "dos"},
        {"a stub of another build", behind(changed, archive),
         "a patch executable with a stub that is not this vorn's, archive at offset 19004",
         "patch_executable", "None"},
    };
    // A plain if and not a preprocessor one, so the branch is compiled in every build and
    // VORN_WINDOWS_STUB must be defined even where it is not used.
    if (VORN_WITH_WINDOWS) {
        const Bytes windows = test::read_file(VORN_WINDOWS_STUB);
        // Signing writes the PE header's checksum: the stub is still known.
        Bytes checksum = windows;
        // Reads the low two bytes of the PE header's offset, enough while it is below 65536, and
        // skips the signature and COFF header (4 + 20 bytes).
        const std::size_t optional = (windows[0x3C] | windows[0x3D] << 8) + 24u;
        checksum[optional + 64] ^= 0x5A;
        Bytes code = windows;
        // Going back 24 bytes reaches the signature. The time stamp is 8 bytes on, behind the
        // signature (4), the machine type (2) and the section count (2). Unlike the checksum, it
        // must make the stub unknown.
        code[optional - 24 + 8] ^= 1;  // the COFF header's time stamp
        cases.push_back({"the Windows stub", behind(windows, archive),
                         "a patch executable with the Windows stub, archive at offset 19004",
                         "patch_executable", "windows"});
        cases.push_back({"the Windows stub with another checksum", behind(checksum, archive),
                         "a patch executable with the Windows stub, archive at offset 19004",
                         "patch_executable", "windows"});
        cases.push_back({"the Windows stub with another time stamp", behind(code, archive),
                         "a patch executable with a stub that is not this vorn's, archive at "
                         "offset 19004",
                         "patch_executable", "None"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::write_file(dir / "F", c.file);
        // The two kinds that hold an archive are listed with status 0. The other kinds give a
        // single line and status 1.
        const bool patch = c.kind == "patch_executable" || c.kind == "bare_archive";
        const auto text = run_program({kTool, "list", "F"}, dir.path());
        EXPECT_EQ(text.status, patch ? 0 : 1);
        if (patch) {
            EXPECT_TRUE(text.output.starts_with("F: " + c.line + "\nmagic: ok\n")) << text.output;
        } else {
            EXPECT_EQ(text.output, "F: " + c.line + "\n");
        }
        const auto json = run_program({kTool, "list", "F", "--json"}, dir.path());
        EXPECT_EQ(json.status, text.status);
        // Python keeps the order of the JSON keys, so the slice shows what follows the first
        // three. For a file that is no patch only file_bytes may be left there.
        const auto parsed = test::run_python("import json, sys\n"
                                             "d = json.load(sys.stdin)\n"
                                             "print(d['kind'], d['stub_name'], list(d)[3:])\n",
                                             json.output);
        // Cutting at the first bracket drops the list of keys, which is compared only for files
        // that are no patch.
        EXPECT_EQ(parsed.output.substr(0, parsed.output.find('[')), c.kind + " " + c.stub + " ")
            << json.output;
        if (!patch) {
            EXPECT_EQ(parsed.output, c.kind + " " + c.stub + " ['file_bytes']\n");
        }
    }
}

TEST(VornList, RefusesWhatItCannotRead)
{
    TempDir dir;
    const auto missing = run_program({kTool, "list", "NONE.EXE"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, "");
    // Wrong arguments give status 2: no file, two files, or an unknown option. That sets them
    // apart from a file that cannot be read, which gives 1. The first list names its type so that
    // the loop can deduce it for the others.
    for (const std::vector<std::string>& args : {std::vector<std::string>{kTool, "list"},
                                                 {kTool, "list", "A", "B"},
                                                 {kTool, "list", "A", "--yaml"}})
        EXPECT_EQ(run_program(args, dir.path()).status, 2) << args.back();
}

// The JSON document parsed by Python: valid, and carrying the same values,
// names with quotes, backslashes, control and high bytes included, in an
// entry and in the message of the break.
TEST(VornList, WritesJsonThatParses)
{
    TempDir dir;
    // Holds a quote and a backslash, which JSON must escape, a control byte, and a high byte that
    // is not valid UTF-8 on its own.
    const std::string odd = "A\"B\\C\x01\xe9";
    ArchiveWriter writer(65534, "C:\\OLD", "tab\there");
    writer.add(odd, -1, bytes_of("xyz"))
        .patch("P.BIN", 5, bytes_of("0123"), std::vector<PatchOp>{PatchOp::copy(1, 2)})
        .remove("..\\\xe9");
    const auto exe = test::make_patch_executable(dir.path(), writer.bytes());
    const auto json = run_program({kTool, "list", exe.string(), "--json"}, dir.path());
    EXPECT_EQ(json.status, 1);
    // The script encodes names as Latin-1 to get one byte back for each character. This works only
    // if the tool writes byte 0xe9 as the character U+00E9.
    const std::string check =
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "c = d['commands']\n"
        "print(d['kind'], d['stub_name'], d['patch_number'], d['stub'], d['magic_ok'], "
        "d['archive_offset'], repr(d['second_path']))\n"
        "print(repr(c[0]['name'].encode('latin-1')), c[0]['time'], c[0]['time_utc'], "
        "c[0]['length'])\n"
        "print(c[1]['old_length'], c[1]['new_length'], c[1]['stored_crc'], c[1]['steps'])\n"
        "print(d['totals']['commands'], d['totals']['added_bytes'], d['end_command'], "
        "d['problem']['offset'], d['problem']['what'].encode('latin-1'))\n";
    const auto parsed = test::run_python(check, json.output);
    EXPECT_EQ(parsed.status, 0) << json.output;
    char crc[16];
    // Copying 2 bytes from offset 1 of "0123" rebuilds "12", so that is the content whose CRC the
    // patch stores.
    std::snprintf(crc, sizeof crc, "%08x", stored_crc(bytes_of("12")));
    // The add takes 23 bytes and the patch 38, so the last command starts at 19272 + 61 = 19333.
    // Its name's length word, where the break is reported, is at 19335. Two commands are counted,
    // as the delete is incomplete.
    EXPECT_EQ(parsed.output,
              "patch_executable native 65534 True True 19004 'tab\\there'\n"
              "b'A\"B\\\\C\\x01\\xe9' -1 1969-12-31T23:59:59Z 3\n"
              "4 2 " +
                  std::string(crc) +
                  " [{'kind': 'copy', 'offset': 1, 'length': 2}]\n"
                  "2 3 False 19335 b'name \"..\\\\\\xe9\" leaves the target directory'\n");
}

}  // namespace
}  // namespace vorn::maker
