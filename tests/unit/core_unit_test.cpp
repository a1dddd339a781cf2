// The core's procedures that carry logic of their own, called directly:
// path joining, the CRC-32 register, the block copy with its progress line,
// and the patch-number stamp, on real files of the native backend.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/console_text.h"
#include "common/constants.h"
#include "common/dos_attributes.h"
#include "common/run_state.h"
#include "common/text.h"
#include "ops/copy.h"
#include "platform/platform.h"
#include "run/stamp.h"
#include "support/support.h"

namespace {

using namespace vorn::test;

// ---- console text ---------------------------------------------------------

std::string formatted_as(int line_ends, std::size_t size, const char* format, va_list arguments)
{
    // Filled with '#', so the NUL checked below must have been written by the formatter and cannot
    // be left over from the buffer.
    std::vector<char> buffer(size, '#');
    const std::size_t length =
        format_console_text(buffer.data(), size, format, arguments, line_ends);
    // The returned length excludes the NUL and must stay below size, otherwise this would read
    // past the buffer.
    EXPECT_EQ(buffer[length], '\0');
    return std::string(buffer.data(), length);
}

// As a DOS program's text-mode output (CR_LF).
std::string formatted_into(std::size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The argument list is used up by this call, which has to come between va_start and va_end.
    std::string text = formatted_as(CR_LF, size, format, arguments);
    va_end(arguments);
    return text;
}

// As the native console and the overlay print it.
std::string as_printed(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The same steps as formatted_into, but with LINE_FEEDS, under which a line feed stays a
    // single character.
    std::string text = formatted_as(LINE_FEEDS, 400, format, arguments);
    va_end(arguments);
    return text;
}

template <typename... Args>
std::string formatted(const char* format, Args... arguments)
{
    // The arguments go on through a C variadic call, which does no conversion to suit the format:
    // %ld needs a long, so the cases write 0L and not 0. The 400 bytes are more than those cases
    // fill, so nothing is cut here.
    return formatted_into(400, format, arguments...);
}

// One finished comparison: the text is already formatted when the entry is built, and what names
// it in a failure.
struct Formatted {
    const char* what;
    std::string got;
    std::string expected;
};

void expect_all(const std::vector<Formatted>& cases)
{
    // EXPECT, not ASSERT, so one wrong conversion does not hide the results of those after it.
    for (const Formatted& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(ConsoleText, GivesEachConversionTheCoreUses)
{
    // A width is a minimum that counts the sign, and wider values are not cut: -5 under %03d gives
    // "-05", while 40001 keeps its five digits. Under %*s the width comes from the argument list,
    // so 79 with an empty string gives 79 spaces. The 22 in the error text prints as 16 because
    // its conversion is %x.
    expect_all({
        {"%s", formatted("'%s'", "C:\\T\\A.DAT"), "'C:\\T\\A.DAT'"},
        {"%s empty", formatted("[%s]", ""), "[]"},
        {"%d", formatted("%d", 497), "497"},
        {"%d zero", formatted("%d", 0), "0"},
        {"%d negative", formatted("%d", -5), "-5"},
        {"%d most negative", formatted("%d", INT_MIN), "-2147483648"},
        {"%d largest", formatted("%d", INT_MAX), "2147483647"},
        {"%x", formatted("%x", 0xABCD), "abcd"},
        {"%x zero", formatted("%x", 0), "0"},
        {"%x of a negative int", formatted("%x", -1), "ffffffff"},
        {"%03d pads", formatted("%03d", 7), "007"},
        {"%03d exact", formatted("%03d", 10), "010"},
        {"%03d wider", formatted("%03d", 40001), "40001"},
        {"%03d negative: the sign before the zeros", formatted("%03d", -5), "-05"},
        {"%04x", formatted("$%04x", 0x16), "$0016"},
        {"%04x full", formatted("$%04x", 0xABCD), "$abcd"},
        {"%04x wider", formatted("$%04x", 0x12345), "$12345"},
        {"%ld", formatted("%ld", 2147483647L), "2147483647"},
        {"%ld negative", formatted("%ld", -1L), "-1"},
        {"%ld most negative 32-bit", formatted("%ld", static_cast<long>(INT32_MIN)), "-2147483648"},
        {"%8ld zero", formatted("%8ld", 0L), "       0"},
        {"%8ld", formatted("Writing...%8ld\r", 57344L), "Writing...   57344\r"},
        {"%8ld negative", formatted("%8ld", -42L), "     -42"},
        {"%8ld wider", formatted("%8ld", 123456789L), "123456789"},
        {"%8lx", formatted("%8lx", 0xABCDUL), "    abcd"},
        {"%8lx full", formatted("%8lx", 0x340BC6D9UL), "340bc6d9"},
        {"%8lx all ones", formatted("%8lx", 0xFFFFFFFFUL), "ffffffff"},
        {"%*s blank", formatted("\r%*s\r", 79, ""), "\r" + std::string(79, ' ') + "\r"},
        {"%*s pads", formatted("%*s|", 5, "ab"), "   ab|"},
        {"%*s wider", formatted("%*s|", 1, "abc"), "abc|"},
        {"%%", formatted("100%%"), "100%"},
        {"several", formatted("*ERROR (%d): Got illegal commands %x\n", 194, 22),
         "*ERROR (194): Got illegal commands 16\r\n"},
        {"two longs", formatted("Patched Crc %8lx != %8lx\n", 0x340BC6D9UL, 0xABCDUL),
         "Patched Crc 340bc6d9 !=     abcd\r\n"},
    });
}

TEST(ConsoleText, InTextModeLineFeedsBecomeCarriageReturnLineFeedsAndNothingElseChanges)
{
    // The change applies to line feeds from the format and from arguments alike, and does not look
    // at the character before. So CR LF in the format comes out as CR CR LF, while the native form
    // leaves it alone.
    expect_all({
        {"as printed natively", as_printed("a\n%s\r\n", "x\ny"), "a\nx\ny\r\n"},
        {"as printed natively, padded", as_printed("%8ld|%*s|", -42L, 3, "a"), "     -42|  a|"},
        {"in the format", formatted("a\nb\n"), "a\r\nb\r\n"},
        {"in an argument", formatted("%s", "x\ny"), "x\r\ny"},
        {"a lone line feed", formatted("\n"), "\r\n"},
        {"a carriage return stays", formatted("Writing...\r"), "Writing...\r"},
        {"CR LF in the format gains a CR", formatted("\r\n"), "\r\r\n"},
    });
}

TEST(ConsoleText, CutsWhatDoesNotFitAndAlwaysEndsTheText)
{
    // The size includes the NUL: 8 bytes hold "abcdefg". The cut falls wherever the room ends,
    // even inside a number or between the two characters a line feed becomes: "a\nb" in 3 bytes
    // keeps "a" and the carriage return but loses the line feed.
    expect_all({
        {"plain text", formatted_into(8, "abcdefghij"), "abcdefg"},
        {"an argument", formatted_into(6, "[%s]", "abcdefgh"), "[abcd"},
        {"padding", formatted_into(4, "%*s", 79, ""), "   "},
        {"a number", formatted_into(3, "%ld", 123456L), "12"},
        {"a CR LF at the edge", formatted_into(3, "a\nb"), "a\r"},
        {"room for the NUL only", formatted_into(1, "abc"), ""},
    });
}

// ---- the DOS attributes on Linux ------------------------------------------

TEST(DosAttributes, AreReadFromTheTextAsTheNativeLayerReadsIt)
{
    struct Case {
        // A std::string and not a char pointer, because one value has NUL bytes in the middle and
        // is passed on with its full length.
        std::string value;
        int attributes;
    };
    // Digits are hexadecimal with or without the prefix, and reading stops at the first character
    // that is not one: "0x2g" gives 2, and " 0x2" gives 0 because it stops at once. A number too
    // long keeps its low bits, so 0x1000000006 leaves 6.
    const Case cases[] = {
        {"0x22", 0x22},
        {"0X2", 0x2},
        {"0xaF", 0xAF},
        {"22", 0x22},  // the prefix may be left out
        {"0x", 0},
        {"", 0},
        {std::string("0x26\0\x04\0\x07\0\0\0", 12), 0x26},  // newer Samba's binary block
        {"0x2g", 0x2},
        {" 0x2", 0},  // no space before the number, and no sign
        {"+2", 0},
        {"0x1000000006", 0x6},  // too long for an int: its low bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(dos_attributes_from_text(c.value.data(), static_cast<long>(c.value.size())),
                  c.attributes)
            << c.value.c_str();
    // Two characters cover just the prefix "0x", so there is no digit to read and the 2 behind it
    // must not count.
    EXPECT_EQ(dos_attributes_from_text("0x2", 2), 0) << "only the length given is read";
    // Linux reports a failed attribute read as length -1, which can therefore be passed straight
    // in and yields no attributes.
    EXPECT_EQ(dos_attributes_from_text("0x2", -1), 0) << "a value that could not be read";
}

TEST(DosAttributes, AreWrittenAsSambaWritesThemAndReadBack)
{
    char text[DOS_ATTRIBUTE_TEXT_SIZE];
    // FA_HIDDEN is listed twice on purpose: against the shared constant and against the literal
    // "0x2", so that the two cannot drift apart.
    const std::pair<unsigned, std::string> cases[] = {{0, "0x0"},
                                                      {FA_HIDDEN, DOS_ATTRIBUTE_HIDDEN},
                                                      {FA_HIDDEN, "0x2"},
                                                      {0x22, "0x22"},
                                                      {0xFF, "0xff"}};
    for (const auto& [attributes, expected] : cases) {
        // The length returned leaves out the NUL, while the buffer is still terminated, as the
        // next line needs.
        EXPECT_EQ(dos_attributes_text(text, attributes), expected.size());
        EXPECT_EQ(std::string(text), expected);
    }
    // Goes through all 256 values of a byte, so the writer and the reader above are shown to agree
    // on each of them.
    for (unsigned attributes = 0; attributes < 256; attributes++) {
        const std::size_t length = dos_attributes_text(text, attributes);
        EXPECT_EQ(dos_attributes_from_text(text, static_cast<long>(length)),
                  static_cast<int>(attributes));
    }
}

// ---- join_path ------------------------------------------------------------

TEST(JoinPath, PutsOneBackslashBetweenDirectoryAndName)
{
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    };
    // With a null or an empty directory the name stands alone, without a leading separator. An
    // empty name still gets one after the directory, which gives "C:\\GAME\\".
    const Case cases[] = {
        {nullptr, "README.TXT", "README.TXT"},
        {"", "DATA\\LEVEL1.DAT", "DATA\\LEVEL1.DAT"},
        {"C:\\GAME", "README.TXT", "C:\\GAME\\README.TXT"},
        {"C:\\GAME\\", "README.TXT", "C:\\GAME\\README.TXT"},
        {"C:\\", "README.TXT", "C:\\README.TXT"},
        {"/tmp/t", "DATA\\LEVEL1.DAT", "/tmp/t\\DATA\\LEVEL1.DAT"},
        // Only a backslash counts as the separator already there.
        {"/tmp/t/", "README.TXT", "/tmp/t/\\README.TXT"},
        // The empty name a CountedName of n = 1 holds.
        {"C:\\GAME", "", "C:\\GAME\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir ? c.dir : "(none)") + " + " + c.name);
        char result[PATH_BUFFER_SIZE];
        // ASSERT, because after a refusal the buffer need not hold a joined text to compare.
        ASSERT_EQ(join_path(result, sizeof result, c.dir, c.name), 0);
        EXPECT_STREQ(result, c.joined);
    }
}

TEST(JoinPath, RefusesWhatDoesNotFitWithItsNul)
{
    struct Case {
        const char* dir;
        const char* name;
        size_t size;
        int expected;
    };
    // The size must cover directory, separator if one is added, name and NUL. "AB\\" with "CD"
    // makes 5 characters and so needs 6 bytes; the same with 5 fails.
    const Case cases[] = {
        {"AB", "CDE", 7, 0},                             // "AB\CDE" and its NUL: exactly 7
        {"AB", "CDE", 6, -1},                            // one byte short, in the name
        {"AB\\", "CD", 6, 0},                            // no separator added, so it fits
        {"AB\\", "CD", 5, -1}, {"ABCDEFG", "X", 4, -1},  // the directory alone is too long
        {"ABC", "X", 4, -1},                             // the separator no longer fits
        {"", "ABCDEFG", 8, 0}, {"", "ABCDEFGH", 8, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " + " + c.name + " in " + std::to_string(c.size));
        // The buffer is exactly as large as the size passed, so a write beyond it leaves the
        // allocation and a memory checker can catch it.
        std::vector<char> result(c.size, 'x');
        EXPECT_EQ(join_path(result.data(), c.size, c.dir, c.name), c.expected);
    }
}

// ---- CRC-32 ---------------------------------------------------------------

// The register after data, from start, by zlib's CRC-32, an implementation
// of the same standard CRC independent of the patcher's: zlib inverts the
// register at both ends, the patcher at neither.
uint32_t reference_register(uint32_t start, const uint8_t* data, size_t size)
{
    // Passing ~start cancels the inversion at zlib's entry, and the outer ~ cancels the one at its
    // exit. From a start of all ones zlib is given 0, its normal beginning, and the result is the
    // complement of the standard CRC.
    return ~static_cast<uint32_t>(crc32(~start & 0xFFFFFFFFUL, data, static_cast<uInt>(size)));
}

// The same seed gives the same bytes on each run, so a failure can be repeated.
Bytes pattern_bytes(size_t size, uint32_t seed = 1)
{
    Bytes bytes(size);
    uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the byte is taken from
        // bit 16 upwards.
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

class Crc : public ::testing::Test {
protected:
    // The table is in the shared run_state and has to be built before any CRC is taken; building
    // it for each test keeps the tests independent of their order.
    void SetUp() override { build_crc_table(); }
};

TEST_F(Crc, TableIsTheReflectedTableOfPolynomialEDB88320)
{
    EXPECT_EQ(run_state.crc_table[0], 0x00000000u);
    EXPECT_EQ(run_state.crc_table[1], 0x77073096u);
    // For index 128 the single set bit moves down seven places without effect and is shifted out
    // in the eighth step, which brings in the polynomial itself.
    EXPECT_EQ(run_state.crc_table[128], 0xEDB88320u);
    EXPECT_EQ(run_state.crc_table[255], 0x2D02EF8Du);
}

TEST_F(Crc, RegisterFromAllOnesEndsAsTheComplementOfTheStandardCrc)
{
    const Bytes digits = bytes_of("123456789");
    // The register is returned as it stands. Inverting 0x340BC6D9 would give the usual check value
    // 0xCBF43926.
    EXPECT_EQ(crc32_accumulate(digits.data(), 9, 0xFFFFFFFFu), 0x340BC6D9u);

    const Bytes data = pattern_bytes(100000);
    EXPECT_EQ(crc32_accumulate(data.data(), static_cast<uint32_t>(data.size()), 0xFFFFFFFFu),
              reference_register(0xFFFFFFFFu, data.data(), data.size()));
    // No inversion at either end: any start carries on as it is.
    EXPECT_EQ(crc32_accumulate(data.data(), 1000, 0x12345678u),
              reference_register(0x12345678u, data.data(), 1000));
}

TEST_F(Crc, PiecesCarriedOnGiveTheValueOfTheWhole)
{
    const Bytes digits = bytes_of("123456789");
    // The cuts at 0 and 9 make one of the two pieces empty, so those pass through a call with no
    // bytes.
    for (uint32_t cut = 0; cut <= 9; cut++) {
        SCOPED_TRACE(cut);
        uint32_t crc = crc32_accumulate(digits.data(), cut, 0xFFFFFFFFu);
        // The second piece has to start from the register the first one returned; starting again
        // from all ones would give the CRC of the second piece alone.
        crc = crc32_accumulate(digits.data() + cut, 9 - cut, crc);
        EXPECT_EQ(crc, 0x340BC6D9u);
    }
}

TEST_F(Crc, NoBytesLeaveTheRegisterUnchanged)
{
    const uint8_t byte = 0xAB;
    // A length of 0 must return the start value without taking in the byte that the pointer does
    // lead to.
    EXPECT_EQ(crc32_accumulate(&byte, 0, 0xDEADBEEFu), 0xDEADBEEFu);
    EXPECT_EQ(crc32_accumulate(&byte, 0, 0u), 0u);
}

// ---- copy_block -----------------------------------------------------------

constexpr int32_t kChunk = WORK_BUFFER_SIZE;

// A source file of known content and an empty destination, both open
// through the platform layer as the operations open them.
class CopyBlock : public ::testing::Test {
protected:
    // copy_block updates run_state.crc_register as it writes, which needs the CRC table.
    void SetUp() override { build_crc_table(); }

    // A test that closes the destination early sets it to -1. Otherwise this would close the same
    // number again, which the system may have given to another file by then.
    void TearDown() override
    {
        close_handle(source_);
        close_handle(destination_);
    }

    void open_source(const Bytes& content)
    {
        // Kept so that the tests can compare the copied bytes and the register with what the
        // source really holds.
        source_content_ = content;
        write_file(dir_ / "SOURCE.DAT", content);
        source_ = open_for_reading((dir_ / "SOURCE.DAT").c_str());
        // An ASSERT in a helper leaves just the helper: the failure is recorded, but the calling
        // test goes on.
        ASSERT_GE(source_, 0);
    }

    void create_destination()
    {
        destination_ = create_file(destination_path().c_str(), FA_NORMAL);
        ASSERT_GE(destination_, 0);
    }

    fs::path destination_path() const { return dir_ / "DEST.DAT"; }

    // copy_block with its standard output captured byte for byte.
    int copy(int32_t length, int32_t origin, std::string& output)
    {
        // Flushed first, so that text still waiting in the buffer is not captured as part of the
        // output under test.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        int result = copy_block(buffer_.data(), source_, destination_, length, origin);
        // Progress lines end in a carriage return, which need not flush the stream, so the rest is
        // pushed out before the capture is read.
        std::fflush(stdout);
        output = testing::internal::GetCapturedStdout();
        return result;
    }

    // size must not exceed the length of the source, as the end of the range is reached by plain
    // iterator arithmetic.
    Bytes source_prefix(size_t size) const
    {
        return Bytes(source_content_.begin(), source_content_.begin() + size);
    }

    TempDir dir_;
    Bytes source_content_;
    // Room for exactly one chunk, the most that copy_block reads at a time.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(WORK_BUFFER_SIZE);
    int source_ = -1;
    int destination_ = -1;
};

TEST_F(CopyBlock, CopiesInChunksShowingTheFigureBeforeEachChunk)
{
    struct Case {
        const char* what;
        int32_t length;
        // The figure the progress line starts from: bytes already done before this call. It
        // changes the display and not the position in either file.
        int32_t origin;
        std::string output;
    };
    // Each figure is the origin plus the bytes finished before that chunk. With 28672 bytes to a
    // chunk, 60000 bytes from 100000 show 100000, 128672 and 157344, the last for a remainder of
    // 2656. A length of zero or less writes nothing but still wipes the line.
    const Case cases[] = {
        {"nothing", 0, 0, progress_wipe},
        {"a negative length", -5, 0, progress_wipe},
        {"the most negative length", INT32_MIN, 7, progress_wipe},
        {"one byte", 1, 0, "Writing...       0\r" + progress_wipe},
        {"exactly one chunk", kChunk, 0, progress(0) + progress_wipe},
        {"one byte more than a chunk", kChunk + 1, 0,
         progress(0) + progress(kChunk) + progress_wipe},
        {"three chunks from a figure already reached", 60000, 100000,
         progress(100000) + progress(128672) + progress(157344) + progress_wipe},
        {"a figure of nine digits widens the line", 10, 123456789,
         "Writing...123456789\r" + progress_wipe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Closes what the previous round left open; in the first round both handles are still -1.
        close_handle(source_);
        close_handle(destination_);
        // Longer than the longest copy in the table, so no case runs into the end of the source.
        open_source(pattern_bytes(70000));
        create_destination();
        // An arbitrary value instead of all ones, so a copy_block that reset the register itself
        // would be noticed.
        const uint32_t start = 0x5A5A1234u;
        run_state.crc_register = start;

        std::string output;
        EXPECT_EQ(copy(c.length, c.origin, output), COPY_DONE);
        EXPECT_EQ(output, c.output);
        const size_t copied = c.length > 0 ? static_cast<size_t>(c.length) : 0;
        // Closed before the file is read back, and then marked -1 for the next round and for
        // TearDown.
        close_handle(destination_);
        destination_ = -1;
        EXPECT_EQ(read_file(destination_path()), source_prefix(copied));
        // The last read must take just what is left: for a length of 1 the source stands at 1, not
        // at a full chunk. A following copy can then go on from there.
        EXPECT_EQ(file_position(source_), static_cast<int32_t>(copied));
        // The register carries on from whatever it held.
        EXPECT_EQ(run_state.crc_register,
                  reference_register(start, source_content_.data(), copied));
    }
}

TEST_F(CopyBlock, RangeCopiedInOneCallOrInSeveralLeavesTheSameRegister)
{
    open_source(pattern_bytes(60000));
    create_destination();
    run_state.crc_register = 0xFFFFFFFFu;
    std::string output;
    ASSERT_EQ(copy(60000, 0, output), COPY_DONE);
    const uint32_t whole = run_state.crc_register;

    // Back to the start of the source for the second pass. The destination is not rewound and
    // grows to twice the length, which does not matter because this test compares registers alone.
    ASSERT_EQ(seek_to(source_, 0, SEEK_FROM_START), 0);
    run_state.crc_register = 0xFFFFFFFFu;
    // The three lengths add up to 60000, and each origin is the sum of the lengths before it: 0,
    // 10000, 40001. None of the cuts falls on a chunk boundary.
    ASSERT_EQ(copy(10000, 0, output), COPY_DONE);
    ASSERT_EQ(copy(30001, 10000, output), COPY_DONE);
    ASSERT_EQ(copy(19999, 40001, output), COPY_DONE);
    EXPECT_EQ(run_state.crc_register, whole);
    // Compared with zlib as well, since two passes could agree and both be wrong.
    EXPECT_EQ(whole, reference_register(0xFFFFFFFFu, source_content_.data(), 60000));
}

TEST_F(CopyBlock, ShortSourceStopsBeforeTheChunkItCannotFill)
{
    // Ten bytes short of the length asked for: after two full chunks, 57344 bytes, the third needs
    // 2656 and finds 2646.
    open_source(pattern_bytes(59990));
    create_destination();
    run_state.crc_register = 0xFFFFFFFFu;

    std::string output;
    // A partial read counts as a failure; it is not taken as the end of the copy.
    EXPECT_EQ(copy(60000, 0, output), COPY_READ_FAILED);
    // The line is left standing for the caller's message to overwrite.
    EXPECT_EQ(output, progress(0) + progress(kChunk) + progress(2 * kChunk));
    // The 2646 bytes that could be read are left out of the register, which stays in step with
    // what was written.
    EXPECT_EQ(run_state.crc_register,
              reference_register(0xFFFFFFFFu, source_content_.data(), 2 * kChunk));
    close_handle(destination_);
    destination_ = -1;
    // The incomplete third chunk is not written, so the destination ends on a chunk boundary.
    EXPECT_EQ(read_file(destination_path()), source_prefix(2 * kChunk));
}

TEST_F(CopyBlock, WriteRefusedByTheDestinationHandle)
{
    open_source(pattern_bytes(60000));
    create_destination();
    // The file has to be created first so that it can be opened again, this time for reading.
    close_handle(destination_);
    // A handle that may only read: every write fails.
    destination_ = open_for_reading(destination_path().c_str());
    ASSERT_GE(destination_, 0);
    run_state.crc_register = 0xFFFFFFFFu;

    std::string output;
    EXPECT_EQ(copy(60000, 500, output), COPY_WRITE_FAILED);
    // The figure is shown before the chunk is tried, so the first one appears although nothing
    // gets written, and no wipe follows.
    EXPECT_EQ(output, progress(500));
    // The register takes in a chunk after its write has succeeded; otherwise it would already have
    // changed here.
    EXPECT_EQ(run_state.crc_register, 0xFFFFFFFFu);
    // The chunk was read before the write failed.
    EXPECT_EQ(file_position(source_), kChunk);
    EXPECT_TRUE(read_file(destination_path()).empty());
}

TEST_F(CopyBlock, FullDiskTakesNoByte)
{
    open_source(pattern_bytes(1000));
    // The native handles are file descriptors; /dev/full is a disk with no
    // room at all, and the platform layer refuses to create it as a file.
    destination_ = ::open("/dev/full", O_WRONLY);
    // The skip leaves the test at once, so the copy does not run with an invalid handle.
    if (destination_ < 0)
        GTEST_SKIP() << "no /dev/full here";
    run_state.crc_register = 0x01020304u;

    std::string output;
    EXPECT_EQ(copy(1000, 0, output), COPY_WRITE_FAILED);
    EXPECT_EQ(output, progress(0));
    // A refused chunk leaves the register at the value set above, whatever that value was.
    EXPECT_EQ(run_state.crc_register, 0x01020304u);
}

TEST_F(CopyBlock, DiskFillingUpInTheSecondChunkKeepsTheFirstInTheRegister)
{
    open_source(pattern_bytes(60000));
    create_destination();
    // A file size limit just past the first chunk: the second write takes
    // part of its chunk, then no more.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The soft limit may not be raised above the hard one. If the hard limit is below 40000, the
    // limit needed here might not be allowed.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 40000)
        GTEST_SKIP() << "file size limit too low";
    // A copy of the saved limits in which just the soft one is changed. With the hard limit
    // untouched, an ordinary user may put the soft one back.
    struct rlimit limited = saved;
    // The first chunk of 28672 bytes fits whole, and the second finds room for 1000 bytes.
    limited.rlim_cur = kChunk + 1000;
    // Going over the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
    // the write reports an error that copy_block can return.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    run_state.crc_register = 0xFFFFFFFFu;

    std::string output;
    int result = copy(60000, 0, output);
    // The limit holds for the whole process, so it is lifted before anything is checked and before
    // other tests write files of their own.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(result, COPY_WRITE_FAILED);
    EXPECT_EQ(output, progress(0) + progress(kChunk));
    // The register covers the first chunk alone, although 1000 bytes of the second did reach the
    // disk: a chunk counts whole or not at all.
    EXPECT_EQ(run_state.crc_register,
              reference_register(0xFFFFFFFFu, source_content_.data(), kChunk));
    // Both chunks had been read in full; it was the second write that fell short.
    EXPECT_EQ(file_position(source_), 2 * kChunk);
    close_handle(destination_);
    destination_ = -1;
    // The part that was taken is not rolled back: 28672 + 1000 = 29672 bytes remain in the file.
    EXPECT_EQ(read_file(destination_path()), source_prefix(kChunk + 1000));
}

TEST(ClearProgressLine, OverwritesTheLineWithSeventyNineSpaces)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    clear_progress_line();
    std::fflush(stdout);
    // The first carriage return goes to the start of the line, the spaces cover the old text, and
    // the second returns again so that the next message starts at the left edge.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r" + std::string(79, ' ') + "\r");
}

// ---- the stamp ------------------------------------------------------------

const char kStamp[] = "VORNPCH0.VER";

TEST(ReadPatchNumber, GivesTheStoredValueAsASigned16BitNumber)
{
    struct Case {
        const char* what;
        const char* file;  // the stamp's name on disk, or none
        Bytes content;
        int16_t expected;
    };
    // The low byte comes first, so 40 9C is 0x9C40 = 40000, which as a signed 16-bit number is
    // -25536. A missing stamp, an empty one and a stored 0 all give 0, and FF FF gives -1, so a
    // caller cannot tell these apart from the number.
    const Case cases[] = {
        {"no stamp", nullptr, {}, 0},
        {"a stamp holding 0", kStamp, {0x00, 0x00}, 0},
        {"a stamp holding 9", kStamp, {0x09, 0x00}, 9},
        {"little-endian", kStamp, {0x34, 0x12}, 0x1234},
        {"above 32767", kStamp, {0x40, 0x9C}, static_cast<int16_t>(40000)},
        {"65535 reads like a missing directory", kStamp, {0xFF, 0xFF}, -1},
        {"a longer stamp gives its first two bytes", kStamp, {0x05, 0x00, 0xAA, 0xBB}, 5},
        {"a one-byte stamp is its low byte", kStamp, {0x07}, 7},
        {"an empty stamp", kStamp, {}, 0},
        {"a stamp spelled in lower case", "vornpch0.ver", {0x0C, 0x00}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // An unrelated file in the directory, which the search for the stamp has to pass over.
        write_file(dir / "README.TXT", "other file");
        // With no file name given, no stamp is written, which is the case of a directory not
        // patched yet.
        if (c.file != nullptr)
            write_file(dir / c.file, c.content);
        EXPECT_EQ(read_patch_number(dir.path().c_str()), c.expected);
    }
}

TEST(ReadPatchNumber, DirectoryThatCannotBeListedIsMinusOne)
{
    TempDir dir;
    write_file(dir / "PLAIN.TXT", "a file, not a directory");
    // -1 sets a directory that cannot be listed apart from one without a stamp, which gives 0.
    EXPECT_EQ(read_patch_number((dir / "MISSING").c_str()), -1);
    EXPECT_EQ(read_patch_number((dir / "PLAIN.TXT").c_str()), -1);
}

TEST(ReadPatchNumber, DirectoryGivenWithTrailingBackslash)
{
    TempDir dir;
    write_file(dir / kStamp, Bytes{0x09, 0x00});
    // The separator at the end must not become part of a name. A backslash is an ordinary
    // character in a Linux file name, so the path has to be adapted before it can be opened.
    EXPECT_EQ(read_patch_number((dir.path().string() + "\\").c_str()), 9);
    EXPECT_EQ(read_patch_number((dir.path().string() + "/").c_str()), 9);
}

TEST(WritePatchNumber, WritesExactlyTwoLittleEndianBytes)
{
    struct Case {
        const char* what;
        // nullopt means that no stamp exists beforehand, which is different from an empty one.
        std::optional<Bytes> before;
        uint16_t number;
        Bytes after;
    };
    // An existing stamp is cut to two bytes: over five old bytes, 0x1234 leaves just 34 12. A
    // lower number than the stored one is written like any other, so 12 can go back to 10.
    const Case cases[] = {
        {"a new stamp", std::nullopt, 10, {0x0A, 0x00}},
        {"the highest number", std::nullopt, 0xFFFF, {0xFF, 0xFF}},
        {"over a longer stamp", Bytes{0x01, 0x02, 0x03, 0x04, 0x05}, 0x1234, {0x34, 0x12}},
        {"going down", Bytes{0x0C, 0x00}, 10, {0x0A, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.before)
            write_file(dir / kStamp, *c.before);
        EXPECT_EQ(write_patch_number(dir.path().c_str(), c.number), 0);
        EXPECT_EQ(read_file(dir / kStamp), c.after);
        // Nothing else appears in the directory.
        EXPECT_EQ(snapshot(dir.path()).size(), 1u);
    }
}

TEST(WritePatchNumber, StampIsHiddenAlsoWhenItWasNot)
{
    TempDir dir;
    // The hidden mark is kept in a user attribute, which some file systems do not offer; nothing
    // could be checked there.
    if (!user_attributes_supported(dir.path()))
        GTEST_SKIP() << "no user attributes on this file system";
    EXPECT_EQ(write_patch_number(dir.path().c_str(), 1), 0);
    EXPECT_EQ(attribute_text(dir / kStamp), std::optional<std::string>(DOS_ATTRIBUTE_HIDDEN));

    // A plain file of the stamp's name, as a copy from elsewhere leaves it.
    fs::remove(dir / kStamp);
    write_file(dir / kStamp, Bytes{0x01, 0x00});
    // Makes sure that the new file really starts without the mark, since otherwise the check after
    // the write would prove nothing.
    ASSERT_EQ(attribute_text(dir / kStamp), std::nullopt);
    EXPECT_EQ(write_patch_number(dir.path().c_str(), 2), 0);
    // Overwriting has to set the mark as well, not just creating.
    EXPECT_EQ(attribute_text(dir / kStamp), std::optional<std::string>(DOS_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(read_file(dir / kStamp), (Bytes{0x02, 0x00}));
}

TEST(WritePatchNumber, RoundTripsThroughTheHiddenStamp)
{
    TempDir dir;
    // 32767 and 32768 are on either side of the sign change, and the second reads back as -32768.
    // 65534 is the highest used because 65535 would read back as -1, the value for a failure. From
    // the second number on, each write goes over an existing stamp.
    for (uint16_t number : {1, 9, 10, 32767, 32768, 65534}) {
        SCOPED_TRACE(number);
        ASSERT_EQ(write_patch_number(dir.path().c_str(), number), 0);
        EXPECT_EQ(read_patch_number(dir.path().c_str()), static_cast<int16_t>(number));
    }
}

TEST(WritePatchNumber, DirectoryWithTrailingBackslashGetsTheStampInside)
{
    TempDir dir;
    EXPECT_EQ(write_patch_number((dir.path().string() + "\\").c_str(), 3), 0);
    // Compares names and contents together, so a stamp created under a name with a stray backslash
    // would be seen.
    const std::map<std::string, Bytes> expected = {{kStamp, {0x03, 0x00}}};
    EXPECT_EQ(snapshot(dir.path()), expected);
}

TEST(WritePatchNumber, ExistingStampInOtherCaseIsReused)
{
    TempDir dir;
    write_file(dir / "vornpch0.ver", Bytes{0x01, 0x00});
    EXPECT_EQ(write_patch_number(dir.path().c_str(), 2), 0);
    // The file keeps its lower-case name and gets the new number. A second file in upper case
    // would leave two stamps for a reader that ignores case.
    const std::map<std::string, Bytes> expected = {{"vornpch0.ver", {0x02, 0x00}}};
    EXPECT_EQ(snapshot(dir.path()), expected);
}

TEST(WritePatchNumber, StampThatCannotBeCreatedIsMinusOne)
{
    TempDir dir;
    EXPECT_EQ(write_patch_number((dir / "MISSING").c_str(), 4), -1);
    // The failed write must not create the directory on its way.
    EXPECT_FALSE(fs::exists(dir / "MISSING"));

    // A read-only stamp cannot be truncated, not even by root.
    write_file(dir / kStamp, Bytes{0x03, 0x00});
    set_read_only(dir / kStamp);
    EXPECT_EQ(write_patch_number(dir.path().c_str(), 4), -1);
    // The refused write has to leave the old number in place, so the directory still reads as
    // patch 3.
    EXPECT_EQ(read_file(dir / kStamp), (Bytes{0x03, 0x00}));
}

}  // namespace
