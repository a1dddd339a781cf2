// The delta engine: its bodies are as small as an exhaustive search finds,
// every one rebuilds the new file, and its bounded-memory matcher does too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "maker/delta.h"
#include "maker/delta/engine.h"
#include "support/support.h"

namespace vorn::maker {
namespace {

using test::bytes_of;

constexpr std::size_t kAmpleMemory = std::size_t{1} << 30;

// The fewest body bytes that rebuild new_data, by trying at every position
// every op that can come next: each insert length, and each copy from each
// old offset of each length the bytes there allow.  The cheapest rest of
// the body is kept per position, from the end backwards.
std::uint64_t exhaustive_minimum(const Bytes& old_data, const Bytes& new_data)
{
    const std::size_t n = old_data.size();
    const std::size_t m = new_data.size();
    std::vector<std::uint64_t> rest(m + 1, 0);
    for (std::size_t j = m; j-- > 0;) {
        std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t length = 1; j + length <= m; ++length)
            best = std::min(best, 6 + length + rest[j + length]);
        for (std::size_t offset = 0; offset < n; ++offset)
            for (std::size_t length = 1; offset + length <= n && j + length <= m &&
                                         old_data[offset + length - 1] == new_data[j + length - 1];
                 ++length)
                best = std::min(best, 10 + rest[j + length]);
        rest[j] = best;
    }
    return 12 + rest[0] + 6;
}

// The ops as text, for comparing and for messages: C(offset,length) and
// I"data".
std::string describe(const std::vector<PatchOp>& ops)
{
    std::string text;
    for (const PatchOp& op : ops) {
        if (const auto* copy = std::get_if<PatchOp::Copy>(&op.step)) {
            text += "C(" + std::to_string(copy->offset) + "," + std::to_string(copy->length) + ") ";
        } else {
            const Bytes& data = std::get<Bytes>(op.step);
            text += "I\"" + std::string(data.begin(), data.end()) + "\" ";
        }
    }
    return text;
}

// What every delta must be: it rebuilds new_data, no op is empty, no two
// inserts follow one another, and the same inputs give the same ops, on
// one thread or several.
void expect_sound(const Bytes& old_data, const Bytes& new_data, const Delta& delta,
                  std::size_t memory_limit)
{
    EXPECT_EQ(rebuild(old_data, delta.ops), new_data);
    bool after_insert = false;
    for (const PatchOp& op : delta.ops) {
        const auto* copy = std::get_if<PatchOp::Copy>(&op.step);
        const bool insert = copy == nullptr;
        EXPECT_NE(insert ? std::get<Bytes>(op.step).size() : copy->length, 0u)
            << describe(delta.ops);
        EXPECT_FALSE(insert && after_insert) << describe(delta.ops);
        after_insert = insert;
    }
    for (std::size_t threads : {1, 3}) {
        const Delta again = make_delta(old_data, new_data, memory_limit, threads);
        EXPECT_EQ(describe(again.ops), describe(delta.ops)) << threads << " threads";
        EXPECT_EQ(again.matcher, delta.matcher);
    }
}

void expect_minimal(const Bytes& old_data, const Bytes& new_data)
{
    const Delta delta = make_delta(old_data, new_data, kAmpleMemory);
    EXPECT_FALSE(delta.bounded());
    EXPECT_EQ(patch_body_size(delta.ops), exhaustive_minimum(old_data, new_data))
        << describe(delta.ops);
    expect_sound(old_data, new_data, delta, kAmpleMemory);
}

std::string repeat(const std::string& unit, std::size_t times)
{
    std::string text;
    for (std::size_t k = 0; k < times; ++k)
        text += unit;
    return text;
}

Bytes random_bytes(std::mt19937& rng, std::size_t size, int alphabet)
{
    std::uniform_int_distribution<int> letter(0, alphabet - 1);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>((alphabet > 26 ? 0 : 'a') + letter(rng));
    return bytes;
}

// base after `edits` random edits: bytes replaced, runs inserted, runs
// deleted, and blocks moved elsewhere.
Bytes edited(const Bytes& base, std::mt19937& rng, int edits, int alphabet, std::size_t max_run)
{
    Bytes bytes = base;
    const auto position = [&](std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size)(rng);
    };
    const auto run = [&] { return std::uniform_int_distribution<std::size_t>(1, max_run)(rng); };
    for (int k = 0; k < edits; ++k) {
        const auto at = static_cast<std::ptrdiff_t>(position(bytes.size()));
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        case 0:
            if (at < static_cast<std::ptrdiff_t>(bytes.size()))
                bytes[static_cast<std::size_t>(at)] = random_bytes(rng, 1, alphabet)[0];
            break;
        case 1: {
            const Bytes inserted = random_bytes(rng, run(), alphabet);
            bytes.insert(bytes.begin() + at, inserted.begin(), inserted.end());
            break;
        }
        case 2:
            bytes.erase(bytes.begin() + at,
                        bytes.begin() +
                            std::min<std::ptrdiff_t>(at + static_cast<std::ptrdiff_t>(run()),
                                                     static_cast<std::ptrdiff_t>(bytes.size())));
            break;
        default: {
            const auto end = std::min<std::ptrdiff_t>(at + static_cast<std::ptrdiff_t>(run() * 8),
                                                      static_cast<std::ptrdiff_t>(bytes.size()));
            const Bytes moved(bytes.begin() + at, bytes.begin() + end);
            bytes.erase(bytes.begin() + at, bytes.begin() + end);
            const auto to = static_cast<std::ptrdiff_t>(position(bytes.size()));
            bytes.insert(bytes.begin() + to, moved.begin(), moved.end());
            break;
        }
        }
    }
    return bytes;
}

