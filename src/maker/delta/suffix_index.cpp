// Making the suffix index (suffix_index.h): the sort, then Phi, PLCP and
// the ranks in the words of the inverse, then the inverse packed.
#include "maker/delta/suffix_index.h"

#include <divsufsort.h>

#include <algorithm>
#include <array>
#include <new>
#include <type_traits>

#include "maker/delta/lcp_tree.h"
#include "maker/delta/threads.h"

namespace vorn::maker::engine {

namespace {

// libdivsufsort's own scratch: its bucket arrays of 256 + 256 * 256 counts.
constexpr std::size_t kSortScratch = (256 + 256 * 256) * sizeof(saidx_t);

// How far ahead Phi, PLCP and the rank pass ask for the lines they will
// read at random.  Their steps are short, so that at kAhead the line asked
// for is not there yet when the step comes to it (on typescript.js's 9 MB,
// the rank pass 110 ms at kAhead, 70 at this).
constexpr std::size_t kFar = 64;

// Marks the first rank's suffix in Phi: no suffix sorts before it.
constexpr auto kFirst = std::numeric_limits<std::uint32_t>::max();

std::uint8_t lcp_code(std::uint32_t value)
{
    if (value < kLcpExact)
        return static_cast<std::uint8_t>(value);
    const auto range =
        std::upper_bound(kLcpFloors.begin(), kLcpFloors.end(), value) - kLcpFloors.begin() - 1;
    return static_cast<std::uint8_t>(kLcpExact + static_cast<std::uint32_t>(range));
}

// Phi, PLCP and then the inverse take a word a position: the words of the
// packed inverse, and for the positions past them a tail, let go once the
// inverse is packed into its own words.
class WorkWords {
public:
    WorkWords(Packed& isa, std::size_t n)
        : head_(isa.word_count()),
          tail_(n > head_ ? n - head_ : 0),
          parts_{isa.words(), tail_.data()}
    {
    }

    // For the passes in text order, where the branch goes the same way
    // all along.
    std::uint32_t& operator()(std::size_t q) const
    {
        return q < head_ ? parts_[0][q] : parts_[1][q - head_];
    }

    // For the passes in rank order, which ask at random, a quarter of the
    // time for the tail: the part is picked without a branch, which would
    // miss that often (Phi and the rank pass on a file of 1.8 MB 14 and 17
    // ms with it, 7 and 9 without).
    std::uint32_t& scattered(std::size_t q) const
    {
        const bool in_tail = q >= head_;
        return parts_[in_tail][q - (in_tail ? head_ : 0)];
    }

private:
    std::size_t head_;
    Unset<std::uint32_t> tail_;
    std::array<std::uint32_t*, 2> parts_;  // the inverse's words, then the tail
};
static_assert(std::is_same_v<saidx_t, std::int32_t>, "SortedSuffixes holds the sort's words");

// libdivsufsort sorts into a word a position.
Unset<saidx_t> sorted_words(std::span<const std::uint8_t> text)
{
    Unset<saidx_t> sorted(text.size());
    if (divsufsort(text.data(), sorted.data(), static_cast<saidx_t>(text.size())) != 0)
        throw std::bad_alloc();
    return sorted;
}

// The sort, packed after.
void sort_suffixes(std::span<const std::uint8_t> text, Packed& sa, Cores& cores)
{
    const std::size_t n = text.size();
    const Unset<saidx_t> sorted = sorted_words(text);
    in_pieces(n, kPiece, cores, [&](std::size_t first, std::size_t last) {
        Packed::Writer out(sa, first);
        for (std::size_t r = first; r < last; ++r)
            out.add(static_cast<std::size_t>(sorted[r]));
        if (last == n)
            out.finish(sa);
    });
}

// Phi: the word of each position, the suffix ranked just before it.
void phi(const Packed& sa, std::size_t n, const WorkWords& word, Cores& cores)
{
    in_pieces(n, kPiece, cores, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            if (r + kFar < last)
                fetch_ahead(&word.scattered(sa[r + kFar]));
            word.scattered(sa[r]) = r == 0 ? kFirst : static_cast<std::uint32_t>(sa[r - 1]);
        }
    });
}

