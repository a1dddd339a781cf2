// The delta engine's index structures against plain arrays made the slow
// way: the suffix array by std::sort, the LCP array by comparing
// neighbours, PLCP from the two, minima and runs by scanning, on small
// and awkward texts: empty, one byte, runs of one byte, all bytes
// distinct, long repeats, and sizes either side of the widths and blocks
// the structures are cut at.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "maker/delta/lcp_tree.h"
#include "maker/delta/packed.h"
#include "maker/delta/pair_runs.h"
#include "maker/delta/plcp_bits.h"
#include "maker/delta/run_filter.h"
#include "maker/delta/sampled_index.h"
#include "maker/delta/suffix_index.h"
#include "support/support.h"

namespace vorn::maker::engine {
namespace {

using test::bytes_of;
using test::concat;
using test::sample;

struct Text {
    std::string name;
    Bytes bytes;
};

// n bytes of `letters` letters from 'a', without a short period.
Bytes letters(std::size_t n, unsigned count, std::uint32_t seed = 1)
{
    Bytes bytes = sample(n, seed);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>('a' + b % count);
    return bytes;
}

// Texts small enough for the plain arrays, each awkward in its own way.
std::vector<Text> awkward_texts()
{
    Bytes distinct(256);
    std::iota(distinct.begin(), distinct.end(), 0);
    std::reverse(distinct.begin() + 100, distinct.end());
    const Bytes repeated = letters(10000, 3, 7);
    std::vector<Text> texts = {
        {"empty", {}},
        {"one byte", bytes_of("z")},
        {"ends in byte 0", bytes_of(std::string("ab\0", 3))},
        {"ends in byte 255", {1, 255, 255}},
        {"two bytes", bytes_of("ba")},
        {"a run of one byte", Bytes(300, 'a')},
        {"a long run of byte 0", Bytes(5000, 0)},
        {"all bytes distinct", distinct},
        {"two letters", letters(1000, 2)},
        // A long repeat begins: PLCP leaps by thousands within one block.
        {"a long repeat", concat({sample(100, 3), repeated, repeated})},
        {"runs among letters",
         concat({bytes_of("xy"), Bytes(10, 'q'), letters(600, 1), letters(5, 26)})},
    };
    for (std::size_t n :
         {15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 4096, 4097})
        texts.push_back({"random " + std::to_string(n),
                         letters(n, n % 2 == 0 ? 4 : 26, static_cast<std::uint32_t>(n))});
    return texts;
}

std::vector<std::size_t> plain_suffix_array(const Bytes& text)
{
    std::vector<std::size_t> sa(text.size());
    std::iota(sa.begin(), sa.end(), 0);
    std::sort(sa.begin(), sa.end(), [&](std::size_t a, std::size_t b) {
        return std::lexicographical_compare(text.begin() + static_cast<std::ptrdiff_t>(a),
                                            text.end(),
                                            text.begin() + static_cast<std::ptrdiff_t>(b),
                                            text.end());
    });
    return sa;
}

std::size_t plain_common_prefix(const Bytes& text, std::size_t a, std::size_t b)
{
    std::size_t k = 0;
    while (a + k < text.size() && b + k < text.size() && text[a + k] == text[b + k])
        ++k;
    return k;
}

// LCP[r], the common prefix of the suffixes of rank r - 1 and r; LCP[0] = 0.
std::vector<std::size_t> plain_lcp(const Bytes& text, const std::vector<std::size_t>& sa)
{
    std::vector<std::size_t> lcp(sa.size(), 0);
    for (std::size_t r = 1; r < sa.size(); ++r)
        lcp[r] = plain_common_prefix(text, sa[r - 1], sa[r]);
    return lcp;
}

// PLCP[q] = LCP[rank of q].
std::vector<std::size_t> plain_plcp(const std::vector<std::size_t>& sa,
                                    const std::vector<std::size_t>& lcp)
{
    std::vector<std::size_t> plcp(sa.size());
    for (std::size_t r = 0; r < sa.size(); ++r)
        plcp[sa[r]] = lcp[r];
    return plcp;
}

int sign(std::size_t a, std::size_t b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

TEST(DeltaIndex, PackedHoldsEveryValueOfItsWidthWrittenInPiecesInAnyOrder)
{
    for (std::size_t n : {1, 2, 3, 4, 5, 31, 32, 33, 63, 64, 65, 1023, 1024, 1025, 65536, 65537}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Packed::width_for(n), std::max(1, static_cast<int>(std::bit_width(n - 1))));
        std::vector<std::size_t> values(n);
        const Bytes noise = sample(n * 4, static_cast<std::uint32_t>(n));
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t word;
            std::memcpy(&word, noise.data() + 4 * k, 4);
            values[k] = word % n;
        }
        values[n / 2] = n - 1;  // the widest value
        values[0] = 0;
        // Pieces of 32 values begin and end on a word's edge; the last one
        // writes the spare words.
        Packed packed(n);
        constexpr std::size_t kValues = 32;
        const std::size_t pieces = (n + kValues - 1) / kValues;
        for (std::size_t p = pieces; p-- > 0;) {
            const std::size_t first = p * kValues;
            const std::size_t last = std::min(n, first + kValues);
            Packed::Writer out(packed, first);
            for (std::size_t k = first; k < last; ++k)
                out.add(values[k]);
            if (last == n)
                out.finish(packed);
        }
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_EQ(packed[k], values[k]) << k;
    }
}

TEST(DeltaIndex, PlcpBitsGiveEveryCommonPrefixInTextOrder)
{
    bool saw_wide_block = false;
    for (const Text& text : awkward_texts()) {
        SCOPED_TRACE(text.name);
        const std::size_t n = text.bytes.size();
        const std::vector<std::size_t> sa = plain_suffix_array(text.bytes);
        const std::vector<std::size_t> plcp = plain_plcp(sa, plain_lcp(text.bytes, sa));
        const PlcpBits bits(n, [&](std::size_t q) { return plcp[q]; });
        for (std::size_t q = 0; q < n; ++q)
            ASSERT_EQ(bits.at(q), plcp[q]) << q;
        // A block whose set bits spread past kWide keeps its values whole.
        for (std::size_t q = 0; q + PlcpBits::kBlock < n; q += PlcpBits::kBlock)
            saw_wide_block |=
                plcp[q + PlcpBits::kBlock] + 2 * PlcpBits::kBlock - plcp[q] > PlcpBits::kWide;
    }
    EXPECT_TRUE(saw_wide_block) << "no text reaches the blocks kept whole";
}

void expect_minima_as_plain(const std::vector<std::uint32_t>& minima,
                            const std::vector<std::size_t>& lcp)
{
    for (std::size_t node = 0; node < minima.size(); ++node) {
        const auto first = lcp.begin() + static_cast<std::ptrdiff_t>(node * kLcpFan);
        const auto last =
            lcp.begin() + static_cast<std::ptrdiff_t>(std::min(lcp.size(), (node + 1) * kLcpFan));
        ASSERT_EQ(minima[node], *std::min_element(first, last)) << node;
    }
}

// The index's arrays against the plain ones: each suffix and its rank, and
// each LCP value as it compares with any length, exactly where it is
// small; and the least LCP of each kLcpFan ranks.
void expect_index_as_plain(const Bytes& text, Cores& cores)
{
    const std::size_t n = text.size();
    const std::vector<std::size_t> sa = plain_suffix_array(text);
    const std::vector<std::size_t> lcp = plain_lcp(text, sa);
    const SuffixIndex index(text, cores);
    ASSERT_EQ(index.minima.size(), (n + kLcpFan - 1) / kLcpFan);
    for (std::size_t r = 0; r < n; ++r) {
        ASSERT_EQ(index.suffix(r), sa[r]) << r;
        ASSERT_EQ(index.isa[sa[r]], r) << r;
        if (lcp[r] < kLcpExact) {
            ASSERT_EQ(index.lcp_against(r, 0), lcp[r]) << r;
        }
        for (std::size_t v : {std::size_t{0}, lcp[r] - std::min<std::size_t>(lcp[r], 1), lcp[r],
                              lcp[r] + 1, std::size_t{kLcpExact - 1}, std::size_t{kLcpExact},
                              std::size_t{300}, std::size_t{9999}, n})
            ASSERT_EQ(sign(index.lcp_against(r, v), v), sign(lcp[r], v)) << r << " against " << v;
    }
    expect_minima_as_plain(index.minima, lcp);
}

TEST(DeltaIndex, SuffixIndexIsThePlainSuffixArrayItsInverseAndLcp)
{
    for (const Text& text : awkward_texts()) {
        SCOPED_TRACE(text.name);
        if (text.bytes.empty())
            continue;  // the exact matcher makes no index of an empty file
        Cores none(0);
        expect_index_as_plain(text.bytes, none);
    }
}

TEST(DeltaIndex, SuffixIndexOfManyPiecesIsTheSameOnSeveralThreads)
{
    // Pieces of kPiece ranks and positions, the last one short; a repeat
    // across the first edge, so that a piece starts inside a long common
    // prefix.
    const Bytes repeat = letters(3000, 4, 11);
    const Bytes text = concat(
        {letters(kPiece - 1000, 4, 12), repeat, letters(kPiece, 3, 13), repeat, bytes_of("end")});
    for (std::size_t free : {0, 3}) {
        SCOPED_TRACE(free);
        Cores cores(free);
        expect_index_as_plain(text, cores);
    }
}

// For each rank (every 7th of a large text) and lengths about its own LCP
// and the coded ones, the nearest rank either way whose LCP is below the
// length, by a scan.
void expect_tree_as_plain(const Bytes& text)
{
    const std::size_t n = text.size();
    const std::vector<std::size_t> lcp = plain_lcp(text, plain_suffix_array(text));
    Cores none(0);
    SuffixIndex index(text, none);
    const LcpMinTree tree(index);
    const std::size_t step = n > 1000 ? 7 : 1;
    for (std::size_t r = 0; r < n; r += step) {
        for (std::size_t t : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                              std::max<std::size_t>(lcp[r], 1), lcp[r] + 1, std::size_t{kLcpExact},
                              std::size_t{kLcpExact + 1}, std::size_t{500}, n}) {
            std::size_t before = r;
            while (lcp[before] >= t)
                --before;
            std::size_t after = r + 1;
            while (after < n && lcp[after] >= t)
                ++after;
            ASSERT_EQ(tree.last_below(r, static_cast<std::uint32_t>(t)), before)
                << r << " below " << t;
            ASSERT_EQ(tree.next_below(r, static_cast<std::uint32_t>(t)), after)
                << r << " below " << t;
        }
    }
}