struct Pair {
    const char* name;
    Bytes old_data;
    Bytes new_data;
};

TEST(Delta, BodyIsAsSmallAsExhaustiveSearchFinds)
{
    const std::string text = "the cat sat on the mat; the cat ate";
    const std::string changed = "the cat sat on the hat; the cat ate";
    const Pair pairs[] = {
        {"both empty", {}, {}},
        {"empty old", {}, bytes_of("abcab")},
        {"empty new", bytes_of("abcab"), {}},
        {"identical", bytes_of(text), bytes_of(text)},
        {"new is old twice", bytes_of("abbabaab"), bytes_of("abbabaababbabaab")},
        {"reversed", bytes_of(text), bytes_of(std::string(text.rbegin(), text.rend()))},
        {"one byte changed", bytes_of(text), bytes_of(changed)},
        {"one byte changed at each end", bytes_of(text), bytes_of("T" + text.substr(1, 33) + "E")},
        {"blocks swapped", bytes_of("0123456789abcdefghijKLMNOPQRST"),
         bytes_of("KLMNOPQRST0123456789abcdefghij")},
        // Copies of a few bytes cost more than their bytes inline.
        {"short matches only", bytes_of("abcdefghijkl"), bytes_of("xabcdyefghzijklw")},
        {"one byte old", bytes_of("a"), bytes_of(repeat("a", 25))},
        // The last suffix of old, its byte 'b' alone, sorts right after the
        // pair "a\xFF", which old lacks and new begins with.
        {"old ends just after a pair it lacks", bytes_of("xyzb"),
         bytes_of(std::string("a\xFF") + "xyzb")},
        {"longer than the one run in old", bytes_of(repeat("a", 30)), bytes_of(repeat("a", 40))},
        {"periodic with a slip", bytes_of(repeat("ab", 20)),
         bytes_of(repeat("ab", 12) + "b" + repeat("ab", 7))},
        {"period shifted", bytes_of(repeat("abc", 12)), bytes_of(repeat("bca", 13))},
        {"nothing in common", bytes_of("aaaaaaaaaaaaaaaaaaaa"), bytes_of("bbbbbbbbbbbbbbbbbbbb")},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        expect_minimal(pair.old_data, pair.new_data);
    }
}

