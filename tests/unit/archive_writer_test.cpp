// The archive writer against byte strings written out by hand: these pin
// the archive format that every other test's archives rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "maker/patch_executable.h"
#include "support/support.h"

namespace vorn::maker {
namespace {

using test::bytes_of;
using test::concat;

Bytes zeros(std::size_t n)
{
    // Parentheses choose the count-and-value constructor. Braces would mean a list of two bytes
    // instead, as in the Bytes{...} literals elsewhere.
    return Bytes(n, 0);
}

// The header of ArchiveWriter(0x0203, "C:\\GAME"), by hand.
const Bytes kHeader = concat({
    {0x30, 0x52, 0x4F, 0x56},  // "0ROV"
    {0x03, 0x02},              // patch number
    bytes_of("C:\\GAME"),
    zeros(128 - 7),
    zeros(128),  // no second path
    zeros(6),
});

TEST(ArchiveWriter, WritesEveryCommandByteForByte)
{
    // The three operations below take "cde" from offset 2, add "XY" and go back for "a", so the
    // rebuilt file is "cdeXYa". That text, not the old file, is what the CRC in the end record
    // covers.
    const Bytes old_exe = bytes_of("abcdef");
    const std::vector<PatchOp> ops = {PatchOp::copy(2, 3), PatchOp::insert(bytes_of("XY")),
                                      PatchOp::copy(0, 1)};
    // The two bytes of the patch number differ, so a swapped byte order would show in the header.
    ArchiveWriter writer(0x0203, "C:\\GAME");
    // The commands chain on one writer, so their order here is their order in the archive. The
    // time 0x12345678 has four different bytes to pin the byte order, and the -2 given to patch
    // pins how a negative time is stored.
    writer.add("README.TXT", 0x12345678, bytes_of("hi"))
        .remove("OLD\\A.DAT")
        .patch("GAME.EXE", -2, old_exe, ops, 0x01020304)
        .touch("README.TXT", 1)
        .purge("TMP\\*.BAK")
        .end();

    // In the counted names n includes the closing NUL: "README.TXT" has 10 characters and is
    // stored with n = 0x0B, "GAME.EXE" has 8 and gets 0x09. Numbers have their low byte first, so
    // -2 becomes FE FF FF FF and the CRC 0x93743DCF becomes CF 3D 74 93.
    const Bytes expected = concat({
        kHeader,
        // add: code, n, name, NUL, time, length, content
        {0x00, 0x00, 0x0B, 0x00},
        bytes_of("README.TXT"),
        {0x00},
        {0x78, 0x56, 0x34, 0x12},
        {0x02, 0x00, 0x00, 0x00},
        bytes_of("hi"),
        // delete
        {0x01, 0x00, 0x0A, 0x00},
        bytes_of("OLD\\A.DAT"),
        {0x00},
        // patch: name, new time -2, old length 6, extra time
        {0x02, 0x00, 0x09, 0x00},
        bytes_of("GAME.EXE"),
        {0x00},
        {0xFE, 0xFF, 0xFF, 0xFF},
        {0x06, 0x00, 0x00, 0x00},
        {0x04, 0x03, 0x02, 0x01},
        {0x14, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},  // copy "cde"
        {0x15, 0x00, 0x02, 0x00, 0x00, 0x00},
        bytes_of("XY"),                                                // insert
        {0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},  // copy "a"
        {0x17, 0x00, 0xCF, 0x3D, 0x74, 0x93},                          // end: ~CRC-32("cdeXYa")
        // touch
        {0x04, 0x00, 0x0B, 0x00},
        bytes_of("README.TXT"),
        {0x00},
        {0x01, 0x00, 0x00, 0x00},
        // purge
        {0x06, 0x00, 0x0A, 0x00},
        bytes_of("TMP\\*.BAK"),
        {0x00},
        // end
        {0x03, 0x00},
    });
    EXPECT_EQ(writer.bytes(), expected);
}

// These calls write what they are given without the checks of the ordinary commands: remove()
// refuses a name of 128 characters, while counted_name_raw() takes n = 300. Other tests can build
// damaged archives from them.
TEST(ArchiveWriter, WritesBrokenFormsExactlyAsAsked)
{
    struct Case {
        const char* what;
        std::function<void(ArchiveWriter&)> write;
        // The bytes expected straight after the header.
        Bytes tail;
    };
    // n is written as passed, not measured from the data: 300 is 0x012C, stored as 2C 01, though
    // just two characters follow. In the same way the insert announces 10 bytes and supplies 2.
    const Case cases[] = {
        {"an unknown code", [](ArchiveWriter& w) { w.code(0xFFFF); }, {0xFF, 0xFF}},
        {"a name of n = 0", [](ArchiveWriter& w) { w.counted_name_raw(0, {}); }, {0x00, 0x00}},
        {"a name over the limit without its zero byte",
         [](ArchiveWriter& w) { w.counted_name_raw(300, bytes_of("AB")); },
         {0x2C, 0x01, 'A', 'B'}},
        {"a copy beyond 2^31",
         [](ArchiveWriter& w) { w.patch_copy(0x80000000, 0xFFFFFFFF); },
         {0x14, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"an insert whose data is cut short",
         [](ArchiveWriter& w) { w.patch_insert_length(10).raw(bytes_of("ab")); },
         {0x15, 0x00, 0x0A, 0x00, 0x00, 0x00, 'a', 'b'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new writer for each case, so that the tail follows a bare header.
        ArchiveWriter writer(0x0203, "C:\\GAME");
        c.write(writer);
        EXPECT_EQ(writer.bytes(), concat({kHeader, c.tail}));
    }
}

TEST(ArchiveWriter, ForeignMagicAndCutArchive)
{
    ArchiveWriter writer(0x0203, "C:\\GAME");
    writer.end();
    const std::uint8_t mz[4] = {'M', 'Z', 0x90, 0x00};
    // magic() replaces the first four bytes in place, even after commands have been written. The
    // truncation then keeps one byte of the two-byte end code 03 00, which leaves the archive cut
    // in the middle of a code.
    writer.magic(mz).truncate(kHeader.size() + 1);

    Bytes expected = concat({kHeader, {0x03}});
    std::copy(std::begin(mz), std::end(mz), expected.begin());
    EXPECT_EQ(writer.bytes(), expected);
    // Truncating can shorten but not extend: one byte more than the archive holds is refused, not
    // padded.
    EXPECT_THROW(writer.truncate(writer.bytes().size() + 1), std::out_of_range);
}

TEST(ArchiveWriter, TakesNamesAndPathsUpToTheirFields)
{
    // 127 characters and a NUL fill a 128-byte field exactly, for a name as for either path.
    const std::string longest(127, 'N');
    ArchiveWriter writer(1, std::string(127, 'P'), std::string(127, 'Q'));
    writer.remove(longest);
    const Bytes& bytes = writer.bytes();
    // After the header come 2 bytes of code, 2 of n and 128 of name with its NUL. This is an
    // ASSERT because the lines below index into the bytes and need them to be there.
    ASSERT_EQ(bytes.size(), kHeader.size() + 2 + 2 + 128);
    // The first path starts at offset 6, after 4 bytes of magic and 2 of patch number, so its last
    // character is at 6 + 126.
    EXPECT_EQ(bytes[6 + 126], 'P');
    EXPECT_EQ(bytes[6 + 127], 0x00);            // the first path's NUL ends its field
    EXPECT_EQ(bytes[kHeader.size() + 2], 128);  // n, the zero byte counted
    EXPECT_EQ(bytes.back(), 0x00);

    EXPECT_THROW(ArchiveWriter(1, std::string(128, 'P')), std::invalid_argument);
    // The explicit length 3 keeps the NUL inside the string; built from the bare literal, it would
    // end after "A".
    EXPECT_THROW(ArchiveWriter(1, {}, std::string("A\0B", 3)), std::invalid_argument);
}

TEST(ArchiveWriter, RefusedCommandLeavesArchiveAsItWas)
{
    using Write = std::function<void(ArchiveWriter&, std::string_view)>;
    // Serves both as the content to add and as the old file of the patch.
    const Bytes content = bytes_of("abc");
    // This copy lies wholly inside the three bytes of content, so in the loop below patch() has
    // nothing but the name to object to.
    const std::vector<PatchOp> ops = {PatchOp::copy(0, 3)};
    const Write commands[] = {
        [&](ArchiveWriter& w, std::string_view n) { w.add(n, 0, content); },
        [](ArchiveWriter& w, std::string_view n) { w.remove(n); },
        [](ArchiveWriter& w, std::string_view n) { w.touch(n, 0); },
        [](ArchiveWriter& w, std::string_view n) { w.purge(n); },
        [&](ArchiveWriter& w, std::string_view n) { w.patch(n, 0, content, ops); },
    };
    // One name is a character too long for its NUL to fit, the other would end early at the NUL
    // inside it.
    const std::string bad_names[] = {std::string(128, 'N'), std::string("A\0B", 3)};
    for (const Write& command : commands) {
        for (const std::string& name : bad_names) {
            ArchiveWriter writer(0x0203, "C:\\GAME");
            // The size printed on failure, 128 or 3, tells which of the two names was used.
            EXPECT_THROW(command(writer, name), std::invalid_argument) << name.size();
            EXPECT_EQ(writer.bytes(), kHeader);
        }
    }

    // A patch whose copy reaches past the old file fails once its name is
    // already written; none of it may stay.
    ArchiveWriter writer(0x0203, "C:\\GAME");
    // Offset 1 plus length 3 ends at 4, one past the three bytes of content. The exception is
    // out_of_range here, unlike the invalid_argument for a bad name.
    const std::vector<PatchOp> past_end = {PatchOp::copy(1, 3)};
    EXPECT_THROW(writer.patch("A", 0, content, past_end), std::out_of_range);
    EXPECT_EQ(writer.bytes(), kHeader);
}

TEST(StoredCrc, IsTheComplementOfCrc32)
{
    // The standard CRC-32 of these nine digits is 0xCBF43926, and inverting its bits gives
    // 0x340BC6D9.
    EXPECT_EQ(stored_crc(bytes_of("123456789")), 0x340BC6D9u);
    // With no data the CRC-32 is 0, so its complement has all bits set.
    EXPECT_EQ(stored_crc({}), 0xFFFFFFFFu);
}

TEST(Rebuild, ConcatenatesOverlappingAndRepeatedCopiesAndInserts)
{
    const Bytes old_content = bytes_of("ABCDEFGH");
    const std::vector<PatchOp> ops = {
        PatchOp::copy(0, 4), PatchOp::copy(2, 4),
        PatchOp::copy(2, 4), PatchOp::insert(bytes_of("xy")),
        PatchOp::copy(7, 1), PatchOp::copy(8, 0),  // empty, at the very end: still inside
        PatchOp::insert({}), PatchOp::copy(0, 8),
    };
    // The pieces in order are ABCD, CDEF, CDEF, xy, H, two empty ones and ABCDEFGH. Copies may
    // overlap, repeat and go backwards, because each names its own offset in the old file.
    EXPECT_EQ(rebuild(old_content, ops), bytes_of("ABCDCDEFCDEFxyHABCDEFGH"));
    EXPECT_EQ(rebuild(old_content, {}), Bytes{});
}

TEST(Rebuild, RefusesCopiesPastTheOldFile)
{
    const Bytes old_content = bytes_of("ABCDEFGH");
    // The old file has 8 bytes. An empty copy is accepted at offset 8 but refused at 9, so the
    // offset counts even when nothing is taken. In 32 bits 0xFFFFFFFF + 2 would wrap to 1 and look
    // as if it were inside.
    const PatchOp past_end[] = {
        PatchOp::copy(8, 1),
        PatchOp::copy(9, 0),
        PatchOp::copy(0xFFFFFFFF, 2),  // offset + length wraps in 32 bits
        PatchOp::copy(1, 0xFFFFFFFF),
    };
    for (const PatchOp& op : past_end) {
        const auto& copy = std::get<PatchOp::Copy>(op.step);
        // The pointer and the count 1 pass the single operation as a list, so each bad copy has to
        // be refused on its own account.
        EXPECT_THROW(rebuild(old_content, {&op, 1}), std::out_of_range)
            << copy.offset << "+" << copy.length;
    }
}

// Looked up by name instead of being repeated as a number, so the stub sizes below follow the
// constant when it changes.
long archive_offset()
{
    return test::constant_from_source(VORN_CONSTANTS_H, "ARCHIVE_OFFSET");
}

std::vector<std::string> names_in(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no fixed order, so they are sorted before being
    // compared.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PatchExecutable, IsTheStubThenTheArchiveAndRunnable)
{
    test::TempDir dir;
    Bytes stub(static_cast<std::size_t>(archive_offset()));
    // i * 7 alone repeats every 256 bytes; adding i / 256 shifts each block, so that the second
    // starts with 1 where the first starts with 0. A block lost or moved would therefore show.
    for (std::size_t i = 0; i < stub.size(); ++i)
        stub[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    test::write_file(dir / "stub", stub);
    // The output already exists, so the write has to replace it, not fail or append.
    test::write_file(dir / "PATCH.EXE", "an older patch");
    const Bytes archive = ArchiveWriter(5).add("A", 0, bytes_of("x")).end().take();

    write_patch_executable(dir / "stub", archive, dir / "PATCH.EXE");

    EXPECT_EQ(test::read_file(dir / "PATCH.EXE"), concat({stub, archive}));
    const auto perms = std::filesystem::status(dir / "PATCH.EXE").permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    // No working file may be left beside the two. Upper case sorts before lower case, hence
    // PATCH.EXE first.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"PATCH.EXE", "stub"}));
}

TEST(PatchExecutable, RefusesAStubOfAnyOtherSize)
{
    const long offset = archive_offset();
    // An empty stub, and one byte to either side of the required size.
    for (long size : {0L, offset - 1, offset + 1}) {
        SCOPED_TRACE(size);
        test::TempDir dir;
        test::write_file(dir / "stub", Bytes(static_cast<std::size_t>(size), 0x90));
        try {
            write_patch_executable(dir / "stub", ArchiveWriter(5).end().bytes(), dir / "PATCH.EXE");
            // Reached when nothing was thrown; without it, a stub wrongly accepted would pass this
            // part unnoticed.
            ADD_FAILURE() << "a stub of the wrong size was taken";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            // The message must give both the size found and the size wanted. The word "bytes" is
            // matched too, since a bare "0" could also be found among the digits of the other
            // number.
            EXPECT_NE(message.find(std::to_string(size) + " bytes"), std::string::npos) << message;
            EXPECT_NE(message.find(std::to_string(offset)), std::string::npos) << message;
        }
        // A refusal must not leave an output file behind, not even an empty one.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"stub"});
    }
}

}  // namespace
}  // namespace vorn::maker