TEST(DeltaIndex, LcpTreeFindsTheNearestRankBelowEachLengthEitherWay)
{
    for (const Text& text : awkward_texts()) {
        SCOPED_TRACE(text.name);
        if (!text.bytes.empty())
            expect_tree_as_plain(text.bytes);
    }
}

TEST(DeltaIndex, PairRunsAreTheRanksOfTheSuffixesThatBeginWithEachPair)
{
    for (const Text& text : awkward_texts()) {
        SCOPED_TRACE(text.name);
        const Bytes& t = text.bytes;
        const std::vector<std::size_t> sa = plain_suffix_array(t);
        const PairRuns runs(t);
        for (unsigned p = 0; p < PairRuns::kPairs; ++p) {
            const std::uint8_t pair[2] = {static_cast<std::uint8_t>(p >> 8),
                                          static_cast<std::uint8_t>(p)};
            const auto sorts_before = [&](std::size_t s) {
                return std::lexicographical_compare(t.begin() + static_cast<std::ptrdiff_t>(s),
                                                    t.end(), pair, pair + 2);
            };
            const auto begins_with = [&](std::size_t s) {
                return t.size() - s >= 2 && t[s] == pair[0] && t[s + 1] == pair[1];
            };
            const auto first = std::partition_point(sa.begin(), sa.end(), sorts_before);
            const auto end = std::partition_point(first, sa.end(), begins_with);
            const auto [run_first, run_end] = runs.ranks(pair[0], pair[1]);
            ASSERT_EQ(run_first, static_cast<std::size_t>(first - sa.begin())) << p;
            ASSERT_EQ(run_end, static_cast<std::size_t>(end - sa.begin())) << p;
        }
    }
}