TEST(Delta, BodyIsAsSmallAsExhaustiveSearchFindsOnRandomPairs)
{
    std::mt19937 rng(1);
    for (int round = 0; round < 400; ++round) {
        const int alphabet = 2 + round % 2;
        const Bytes old_data =
            random_bytes(rng, std::uniform_int_distribution<std::size_t>(0, 40)(rng), alphabet);
        // Half the new files are edits of the old one, half unrelated.
        const Bytes new_data =
            round % 4 < 2
                ? edited(old_data, rng, 1 + round % 5, alphabet, 6)
                : random_bytes(rng, std::uniform_int_distribution<std::size_t>(0, 40)(rng),
                               alphabet);
        SCOPED_TRACE("round " + std::to_string(round) + ": old \"" +
                     std::string(old_data.begin(), old_data.end()) + "\", new \"" +
                     std::string(new_data.begin(), new_data.end()) + "\"");
        expect_minimal(old_data, new_data);
    }
}

// Longer files: with long repeats, where hundreds of suffixes of the old
// file share long prefixes, so the runs of ranks the matcher carries from
// byte to byte are wide; and with long unique matches.
TEST(Delta, BodyIsAsSmallAsExhaustiveSearchFindsOnLongerFiles)
{
    std::mt19937 rng(2);
    const Bytes unit = random_bytes(rng, 37, 4);
    Bytes blocks;
    for (int k = 0; k < 12; ++k)
        blocks.insert(blocks.end(), unit.begin(), unit.end());
    const Bytes binary = random_bytes(rng, 500, 2);
    const Bytes bytes = random_bytes(rng, 4000, 256);
    const Pair pairs[] = {
        {"one long run", bytes_of(repeat("a", 600)),
         bytes_of(repeat("a", 250) + "b" + repeat("a", 500))},
        {"runs of two lengths", bytes_of(repeat("a", 300) + "b" + repeat("a", 200)),
         bytes_of(repeat("a", 450) + "bb" + repeat("a", 280))},
        {"period two", bytes_of(repeat("ab", 300)),
         bytes_of(repeat("ab", 120) + "a" + repeat("ab", 200))},
        {"repeated block, edited", blocks, edited(blocks, rng, 6, 4, 5)},
        {"two letters, edited", binary, edited(binary, rng, 10, 2, 8)},
        {"random bytes, edited", bytes, edited(bytes, rng, 40, 256, 12)},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        expect_minimal(pair.old_data, pair.new_data);
    }
}

// old_data's suffixes, a position each, sorted the slow way, and where a
// suffix of new_data sorts among them: the longest match of new_data[i..]
// in old_data is with one of the two suffixes it sorts between.
class PlainSuffixes {
public:
    PlainSuffixes(const Bytes& old_data, const Bytes& new_data)
        : old_(old_data), new_(new_data), sorted_(old_data.size())
    {
        for (std::size_t s = 0; s < sorted_.size(); ++s)
            sorted_[s] = s;
        std::sort(sorted_.begin(), sorted_.end(), [&](std::size_t x, std::size_t y) {
            return std::lexicographical_compare(old_.begin() + static_cast<std::ptrdiff_t>(x),
                                                old_.end(),
                                                old_.begin() + static_cast<std::ptrdiff_t>(y),
                                                old_.end());
        });
    }

    using Place = std::vector<std::size_t>::const_iterator;
    Place begin() const { return sorted_.begin(); }
    Place end() const { return sorted_.end(); }

    // The first suffix that does not sort before new_data[i..].
    Place place(std::size_t i) const
    {
        return std::lower_bound(sorted_.begin(), sorted_.end(), i,
                                [&](std::size_t s, std::size_t at) {
                                    return std::lexicographical_compare(
                                        old_.begin() + static_cast<std::ptrdiff_t>(s), old_.end(),
                                        new_.begin() + static_cast<std::ptrdiff_t>(at), new_.end());
                                });
    }

    // The bytes old_data[s..] and new_data[i..] share at their start.
    std::size_t common(std::size_t s, std::size_t i) const
    {
        std::size_t k = 0;
        while (s + k < old_.size() && i + k < new_.size() && old_[s + k] == new_[i + k])
            ++k;
        return k;
    }

private:
    const Bytes& old_;
    const Bytes& new_;
    std::vector<std::size_t> sorted_;
};