// PLCP from Phi, in place: it falls by at most one from q to q + 1, so it
// is found in text order (sequential where Kasai's method is random; each
// piece starts from 0).
void plcp_from_phi(std::span<const std::uint8_t> text, const WorkWords& word, Cores& cores)
{
    const std::size_t n = text.size();
    in_pieces(n, kPiece, cores, [&](std::size_t first, std::size_t last) {
        std::size_t h = 0;
        for (std::size_t q = first; q < last; ++q) {
            if (q + kFar < last && word(q + kFar) != kFirst)
                fetch_ahead(text.data() + word(q + kFar) + (h > kFar ? h - kFar : 0));
            const std::uint32_t before = word(q);
            if (before == kFirst)
                h = 0;
            else
                h += common_prefix(text.data() + q + h, text.data() + before + h,
                                   n - std::max<std::size_t>(q, before) - h);
            word(q) = static_cast<std::uint32_t>(h);
            if (h > 0)
                --h;
        }
    });
}

// The rank pass reads PLCP[q] in rank order into the LCP array and the
// tree's lowest minima, and puts the rank in its place, each q once.
void rank_pass(SuffixIndex& index, std::size_t n, const WorkWords& word, Cores& cores)
{
    in_pieces(n, kPiece, cores, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            if (r + kFar < last)
                fetch_ahead(&word.scattered(index.suffix(r + kFar)));
            const std::size_t q = index.suffix(r);
            std::uint32_t& at = word.scattered(q);
            const std::uint32_t value = at;
            index.lcp[r] = lcp_code(value);
            std::uint32_t& least = index.minima[r / kLcpFan];
            least = r % kLcpFan == 0 ? value : std::min(least, value);
            at = static_cast<std::uint32_t>(r);
        }
    });
}

}  // namespace

SuffixIndex::SuffixIndex(std::span<const std::uint8_t> text, Cores& cores)
    : sa(text.size()),
      isa(text.size()),
      lcp(text.size()),
      minima((text.size() + kLcpFan - 1) / kLcpFan)
{
    const std::size_t n = text.size();
    sort_suffixes(text, sa, cores);
    const WorkWords word(isa, n);
    phi(sa, n, word, cores);
    plcp_from_phi(text, word, cores);
    plcp_bits = PlcpBits(n, word);
    rank_pass(*this, n, word, cores);
    // In order, each word written only once the ranks it overlays are
    // read.
    Packed::Writer out(isa, 0);
    for (std::size_t q = 0; q < n; ++q)
        out.add(word(q));
    out.finish(isa);
}

std::size_t SuffixIndex::bytes_for(std::size_t n)
{
    const std::size_t packed = Packed::words_for(n) * sizeof(std::uint32_t);
    const std::size_t sorting = n * sizeof(saidx_t) + kSortScratch;
    const std::size_t ranking = std::max(n, Packed::words_for(n)) * sizeof(std::uint32_t) + n +
                                PlcpBits::bytes_for(n) +
                                (n + kLcpFan - 1) / kLcpFan * sizeof(std::uint32_t);
    return std::max(packed + std::max(sorting, ranking), bytes_kept(n));
}

std::size_t SuffixIndex::bytes_kept(std::size_t n)
{
    const std::size_t packed = Packed::words_for(n) * sizeof(std::uint32_t);
    return 2 * packed + n + PlcpBits::bytes_for(n) + tree_entries_above(n) * sizeof(std::uint32_t);
}

SortedSuffixes::SortedSuffixes(std::span<const std::uint8_t> text) : sa(sorted_words(text))
{
}

std::size_t SortedSuffixes::bytes_for(std::size_t n)
{
    return n * sizeof(saidx_t) + kSortScratch;
}

}  // namespace vorn::maker::engine