template <std::size_t kLength>
void expect_filter_holds_every_run(const Bytes& text)
{
    const RunFilter<kLength> filter(text);
    for (std::size_t s = 0; s + kLength <= text.size(); ++s)
        ASSERT_TRUE(filter.may_hold(text.data() + s)) << s;
    // A text too short for any run sets no bit.
    if (text.size() < kLength) {
        const Bytes other = sample(kLength, 5);
        EXPECT_FALSE(filter.may_hold(other.data()));
        EXPECT_FALSE(filter.may_hold(Bytes(kLength, 'a').data()));
    }
}

TEST(DeltaIndex, RunFiltersHoldEveryRunOfTheText)
{
    for (const Text& text : awkward_texts()) {
        SCOPED_TRACE(text.name);
        expect_filter_holds_every_run<4>(text.bytes);
        expect_filter_holds_every_run<8>(text.bytes);
        expect_filter_holds_every_run<16>(text.bytes);
    }
}

// Each chain by its first position: every sampled position is in the
// chain that its key leads to, in order, and in no other.
void expect_chains_of_every_sampled_position(const Bytes& text, std::size_t every,
                                             std::size_t heads)
{
    InputPages unlimited;
    const SampledIndex index(text, every, heads, unlimited);
    std::size_t sampled = 0;
    std::map<std::uint32_t, std::vector<std::uint32_t>> chains;
    for (std::size_t p = 0; p + kKey <= text.size(); p += every, ++sampled) {
        const std::uint32_t head = index.first(text.data() + p);
        ASSERT_NE(head, SampledIndex::kNone) << p;
        std::vector<std::uint32_t>& chain = chains[head];
        if (chain.empty())
            for (std::uint32_t c = head; c != SampledIndex::kNone; c = index.next(c))
                chain.push_back(c);
        EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end())) << p;
        EXPECT_TRUE(std::binary_search(chain.begin(), chain.end(), static_cast<std::uint32_t>(p)))
            << p;
    }
    std::size_t chained = 0;
    for (const auto& [head, chain] : chains)
        chained += chain.size();
    EXPECT_EQ(chained, sampled);
}

TEST(DeltaIndex, SampledIndexChainsEverySampledPositionOnceInOrder)
{
    for (const Text& text : awkward_texts()) {
        for (std::size_t every : {1, 3, 8}) {
            for (std::size_t heads : {2, 1024}) {
                SCOPED_TRACE(text.name + ", every " + std::to_string(every) + ", " +
                             std::to_string(heads) + " heads");
                expect_chains_of_every_sampled_position(text.bytes, every, heads);
            }
        }
    }
}

}  // namespace
}  // namespace vorn::maker::engine