// The fewest body bytes that rebuild new_data, for files too long for the
// exhaustive search: the longest match at each position of new_data from a
// plain sorted list of old_data's suffixes, then every copy of every length
// up to it and every insert tried, forwards.
std::uint64_t reference_minimum(const Bytes& old_data, const Bytes& new_data)
{
    const std::size_t n = old_data.size();
    const std::size_t m = new_data.size();
    const PlainSuffixes suffixes(old_data, new_data);
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max() / 2;
    std::vector<std::uint64_t> best(m + 1, kNone);
    best[0] = 0;
    std::uint64_t run_base = kNone;  // min over s <= i of best[s] - s, offset by m
    for (std::size_t i = 0; i <= m; ++i) {
        if (i > 0)
            best[i] = std::min(best[i], run_base + 6 + i - m);
        run_base = std::min(run_base, best[i] + m - i);
        if (i == m || n == 0)
            continue;
        const auto place = suffixes.place(i);
        std::size_t longest = 0;
        if (place != suffixes.end())
            longest = suffixes.common(*place, i);
        if (place != suffixes.begin())
            longest = std::max(longest, suffixes.common(*(place - 1), i));
        for (std::size_t length = 1; length <= longest; ++length)
            best[i + length] = std::min(best[i + length], best[i] + 10);
    }
    return 12 + best[m] + 6;
}

// Files of several of the pieces that the exact method works in, with
// matches across their edges, runs longer than a byte of the LCP array
// holds as it is, of every length across that bound and the first ranges
// above it, a block repeated many times over, and one long block twice,
// whose repeat spreads the bits of PLCP past what a look counts through:
// as small as the reference finds, on one thread or several.
TEST(Delta, BodyIsAsSmallAsTheReferenceFindsOnFilesOfManyPieces)
{
    std::mt19937 rng(4);
    const Bytes random_old = random_bytes(rng, 150'000, 256);
    Bytes runs_old;
    for (int k = 0; k < 40; ++k) {
        const Bytes some = random_bytes(rng, 3'000, 256);
        runs_old.insert(runs_old.end(), some.begin(), some.end());
        runs_old.insert(runs_old.end(), 300 + 40 * static_cast<std::size_t>(k), std::uint8_t{0});
    }
    Bytes blocks_old;
    const Bytes unit = random_bytes(rng, 700, 256);
    for (int k = 0; k < 200; ++k)
        blocks_old.insert(blocks_old.end(), unit.begin(), unit.end());
    Bytes every_run_old;
    for (std::size_t length = 150; length <= 400; ++length) {
        const Bytes some = random_bytes(rng, 300, 256);
        every_run_old.insert(every_run_old.end(), some.begin(), some.end());
        every_run_old.insert(every_run_old.end(), length, std::uint8_t{0});
    }
    // New holds the block twice too, with other bytes between: matches as
    // long as the common prefixes of the copies in old.
    const Bytes before_block = random_bytes(rng, 100'000, 256);
    const Bytes long_block = random_bytes(rng, 8'500, 256);
    Bytes twice_old = before_block;
    Bytes twice_new = edited(before_block, rng, 100, 256, 40);
    for (int k = 0; k < 2; ++k) {
        twice_old.insert(twice_old.end(), long_block.begin(), long_block.end());
        if (k == 1) {
            const Bytes between = random_bytes(rng, 50, 256);
            twice_new.insert(twice_new.end(), between.begin(), between.end());
        }
        twice_new.insert(twice_new.end(), long_block.begin(), long_block.end());
    }
    const Pair pairs[] = {
        {"random bytes, edited", random_old, edited(random_old, rng, 400, 256, 300)},
        {"runs of zeros, edited", runs_old, edited(runs_old, rng, 200, 256, 300)},
        {"a repeated block, edited", blocks_old, edited(blocks_old, rng, 200, 256, 50)},
        {"runs of zeros of every length from 150 to 400, edited", every_run_old,
         edited(every_run_old, rng, 300, 256, 40)},
        {"a long block twice, edited between", twice_old, twice_new},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const Delta delta = make_delta(pair.old_data, pair.new_data, kAmpleMemory);
        EXPECT_FALSE(delta.bounded());
        EXPECT_EQ(patch_body_size(delta.ops), reference_minimum(pair.old_data, pair.new_data));
        expect_sound(pair.old_data, pair.new_data, delta, kAmpleMemory);
    }
}

// Text of words from a small vocabulary, lines indented by runs of spaces:
// its runs of 4 and 8 bytes are found all over, as in source code.
Bytes text_of_words(std::mt19937& rng, std::size_t size)
{
    static const char* const kWords[] = {"return", "const", "function", "value", "this.node", "=",
                                         "if",     "(",     ")",        "{",     "}",         ";",
                                         "name",   "0",     "1",        "type"};
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> indent(0, 6);
    std::string text;
    while (text.size() < size) {
        text += std::string(4 * static_cast<std::size_t>(indent(rng)), ' ');
        for (int k = 0; k < 8; ++k)
            text += std::string(kWords[word(rng)]) + " ";
        text += "\n";
    }
    text.resize(size);
    return bytes_of(text);
}

// Files that differ in a few places are matched along the places where
// they line up, without the suffix array, and the body is as small as the
// reference finds: edits whose new bytes old holds elsewhere, a block of
// old repeated in new, text whose runs are found all over, and the ends of
// the files changed.  Files that do not line up go to the suffix array.
TEST(Delta, FilesThatLineUpAreMatchedAlongThemAsCheaplyAsTheReferenceFinds)
{
    std::mt19937 rng(5);
    const Bytes text = text_of_words(rng, 30'000);
    const Bytes bytes = random_bytes(rng, 40'000, 256);
    Bytes blocks;
    const Bytes unit = random_bytes(rng, 400, 256);
    for (int k = 0; k < 20; ++k)
        blocks.insert(blocks.end(), unit.begin(), unit.end());
    Bytes ends_changed = text;
    ends_changed.front() = '#';
    ends_changed.back() = '#';
    Bytes block_twice = bytes;
    block_twice.insert(block_twice.begin() + 30'000, bytes.begin() + 1'000, bytes.begin() + 3'000);
    Bytes lines_swapped = text;
    std::rotate(lines_swapped.begin() + 20'000, lines_swapped.begin() + 20'700,
                lines_swapped.begin() + 22'000);
    const struct {
        const char* name;
        Bytes old_data;
        Bytes new_data;
        Matcher matcher;
    } pairs[] = {
        {"text, a few edits", text, edited(text, rng, 12, 26, 40), Matcher::aligned},
        {"text, pieces of old elsewhere", text, edited(text, rng, 6, 256, 300), Matcher::aligned},
        {"text, lines moved", text, lines_swapped, Matcher::aligned},
        {"text, first and last byte changed", text, ends_changed, Matcher::aligned},
        {"bytes, a few edits", bytes, edited(bytes, rng, 20, 256, 60), Matcher::aligned},
        {"bytes, a block of old twice", bytes, block_twice, Matcher::aligned},
        {"a repeated block, edited", blocks, edited(blocks, rng, 8, 256, 30), Matcher::aligned},
        {"unrelated bytes", bytes, random_bytes(rng, 40'000, 256), Matcher::suffix_array},
        {"text, edited all over", text, edited(text, rng, 1'000, 26, 8), Matcher::suffix_array},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const Delta delta = make_delta(pair.old_data, pair.new_data, kAmpleMemory);
        EXPECT_EQ(delta.matcher, pair.matcher);
        EXPECT_EQ(patch_body_size(delta.ops), reference_minimum(pair.old_data, pair.new_data));
        expect_sound(pair.old_data, pair.new_data, delta, kAmpleMemory);
    }
}

// Each breakpoint of the suffix array's matches against a plain sorted
// list of old's suffixes: it reaches as far as the longest match, and its
// place in old is that of the one of the two suffixes between which
// new[i..] sorts that shares more with it, the lower on a tie, as a search
// of the whole list finds it, whichever side of a carried match's rank the
// search keeps to; and every match worth a copy that reaches further than
// all before it is one.  Text with short matches all over, searched from both
// sides; bytes of three values, with long runs of ranks; over two pieces.
// And new files so much shorter than old that the sorted suffixes alone
// are searched, every match from its pair's run: short matches, long ones
// carried on and grown, long runs of ranks.
TEST(Delta, ExactMatchesAreThePlacesASearchOfAllSuffixesFinds)
{
    std::mt19937 rng(6);
    const Bytes text = text_of_words(rng, 70'000);
    const Bytes few = random_bytes(rng, 20'000, 3);
    // Pieces of old one after another: a match carried on past where one
    // piece ends may grow with a place of old that goes on as the next
    // begins.
    const auto spliced = [&](const Bytes& data, std::size_t count, std::size_t size) {
        std::uniform_int_distribution<std::size_t> from(0, data.size() - size);
        Bytes out;
        for (std::size_t k = 0; k < count; ++k) {
            const auto begin = data.begin() + static_cast<std::ptrdiff_t>(from(rng));
            out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(size));
        }
        return out;
    };
    const Pair pairs[] = {
        {"text, edited all over", text, edited(text, rng, 2'000, 26, 8)},
        {"text against other text", text, text_of_words(rng, 30'000)},
        {"three letters, edited", few, edited(few, rng, 500, 3, 20)},
        {"short text against long text", text, text_of_words(rng, 2'000)},
        {"pieces of text", text, spliced(text, 40, 50)},
        {"pieces of three letters", few, spliced(few, 20, 30)},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const Bytes& old_data = pair.old_data;
        const Bytes& new_data = pair.new_data;
        const PlainSuffixes suffixes(old_data, new_data);
        Cores cores(0);
        InputPages pages;
        const std::vector<engine::Breakpoints> stretches =
            engine::exact_matches(old_data, new_data, cores, pages);
        std::size_t breakpoints = 0;
        for (const engine::Breakpoints& stretch : stretches) {
            std::size_t next = 0;
            std::size_t furthest = stretch.first;  // every reach before i
            for (std::size_t k = 0; k < stretch.count; ++k) {
                const std::size_t i = stretch.first + k;
                const auto place = suffixes.place(i);
                const std::size_t above = place != suffixes.end() ? suffixes.common(*place, i) : 0;
                const std::size_t below =
                    place != suffixes.begin() ? suffixes.common(*(place - 1), i) : 0;
                const std::size_t reach = i + std::max(above, below);
                const bool further = reach > furthest;
                furthest = std::max(furthest, reach);
                if (!stretch.marked(k)) {
                    // A match worth a copy that reaches further than every
                    // one before it is a breakpoint; a shorter one may not
                    // be, where the table of runs of 4 proves it short.
                    ASSERT_FALSE(further && reach - i >= engine::kWorthCopying) << i;
                    continue;
                }
                const bool upper =
                    place != suffixes.end() && (place == suffixes.begin() || above > below);
                ASSERT_LT(next, stretch.matches.size()) << i;
                const engine::Breakpoints::Match& match = stretch.matches[next++];
                ASSERT_EQ(match.reach, reach) << i;
                ASSERT_EQ(match.at, upper ? *place : *(place - 1)) << i;
            }
            ASSERT_EQ(next, stretch.matches.size());
            breakpoints += next;
        }
        EXPECT_GT(breakpoints, new_data.size() / 100);
    }
}

// Many small edited files, text and bytes of few values, where the first
// matches found miss some that reach further and the doubts take several
// rounds to settle: as small as the reference finds.
TEST(Delta, BodyIsAsSmallAsTheReferenceFindsOnManyEditedFiles)
{
    for (int seed = 0; seed < 1300; ++seed) {
        std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
        const std::size_t size = 500 + static_cast<std::size_t>(seed) % 3000;
        const bool text = seed % 4 < 2;
        const Bytes old_data =
            text ? text_of_words(rng, size) : random_bytes(rng, size, 2 + seed % 3);
        const Bytes new_data = edited(old_data, rng, 1 + seed % 9, seed % 2 == 1 ? 26 : 3, 30);
        const Delta delta = make_delta(old_data, new_data, kAmpleMemory);
        ASSERT_EQ(patch_body_size(delta.ops), reference_minimum(old_data, new_data))
            << "seed " << seed;
        ASSERT_EQ(rebuild(old_data, delta.ops), new_data) << "seed " << seed;
    }
}

// Larger files, each with a few hundred edits: the exact method and the
// bounded matcher both rebuild them, and the bounded matcher, which the
// exact method can never beat, stays close to it.
TEST(Delta, BoundedMatcherRebuildsLargeFilesNearlyAsCompactly)
{
    std::mt19937 rng(3);
    const Bytes random_old = random_bytes(rng, 300'000, 256);
    Bytes repetitive_old(120'000, 0);  // zeros, then one block many times over
    const Bytes unit = random_bytes(rng, 5'000, 256);
    for (int k = 0; k < 30; ++k)
        repetitive_old.insert(repetitive_old.end(), unit.begin(), unit.end());
    const Bytes text_old = random_bytes(rng, 200'000, 3);
    const Pair pairs[] = {
        {"random bytes", random_old, edited(random_old, rng, 300, 256, 200)},
        {"zeros and repeats", repetitive_old, edited(repetitive_old, rng, 300, 256, 200)},
        {"three letters", text_old, edited(text_old, rng, 300, 3, 200)},
        {"new file unrelated", text_old, random_bytes(rng, 50'000, 256)},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const Delta exact = make_delta(pair.old_data, pair.new_data, kAmpleMemory);
        EXPECT_FALSE(exact.bounded());
        expect_sound(pair.old_data, pair.new_data, exact, kAmpleMemory);
        const std::size_t just_short =
            exact_delta_memory(pair.old_data.size(), pair.new_data.size()) - 1;
        for (std::size_t limit : {std::size_t{0}, just_short}) {
            SCOPED_TRACE("memory limit " + std::to_string(limit));
            const Delta bounded = make_delta(pair.old_data, pair.new_data, limit);
            EXPECT_TRUE(bounded.bounded());
            expect_sound(pair.old_data, pair.new_data, bounded, limit);
            EXPECT_LE(patch_body_size(exact.ops), patch_body_size(bounded.ops));
            EXPECT_LE(patch_body_size(bounded.ops), patch_body_size(exact.ops) * 3 / 2);
        }
    }
}

TEST(Delta, ExactMethodRunsWithinTheMemoryItStates)
{
    const Bytes old_data = bytes_of("the old file, the old file");
    const Bytes new_data = bytes_of("the new file, the old file");
    const std::size_t needed = exact_delta_memory(old_data.size(), new_data.size());
    EXPECT_FALSE(make_delta(old_data, new_data, needed).bounded());
    EXPECT_TRUE(make_delta(old_data, new_data, needed - 1).bounded());
    EXPECT_LT(exact_delta_memory(1000, 1000), exact_delta_memory(2000, 1000));
    EXPECT_LT(exact_delta_memory(1000, 1000), exact_delta_memory(1000, 2000));
}

TEST(Delta, BodySizeIsWhatTheArchiveWriterWrites)
{
    const Bytes old_data = bytes_of("0123456789abcdefghij");
    const Bytes new_data = bytes_of("abcdefghij++0123456789--abcdefghij");
    const std::vector<std::vector<PatchOp>> op_lists = {
        {},
        make_delta(old_data, new_data, kAmpleMemory).ops,
        // Empty ops and adjacent inserts still take their bytes.
        {PatchOp::copy(3, 0), PatchOp::insert({}), PatchOp::insert(bytes_of("xyz")),
         PatchOp::insert(bytes_of("w")), PatchOp::copy(0, 20), PatchOp::copy(5, 5)},
    };
    for (const auto& ops : op_lists) {
        SCOPED_TRACE(describe(ops));
        ArchiveWriter bare(1);
        bare.code(2).counted_name("F");
        ArchiveWriter patched(1);
        patched.patch("F", 0, old_data, ops);
        EXPECT_EQ(patch_body_size(ops), patched.bytes().size() - bare.bytes().size());
    }
}

}  // namespace
}  // namespace vorn::maker
