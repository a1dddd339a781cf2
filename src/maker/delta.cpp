// The delta engine: the cheapest patch body that rebuilds the new file
// from the old one.
//
// WHAT IS MINIMISED.  A body costs 18 bytes (header and end), 10 for each
// copy of old bytes whatever its length, and 6 plus its length for each
// insert.  A copy may take any range of the old file.
//
// 1. LONGEST MATCHES.  For each position i of the new file, M(i) is the
//    length of the longest prefix of new[i..] found anywhere in old, and
//    at(i) one place where it is found; reach(i) = i + M(i).  Every prefix
//    of a match is a match, so these are all the copies the cheapest body
//    ever needs.  A copy of fewer than 4 bytes costs more than inserting
//    them (10 against at most 6 + 3), so where M(i) < 4 a shorter match
//    serves as well, as long as reach never falls (see 2).  The matches
//    come from the suffix array SA of old (libdivsufsort), its inverse
//    ISA, and the LCP array, LCP[r] = the common prefix of the suffixes of
//    rank r-1 and r (by the Phi method of Kaerkkaeinen, Manzini and
//    Puglisi).  SA and ISA are packed to the bits a position needs; LCP
//    is a byte a rank, a value below 192 as it is and a larger one as the
//    code of a range some 30% wide, and a comparison that the range does
//    not decide looks the value up in PLCP, its text-order twin, kept as
//    2n bits (PlcpBits).  The suffixes that begin with a given string hold one run
//    of ranks [lo, hi]; for each pair of bytes a table of 65536 + 1 counts,
//    from one pass over old, gives that run at once.  Walking i forwards
//    we keep the run of the l bytes new[i..i+l) known to match, l <= M(i):
//    - start afresh, with nothing carried from i-1: first a table of bits,
//      one set for a hash of each run of 4 bytes in old (4 to 8 bits per
//      byte of old), is asked about new[i..i+4).  A clear bit proves
//      M(i) < 4: then reach(i) = max(i, reach(i-1)), the match of i-1 one
//      byte shorter, with no search (but not where a piece begins, since
//      its i-1 is another piece's).  Otherwise the run is that of the pair
//      new[i..i+2), l = 2; when no suffix begins with the pair, M(i) <= 1,
//      and the run is the two suffixes either side of where the pair
//      sorts, l = 0.  Either run holds the place where new[i..] sorts in
//      the whole of SA, so the search below finds what it would find there.
//    - extend: if the run is one suffix, compare it with new directly,
//      eight bytes at a time.  Otherwise search the run for where new[i..]
//      sorts; the longest match is with one of the two suffixes it sorts
//      between.  A binary search narrows the run to 16 suffixes, each
//      probe comparing from the common prefix already known with both ends
//      of the range (never below l); then a walk up the LCP array finds
//      the place, touching the text only where the common prefix grows.
//    - carry to i+1: drop the first byte.  The suffix at(i)+1 begins with
//      new[i+1..i+M(i)), l = M(i)-1 bytes, and since M(i+1) >= M(i) - 1
//      nothing is lost; it stops at the same byte of new, E = i + M(i),
//      so it can only be beaten by a suffix that begins with those l bytes
//      and goes on with new[E].  Two things prove in turn that none
//      does, each without a look at the ranks: the table of bits above,
//      when old lacks the 4 bytes that end at E; a second one, of the runs
//      of 8 bytes, when old lacks the 8 that end at E and l >= 7.
//      Otherwise the run of the l bytes is the ranks around ISA[at] whose
//      LCP stays at least l, which a tree of minima over the LCP array (16
//      to a node, the levels above it in full) finds in O(16 log16 n)
//      steps, and it is searched as above; where the suffix at is the only
//      one with those l bytes, the tree's first look, at its two
//      neighbours' LCP, tells so.
//      When 2 bytes or fewer would be carried, i+1 starts afresh instead:
//      the pair's run is the one the tree would find, or holds the place
//      it would search for.
//    Cost: a step is at most one tree search; a search O(log n) probes,
//    each comparing at most M(i) - l + 1 bytes, where M(i) - l summed over
//    all i is at most 2m.  O(m log n) for a new file of m bytes, after the
//    O(n log n) sort and the O(n) LCP of an old file of n bytes.  The
//    passes that read one array in order and another at random (the LCP
//    array's making, the tree's first look) ask for the random one's line
//    some steps ahead, which on a large file takes most of their time off.
//
// 2. THE CHEAPEST BODY.  Dynamic programming over the positions j of new:
//    A[j] = the cheapest body of new[0..j) whose last op is a copy (A[0] =
//    0, the empty body), B[j] = the cheapest whose last op is an insert,
//    opt[j] = min(A[j], B[j]).
//      B[j] = min(B[j-1] + 1, A[j-1] + 7)   the run grows, or a run starts
//      A[j] = 10 + min { opt[i] : i < j <= reach(i) }
//    Cutting the last byte off a body never makes it dearer, so opt never
//    falls as j grows; and reach(i+1) >= reach(i).  Hence the best copy
//    into j comes from the smallest i with reach(i) >= j, a breakpoint: a
//    position whose reach is further than that of every one before it.
//    Only breakpoints are kept of the matches, as they are found: a bit
//    for each position and the reach and place of each breakpoint (on
//    real files one position in twenty or fewer).  Walking j forwards, the
//    breakpoints before j that reach j are grouped by their opt; each has
//    opt(i) <= A[i] <= opt(smallest) + 10, so there are at most 11 groups,
//    and the first gives A[j]: O(m).  A copy of fewer than 4 bytes from i
//    into j gives A[j] = opt[i] + 10 > opt[i] + 6 + (j - i) >= B[j]: it
//    neither ends the cheapest body into j nor starts a run after it, so
//    where 1 leaves such a match shorter, opt and every choice come out
//    the same.  Two bits a position keep the choices; walking back from
//    j = m rebuilds the ops, the breakpoint each copy comes from found by
//    walking back over them as j falls.  A run that starts after an insert
//    would cost 6 more than growing it, so inserts always come out as one
//    run, and no op is empty.  Ties go the same way every time: a copy
//    before an insert at equal cost, a growing run before a new one, and
//    of two places the one carried on, or in a search the lower ranked.
//
//    Memory, for an old file of n bytes and w = the bits of n - 1 (26 for
//    32 to 64 MiB): SA and ISA, w/8 bytes each per old byte; LCP, 1;
//    PLCP's bits, a quarter, with where every 64th lies and the values of
//    the few blocks of 64 that a long repeat spreads over more than 8192
//    bits, at most 1/16 more each; the tree, 1/15 of 4 bytes; the
//    two tables of bits, 1/2 to 1 byte per old byte each; the pair table,
//    256 KiB; the breakpoints, an eighth of a byte per new byte and 8
//    bytes each (at most one a position); then, once the index is gone,
//    the choices, a quarter of a byte per new byte.  While the index is
//    made, the sort takes 4 bytes per old byte beside the packed SA, and
//    Phi, PLCP and the ranks 4, in ISA's words and a tail let go once ISA
//    is packed.  The new file's pages go once the pieces before them are
//    finished (InputPages), where the caller can let them go.  On Debian's
//    libnode108 (47 MB, two security releases) the peak, old's pages in
//    it, is about 11.3 bytes per byte of the larger file.  The large arrays are not cleared before they are
//    written, and ask for huge pages: SA is sorted and read at random.
//
//    Threads: the LCP and inverse arrays are built, and the matches
//    found, in pieces of 64 KiB; a piece of new starts with nothing known,
//    and marks the breakpoints of its own (the choosing drops those that
//    an earlier piece's match reaches past).  The calling thread takes
//    pieces, and so does one more thread for each core that it finds free
//    (Cores) while pieces remain.  The pieces are the same on any number
//    of threads, and so are the ops.  The sort and the choosing run on
//    one; the pair and bit tables are made beside the sort when a core is
//    free.
//
// 3. BOUNDED MEMORY.  When the suffix array and its companions, with both
//    files, would not fit the memory limit, the matches come from an index
//    of old sized to the limit: every s-th position (s the least that fits
//    a head and a link of 4 bytes each per indexed position in 3/8 of the
//    limit) chained in buckets by a hash of its 8 bytes, the first position
//    first (in a run of repeated bytes, the one that matches furthest).  New is walked in windows of limit/80 positions (at least 64
//    KiB): a position whose carried match holds fewer than 64 more bytes
//    is looked up: first the place in old as far from it as the last match
//    found was (files that differ in a few places line up along it), then
//    up to 16 candidates of its bucket, the longest kept and extended
//    backwards within the window.  A match of s + 7
//    bytes or more holds an indexed position, so it is found.  No match
//    reaches past its window; one that runs to the end is carried on into
//    the next.  The dynamic programming of 2 chooses each window's steps
//    on its own; where a window's last step and the next one's first are
//    both inserts, or copies of adjacent old ranges, they become one.  The
//    files' pages read are let go (InputPages) after a quarter of the
//    limit, so that a file larger than memory is never resident whole.
//
// 4. FILES THAT LINE UP.  Most new files are old ones changed in a few
//    places, and there sorting the whole old file costs far more than
//    finding the matches, which lie where the files line up.  So the exact
//    method first tries without the suffix array, and proves that what it
//    finds is as good, else gives way to 1 (on one thread either way):
//    - the matches come as in 3, the whole of new one window, from an index
//      of every 8th position of old; a match that reaches further than any
//      before is carried back to where it starts.  Their breakpoints give
//      R(i), the furthest a match from i or before reaches, no more than
//      the true one.  Where no match worth a copy from any i passes R(i),
//      R is the true one, and the body chosen from it the cheapest.
//    - two facts bound M.  M(i) <= M(x) + x - i for x >= i, as a match from
//      i holds one from x.  And a match from x that passes R(x) and is
//      worth a copy holds its first max(4, R(x) - x + 1) bytes, up to 8:
//      the key of x.  A probe of x finds the longest match of new[x..]
//      among the places of old that share its key, which is M(x) when it
//      is at least the key, and otherwise M(x) < key.
//    - in rounds: all of new starts in doubt.  In each run of positions in
//      doubt that share one R(i), the last x with R(i) - x >= 7 is probed,
//      which when it is no breakpoint bounds all before it, and each
//      position after x.  A probe whose match passes R(x) is a breakpoint,
//      carried back to where its match starts.  A position i stays in
//      doubt while the least of x + M(x) over the probes x >= i passes
//      both R(i) and i + 3; those are probed in the next round.  A round
//      is one pass over old: a table of bits of the hashes of the keys'
//      first 4 bytes turns most places away at once.
//    - where more than one position in 1024 so far is a breakpoint, more
//      than one in 32 is probed at once, the compares pass 4 words of 8
//      bytes per byte of the files, or doubts remain after 6 rounds, the
//      files do not line up well enough: the suffix array does the job.
//      Files that do not line up are told within the first few thousand
//      positions, the index of old made.
//    On files that differ in a few places this is a few passes over them,
//    in about one byte of memory per byte of old.
#include "maker/delta.h"

#include <divsufsort.h>
#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vorn::maker {

namespace {

constexpr std::uint64_t kBodyFrame = 12 + 6;  // the patch header and PATCH_END with its CRC
constexpr std::uint32_t kCopyCost = 10;       // code, offset, length
constexpr std::uint32_t kInsertCost = 6;      // code, length; then the data

// The page size that InputPages counts in.
constexpr std::size_t kPageBytes = 4096;

// A copy of fewer bytes than this costs more than inserting them, even as a
// run of its own; one of this many costs the same.
constexpr std::size_t kWorthCopying = kCopyCost - kInsertCost;

// libdivsufsort's own scratch: its bucket arrays of 256 + 256 * 256 counts.
constexpr std::size_t kSortScratch = (256 + 256 * 256) * sizeof(saidx_t);

// The length of the common prefix of a[0..limit) and b[0..limit).
std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit)
{
    std::size_t k = 0;
    for (; k + 8 <= limit; k += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little)
                return k + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
            else
                return k + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
        }
    }
    while (k < limit && a[k] == b[k])
        ++k;
    return k;
}

// Of a word read from memory, the number its first k bytes make, 1 <= k <= 8.
std::uint64_t cut_to(std::uint64_t word, std::size_t k)
{
    if (k == 8)
        return word;
    if constexpr (std::endian::native == std::endian::little)
        return word & ((std::uint64_t{1} << (8 * k)) - 1);
    else
        return word >> (64 - 8 * k);
}

// The slot of hash h in a table of 2^(64 - shift) slots, by the top bits
// of its product with 2^64 / phi (Fibonacci hashing), which spreads hashes
// that differ only in their low bits.
std::size_t fibonacci_slot(std::uint64_t h, int shift)
{
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15) >> shift);
}

// Runs body(first, last) over [0, count) in pieces of `piece`, on this
// thread and on one more for each core found free before each piece, while
// pieces remain for it.  The pieces are the same however many threads run
// them, so that nothing but the time depends on the count.
template <class Body>
void in_pieces(std::size_t count, std::size_t piece, Cores& cores, const Body& body)
{
    const std::size_t pieces = (count + piece - 1) / piece;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < pieces;)
            body(k * piece, std::min(count, (k + 1) * piece));
    };
    std::vector<std::jthread> helpers;
    for (std::size_t k; (k = next.fetch_add(1)) < pieces;) {
        while (next.load() + helpers.size() < pieces && cores.take()) {
            try {
                helpers.emplace_back([&] {
                    work();
                    cores.give_back();
                });
            } catch (...) {
                cores.give_back();
                throw;
            }
        }
        body(k * piece, std::min(count, (k + 1) * piece));
    }
}

// Asks the system to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages.  The suffix array is sorted, and read, at random: with
// 4 KiB pages most of those reads would miss the address cache too, and
// every 4 KiB of a fresh array would take a fault of its own.
void advise_huge_pages(void* data, std::size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (first < last)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// An array of n values that the code writes before it reads any.  Unlike
// a std::vector it does not set them to zero first, a pass that costs
// about as much as filling arrays this large does; and it asks for huge
// pages.
template <class T>
class Unset {
public:
    explicit Unset(std::size_t n) : values_(std::make_unique_for_overwrite<T[]>(n)), size_(n)
    {
        advise_huge_pages(values_.get(), n * sizeof(T));
    }

    T& operator[](std::size_t k) { return values_[k]; }
    const T& operator[](std::size_t k) const { return values_[k]; }
    T* data() { return values_.get(); }
    std::span<const T> view() const { return {values_.get(), size_}; }

private:
    std::unique_ptr<T[]> values_;
    std::size_t size_;
};

// The work of the exact method is cut at multiples of this many bytes.
constexpr std::size_t kPiece = std::size_t{1} << 16;

// Passes that go through one array in order and another at random ask for
// the random one's line this many steps ahead, so that its misses overlap
// rather than follow one another.
constexpr std::size_t kAhead = 16;

template <class T>
void fetch_ahead(const T* at)
{
    __builtin_prefetch(at);
}

// Runs main on this thread and, when it is worth a thread and a core is
// free, beside on a thread of its own at the same time, otherwise after
// main; either one's exception comes out here.
template <class Main, class Beside>
void side_by_side(Cores& cores, bool worth_a_thread, const Main& main, const Beside& beside)
{
    if (!worth_a_thread || !cores.take()) {
        main();
        beside();
        return;
    }
    std::exception_ptr failure;
    try {
        const std::jthread helper([&] {
            try {
                beside();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        main();
    } catch (...) {
        cores.give_back();
        throw;
    }
    cores.give_back();
    if (failure)
        std::rethrow_exception(failure);
}

// The exact matcher's binary searches stop at this many suffixes.
constexpr std::size_t kScan = 16;

// For each position i of the new file from first on, count of them, a
// match: new[i..reach) equals old[at..), reach = i when there is none, at
// entry i - first.  reach never decreases.
struct Matches {
    Matches(std::size_t first_position, std::size_t positions)
        : first(first_position), count(positions), reach(positions), at(positions)
    {
    }
    std::size_t first;
    std::size_t count;
    Unset<std::uint32_t> reach;
    Unset<std::uint32_t> at;
};

// The cheapest body copies only from breakpoints, the positions of new
// whose match reaches further than that of any position before them (step
// 2 of the comment above), so the matcher hands on no more: for a stretch
// of new, a bit for each position that is one (within the stretch: a
// stretch that begins inside an earlier one's match may mark some that the
// choosing then drops), and the match of each, in order.  Eight bytes a
// breakpoint and a bit a position: even a file all of breakpoints takes
// no more than its matches.
struct Stretch {
    struct Match {
        std::uint32_t reach;
        std::uint32_t at;
    };

    Stretch(std::size_t first_position, std::size_t positions)
        : first(first_position), count(positions), marks((positions + 63) / 64)
    {
    }

    bool marked(std::size_t k) const { return (marks[k / 64] >> (k % 64) & 1) != 0; }

    // A breakpoint at position first + k, after any marked so far.
    void add(std::size_t k, std::size_t reach, std::size_t at)
    {
        marks[k / 64] |= std::uint64_t{1} << (k % 64);
        matches.push_back({static_cast<std::uint32_t>(reach), static_cast<std::uint32_t>(at)});
    }

    // Bytes that a stretch of this many positions takes at most.
    static std::size_t bytes_for(std::size_t positions)
    {
        return positions / 8 + positions * sizeof(Match) * 65 / 64 + 1024;
    }

    std::size_t first;
    std::size_t count;
    std::vector<std::uint64_t> marks;
    // In blocks that are never copied as they grow, so that a stretch of
    // many breakpoints takes no more than bytes_for says.
    std::deque<Match> matches;
};

// Positions of old, or ranks, of the fewest bits that hold n - 1, packed
// into 32-bit words: a file of under 2^26 bytes takes 26 bits a position
// where a word would take 32.  Two words more than the bits need, so that
// a value is read with one load of 8 bytes.
class Packed {
public:
    static unsigned width_for(std::size_t n)
    {
        return std::max(1u, static_cast<unsigned>(std::bit_width(std::max<std::size_t>(n, 1) - 1)));
    }
    static std::size_t words_for(std::size_t n) { return (n * width_for(n) + 31) / 32 + 2; }

    explicit Packed(std::size_t n)
        : words_(words_for(n)), width_(width_for(n)), mask_((std::uint64_t{1} << width_) - 1)
    {
    }

    std::size_t operator[](std::size_t k) const
    {
        const std::size_t bit = k * width_;
        std::uint64_t value;
        std::memcpy(&value, &words_[bit / 32], sizeof value);
        return static_cast<std::size_t>(value >> (bit % 32) & mask_);
    }

    // The first word that value k lies in, to ask for its line.
    const std::uint32_t* word_of(std::size_t k) const { return &words_[k * width_ / 32]; }

    std::uint32_t* words() { return words_.data(); }
    std::size_t word_count() const { return words_.view().size(); }

    // Writes values first, first + 1, ... in order into the words from the
    // one that value first begins, each word once, when it is full: a
    // piece of values that begins and ends on a word's edge touches no
    // word of another, and a word is written only after each value that
    // begins before its end has been handed in.
    class Writer {
    public:
        Writer(Packed& packed, std::size_t first)
            : out_(packed.words() + first * packed.width_ / 32), width_(packed.width_)
        {
        }

        void add(std::size_t value)
        {
            pending_ |= static_cast<std::uint64_t>(value) << bits_;
            bits_ += width_;
            if (bits_ >= 32) {
                *out_++ = static_cast<std::uint32_t>(pending_);
                pending_ >>= 32;
                bits_ -= 32;
            }
        }

        // The last word, part full, and the spare ones after the end.
        void finish(const Packed& packed)
        {
            const std::uint32_t* end = packed.words_.view().data() + packed.word_count();
            for (; out_ < end; pending_ = 0)
                *out_++ = static_cast<std::uint32_t>(pending_);
        }

    private:
        std::uint32_t* out_;
        unsigned width_;
        std::uint64_t pending_ = 0;
        unsigned bits_ = 0;
    };

private:
    Unset<std::uint32_t> words_;
    unsigned width_;
    std::uint64_t mask_;
};

// The common prefixes that a byte of the LCP array is too small for, from
// PLCP in text order (PLCP[q], the common prefix of suffix q with the one
// ranked just before it).  PLCP[q] + q never falls as q grows, since
// PLCP[q + 1] >= PLCP[q] - 1, and is at most n: so the bits PLCP[q] + 2q,
// one set for each q, fit in 2n, and PLCP[q] is where the q-th set bit
// lies, less 2q.  Where every kBlock-th set bit lies is kept, and a look
// counts set bits on from there; a block of kBlock positions whose bits
// spread over more than kWide (a long repeat begins in it) keeps its values
// whole instead, so that no look reads more than kWide bits.  Fewer than
// 2n / kWide blocks can spread so far, whatever the text.
class PlcpBits {
public:
    static constexpr std::size_t kBlock = 64;
    static constexpr std::size_t kWide = 64 * 128;

    // Bytes the bits of a text of n bytes take at most.
    static std::size_t bytes_for(std::size_t n)
    {
        const std::size_t wide = 2 * n / kWide + 1;
        return words_for(n) * sizeof(std::uint64_t) + (blocks_for(n) + 1) * sizeof(std::uint32_t) +
               wide * (kBlock + 1) * sizeof(std::uint32_t);
    }

    PlcpBits() = default;

    // From plcp(q) for each q < n.
    template <class Plcp>
    PlcpBits(std::size_t n, const Plcp& plcp) : words_(words_for(n)), starts_(blocks_for(n) + 1)
    {
        for (std::size_t q = 0; q < n; ++q) {
            const std::size_t bit = plcp(q) + 2 * q;
            words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
            if (q % kBlock == 0)
                starts_[q / kBlock] = static_cast<std::uint32_t>(bit);
        }
        starts_.back() = static_cast<std::uint32_t>(2 * n);
        const auto wide = [&](std::size_t block) { return starts_[block + 1] - starts_[block] > kWide; };
        std::size_t count = 0;
        for (std::size_t block = 0; block + 1 < starts_.size(); ++block)
            count += wide(block) ? 1 : 0;
        wide_blocks_.reserve(count);
        wide_values_.reserve(count * kBlock);
        for (std::size_t block = 0; block + 1 < starts_.size(); ++block) {
            if (!wide(block))
                continue;
            wide_blocks_.push_back(static_cast<std::uint32_t>(block));
            for (std::size_t q = block * kBlock; q < (block + 1) * kBlock; ++q)
                wide_values_.push_back(q < n ? plcp(q) : 0);
        }
    }

    // PLCP[q].
    std::size_t at(std::size_t q) const
    {
        const std::size_t block = q / kBlock;
        const std::size_t start = starts_[block];
        if (starts_[block + 1] - start > kWide) {
            const auto slot = std::lower_bound(wide_blocks_.begin(), wide_blocks_.end(), block) -
                              wide_blocks_.begin();
            return wide_values_[static_cast<std::size_t>(slot) * kBlock + q % kBlock];
        }
        // The (q % kBlock)-th set bit from the block's first.
        std::size_t k = q % kBlock;
        std::size_t w = start / 64;
        std::uint64_t word = words_[w] & (~std::uint64_t{0} << (start % 64));
        for (std::size_t c; k >= (c = ones(word));)
            k -= c, word = words_[++w];
        return w * 64 + select(word, k) - 2 * q;
    }

private:
    static std::size_t words_for(std::size_t n) { return 2 * n / 64 + 2; }

    // The set bits of each byte of x, in a few steps on any x86-64, where
    // std::popcount calls a library routine unless the build asks for the
    // instruction.
    static std::uint64_t byte_ones(std::uint64_t x)
    {
        x -= x >> 1 & 0x5555555555555555;
        x = (x & 0x3333333333333333) + (x >> 2 & 0x3333333333333333);
        return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
    }

    static std::size_t ones(std::uint64_t x)
    {
        return static_cast<std::size_t>(byte_ones(x) * 0x0101010101010101 >> 56);
    }

    // Where the k-th set bit of word lies, counting from 0; word has more.
    static std::size_t select(std::uint64_t word, std::size_t k)
    {
        // Byte b of upto: the set bits of bytes 0 to b.
        const std::uint64_t upto = byte_ones(word) * 0x0101010101010101;
        std::size_t byte = 0;
        while ((upto >> (8 * byte) & 0xFF) <= k)
            ++byte;
        if (byte > 0)
            k -= upto >> (8 * byte - 8) & 0xFF;
        word >>= 8 * byte;
        for (; k > 0; --k)
            word &= word - 1;
        return 8 * byte + static_cast<std::size_t>(std::countr_zero(word));
    }
    static std::size_t blocks_for(std::size_t n) { return (n + kBlock - 1) / kBlock; }

    std::vector<std::uint64_t> words_;
    std::vector<std::uint32_t> starts_;  // where the set bit of each block's first lies; then 2n
    std::vector<std::uint32_t> wide_blocks_;  // the blocks that keep their values, in order
    std::vector<std::uint32_t> wide_values_;  // kBlock for each of them
};

// The LCP array is kept a byte a rank: a value below kLcpExact as it is,
// a larger one as the code of a range of values, kLcpExact + c for the
// range [kLcpFloors[c], kLcpFloors[c + 1]), each range some 30% wider than
// the one before, the last beyond any file's length.  A comparison that
// the range does not decide looks the value up in PLCP.
constexpr std::uint32_t kLcpExact = 192;
constexpr auto kLcpFloors = [] {
    std::array<std::uint64_t, 256 - kLcpExact + 1> floors{};
    std::uint64_t floor = kLcpExact;
    for (std::uint64_t& f : floors) {
        f = floor;
        floor += floor * 3 / 10;
    }
    return floors;
}();
static_assert(kLcpFloors.back() > std::numeric_limits<std::int32_t>::max(), "a file is shorter");

std::uint8_t lcp_code(std::uint32_t value)
{
    if (value < kLcpExact)
        return static_cast<std::uint8_t>(value);
    const auto range = std::upper_bound(kLcpFloors.begin(), kLcpFloors.end(), value) - kLcpFloors.begin() - 1;
    return static_cast<std::uint8_t>(kLcpExact + static_cast<std::uint32_t>(range));
}

// A node of the tree of minima over the LCP array covers this many entries
// of the level below it.
constexpr std::size_t kLcpFan = 16;
static_assert(kPiece % kLcpFan == 0, "a piece of ranks makes whole nodes");

// The entries of the tree's levels above an LCP array of n.
std::size_t tree_entries_above(std::size_t n)
{
    std::size_t total = 0;
    for (std::size_t size = n; size > 1;) {
        size = (size + kLcpFan - 1) / kLcpFan;
        total += size;
    }
    return total;
}

// The suffix array of old with its inverse and LCP array.
struct SuffixIndex {
    SuffixIndex(std::span<const std::uint8_t> text, Cores& cores)
        : sa(text.size()), isa(text.size()), lcp(text.size()), minima((text.size() + kLcpFan - 1) / kLcpFan)
    {
        const std::size_t n = text.size();
        {
            // libdivsufsort sorts into a word a position; packed after.
            Unset<saidx_t> sorted(n);
            if (divsufsort(text.data(), sorted.data(), static_cast<saidx_t>(n)) != 0)
                throw std::bad_alloc();
            in_pieces(n, kPiece, cores, [&](std::size_t first, std::size_t last) {
                Packed::Writer out(sa, first);
                for (std::size_t r = first; r < last; ++r)
                    out.add(static_cast<std::size_t>(sorted[r]));
                if (last == n)
                    out.finish(sa);
            });
        }
        // Phi, PLCP and then the inverse take a word a position: the words
        // of the packed inverse, and for the positions past them a tail,
        // let go once the inverse is packed into its own words.
        const std::size_t head = isa.word_count();
        Unset<std::uint32_t> tail(n > head ? n - head : 0);
        std::uint32_t* const front = isa.words();
        const auto word = [&](std::size_t q) -> std::uint32_t& { return q < head ? front[q] : tail[q - head]; };
        // The LCP array by way of its text-order twin PLCP, which falls by
        // at most one from q to q + 1 (Kaerkkaeinen, Manzini and Puglisi's
        // Phi method: sequential where Kasai's is random; each piece starts
        // from 0).  The rank pass reads PLCP[q] in rank order into the LCP
        // array and the tree's lowest minima, and puts the rank in its
        // place, each q once.
        constexpr auto kFirst = std::numeric_limits<std::uint32_t>::max();
        in_pieces(n, kPiece, cores, [&](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) {
                if (r + kAhead < last)
                    fetch_ahead(&word(suffix(r + kAhead)));
                word(suffix(r)) = r == 0 ? kFirst : static_cast<std::uint32_t>(suffix(r - 1));
            }
        });
        in_pieces(n, kPiece, cores, [&](std::size_t first, std::size_t last) {
            std::size_t h = 0;
            for (std::size_t q = first; q < last; ++q) {
                if (q + kAhead < last && word(q + kAhead) != kFirst)
                    fetch_ahead(text.data() + word(q + kAhead) + (h > kAhead ? h - kAhead : 0));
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
        plcp_bits = PlcpBits(n, word);
        in_pieces(n, kPiece, cores, [&](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) {
                if (r + kAhead < last)
                    fetch_ahead(&word(suffix(r + kAhead)));
                const std::size_t q = suffix(r);
                const std::uint32_t value = word(q);
                lcp[r] = lcp_code(value);
                std::uint32_t& least = minima[r / kLcpFan];
                least = r % kLcpFan == 0 ? value : std::min(least, value);
                word(q) = static_cast<std::uint32_t>(r);
            }
        });
        // In order, each word written only once the ranks it overlays are
        // read.
        Packed::Writer out(isa, 0);
        for (std::size_t q = 0; q < n; ++q)
            out.add(word(q));
        out.finish(isa);
    }

    // The words that the index takes at most while it is made, and once
    // made, for a text of n bytes.
    static std::size_t bytes_for(std::size_t n)
    {
        const std::size_t packed = Packed::words_for(n) * sizeof(std::uint32_t);
        const std::size_t sorting = n * sizeof(saidx_t) + kSortScratch;
        const std::size_t ranking = std::max(n, Packed::words_for(n)) * sizeof(std::uint32_t) + n +
                                    PlcpBits::bytes_for(n) +
                                    (n + kLcpFan - 1) / kLcpFan * sizeof(std::uint32_t);
        const std::size_t made = packed + n + PlcpBits::bytes_for(n) +
                                 tree_entries_above(n) * sizeof(std::uint32_t);
        return packed + std::max({sorting, ranking, made});
    }

    std::size_t suffix(std::size_t r) const { return sa[r]; }

    // lcp[r]; or where the range its code stands for lies wholly above or
    // below v, the least of that range, which compares with v as lcp[r]
    // does.
    std::size_t lcp_against(std::size_t r, std::size_t v) const
    {
        const std::uint8_t code = lcp[r];
        if (code < kLcpExact)
            return code;
        const std::size_t least = kLcpFloors[code - kLcpExact];
        if (v < least || v >= kLcpFloors[code - kLcpExact + 1])
            return least;
        return plcp_bits.at(suffix(r));
    }

    Packed sa;
    Packed isa;
    Unset<std::uint8_t> lcp;  // lcp[0] = 0; the codes of lcp_code
    PlcpBits plcp_bits;
    // The least lcp of each kLcpFan ranks, in full: the tree's lowest level
    // above the LCP array.
    std::vector<std::uint32_t> minima;
};

// Minima over the LCP array, kLcpFan entries to a node, up to a single
// root, to find how far a run of ranks with LCP >= t reaches either way.
// The levels above the array hold their minima in full.
class LcpMinTree {
public:
    static constexpr std::size_t kFan = kLcpFan;

    // Takes the index's lowest minima.
    explicit LcpMinTree(SuffixIndex& index) : index_(index), n_(index.lcp.view().size())
    {
        if (n_ <= 1)
            return;
        upper_.push_back(std::move(index.minima));
        while (upper_.back().size() > 1) {
            const std::vector<std::uint32_t>& below = upper_.back();
            std::vector<std::uint32_t> level((below.size() + kFan - 1) / kFan);
            for (std::size_t node = 0; node < level.size(); ++node) {
                const auto first = below.begin() + static_cast<std::ptrdiff_t>(node * kFan);
                const auto last = below.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(below.size(), (node + 1) * kFan));
                level[node] = *std::min_element(first, last);
            }
            upper_.push_back(std::move(level));
        }
    }

    // The largest k <= r with lcp[k] < t, for t >= 1 (lcp[0] = 0, so there
    // is one).
    std::size_t last_below(std::size_t r, std::uint32_t t) const
    {
        std::size_t height = 0;
        std::size_t k = r;
        for (;;) {
            const std::size_t first = k & ~(kFan - 1);
            std::size_t x = k + 1;
            while (x > first && at_least(height, x - 1, t))
                --x;
            if (x > first) {
                k = x - 1;
                break;
            }
            // Node 0 of every level holds lcp[0], so first > 0 here and
            // there is a level above.
            k = first / kFan - 1;
            ++height;
        }
        for (; height > 0; --height) {
            std::size_t x = std::min(size(height - 1), (k + 1) * kFan);
            while (at_least(height - 1, x - 1, t))
                --x;
            k = x - 1;
        }
        return k;
    }

    // The smallest k > r with lcp[k] < t, or lcp.size() when there is none.
    std::size_t next_below(std::size_t r, std::uint32_t t) const
    {
        std::size_t height = 0;
        std::size_t k = r + 1;
        for (;;) {
            const std::size_t entries = size(height);
            if (k >= entries)
                return n_;
            const std::size_t end = std::min(entries, (k | (kFan - 1)) + 1);
            while (k < end && at_least(height, k, t))
                ++k;
            if (k < end)
                break;
            if (end == entries)
                return n_;
            k = end / kFan;
            ++height;
        }
        for (; height > 0; --height) {
            k *= kFan;
            while (at_least(height - 1, k, t))
                ++k;
        }
        return k;
    }

private:
    std::size_t size(std::size_t height) const { return height == 0 ? n_ : upper_[height - 1].size(); }

    bool at_least(std::size_t height, std::size_t k, std::uint32_t t) const
    {
        return height == 0 ? index_.lcp_against(k, t - 1) >= t : upper_[height - 1][k] >= t;
    }

    const SuffixIndex& index_;
    std::size_t n_;
    std::vector<std::vector<std::uint32_t>> upper_;
};

// The run of ranks of the suffixes of old that begin with each pair of
// bytes, from a count of the pairs in old, so that a search can start two
// bytes deep in its run rather than from the whole suffix array.
class PairRuns {
public:
    static constexpr std::size_t kPairs = std::size_t{1} << 16;
    static constexpr std::size_t kDepth = 2;  // the bytes known in a pair's run
    static constexpr std::size_t kBytes = (kPairs + 1) * sizeof(std::uint32_t);

    // begin_[p] counts the suffixes that sort before the pair p = x * 256 +
    // y.  The last suffix of old, its last byte z alone, sorts just before
    // the pair z * 256 + 0: every pair from there on counts it.
    explicit PairRuns(std::span<const std::uint8_t> text) : begin_(kPairs + 1)
    {
        const std::size_t n = text.size();
        if (n == 0)
            return;
        for (std::size_t s = 0; s + 1 < n; ++s)
            ++begin_[pair(text[s], text[s + 1]) + 1];
        lone_ = pair(text[n - 1], 0);
        ++begin_[lone_];
        for (std::size_t p = 1; p <= kPairs; ++p)
            begin_[p] += begin_[p - 1];
    }

    // The ranks [first, end) of the suffixes that begin with x, y.  When
    // there are none, first is the rank before which x, y sorts.
    std::pair<std::size_t, std::size_t> ranks(std::uint8_t x, std::uint8_t y) const
    {
        const std::size_t p = pair(x, y);
        return {begin_[p], begin_[p + 1] - (p + 1 == lone_ ? 1 : 0)};
    }

private:
    static std::size_t pair(std::uint8_t x, std::uint8_t y) { return std::size_t{x} << 8 | y; }

    std::vector<std::uint32_t> begin_;
    std::size_t lone_ = 0;
};

// The runs of kLength bytes that old holds, as one bit of a table for each,
// set by a hash: a clear bit proves that old does not hold the run; a set
// bit may be another run's.  Four to eight bits for each byte of old keep
// most bits clear.  Of kWorthCopying bytes, it proves that no match worth a
// copy starts where new holds such a run.
template <std::size_t kLength>
class RunFilter {
public:
    using Run = std::conditional_t<kLength == 4, std::uint32_t, std::uint64_t>;
    static_assert(kLength == sizeof(Run));

    static std::size_t bytes_for(std::size_t n) { return words_for(n) * sizeof(std::uint64_t); }

    explicit RunFilter(std::span<const std::uint8_t> text)
        : shift_(64 - std::countr_zero(words_for(text.size()) * 64)), words_(words_for(text.size()))
    {
        for (std::size_t s = 0; s + kLength <= text.size(); ++s) {
            if (s + kLength + kAhead <= text.size())
                fetch(text.data() + s + kAhead);
            const std::size_t bit = slot(text.data() + s);
            words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
    }

    // Whether old may hold the kLength bytes at run.
    bool may_hold(const std::uint8_t* run) const
    {
        const std::size_t bit = slot(run);
        return (words_[bit / 64] >> (bit % 64) & 1) != 0;
    }

    // Asks for the line that may_hold(run) will read.
    void fetch(const std::uint8_t* run) const { fetch_ahead(&words_[slot(run) / 64]); }

private:
    static std::size_t words_for(std::size_t n)
    {
        return std::bit_ceil(std::max<std::size_t>(n, 16)) / 16;
    }

    std::size_t slot(const std::uint8_t* run) const
    {
        Run value;
        std::memcpy(&value, run, sizeof value);
        return fibonacci_slot(value, shift_);
    }

    int shift_;
    std::vector<std::uint64_t> words_;
};

// Longest matches by the suffix array (step 1 of the comment above), the
// breakpoints of each piece of kPiece positions.
std::vector<Stretch> exact_matches(std::span<const std::uint8_t> old_data,
                                   std::span<const std::uint8_t> new_data, Cores& cores, InputPages& pages)
{
    const std::size_t n = old_data.size();
    const std::size_t m = new_data.size();
    std::vector<Stretch> out;
    for (std::size_t first = 0; first < m; first += kPiece)
        out.emplace_back(first, std::min(kPiece, m - first));
    if (n == 0)
        return out;
    // The sort takes one thread; the tables that read old alone are made
    // beside it.
    std::optional<SuffixIndex> made_index;
    std::optional<PairRuns> made_pairs;
    std::optional<RunFilter<kWorthCopying>> made_quads;
    std::optional<RunFilter<8>> made_octets;
    side_by_side(
        cores, n > kPiece, [&] { made_index.emplace(old_data, cores); },
        [&] {
            made_pairs.emplace(old_data);
            made_quads.emplace(old_data);
            made_octets.emplace(old_data);
        });
    const SuffixIndex& index = *made_index;
    const PairRuns& pairs = *made_pairs;
    const RunFilter<kWorthCopying>& quads = *made_quads;
    const RunFilter<8>& octets = *made_octets;
    const LcpMinTree tree(*made_index);
    const std::uint8_t* old_bytes = old_data.data();
    const std::uint8_t* new_bytes = new_data.data();
    const auto suffix = [&](std::size_t r) { return index.suffix(r); };

    // The longest match of new[i..] among the run [lo, hi] (two suffixes
    // or more) whose suffixes all begin with its first `depth` bytes, and
    // where it is.  It is with one of the two suffixes between which
    // new[i..] sorts.  A binary search narrows the run down to kScan
    // suffixes, each probe comparing from the common prefix already known
    // with both ends of the range; then a walk up the LCP array finds the
    // place, reading the text only where the common prefix can grow.
    const auto search = [&](std::size_t lo, std::size_t hi, std::size_t depth, std::size_t i,
                            std::size_t& where) {
        const std::uint8_t* pattern = new_bytes + i;
        const std::size_t size = m - i;
        // Sets c to the common prefix of new[i..] and the suffix of rank r,
        // of which `known` bytes are known; true when that suffix sorts
        // before new[i..].
        const auto before = [&](std::size_t r, std::size_t known, std::size_t& c) {
            const std::size_t s = suffix(r);
            c = known + common_prefix(old_bytes + s + known, pattern + known,
                                      std::min(n - s, size) - known);
            return c < size && (s + c == n || old_bytes[s + c] < pattern[c]);
        };
        std::size_t a = lo;  // new[i..] sorts after the suffixes of rank < a,
        std::size_t b = hi + 1;  // and before those of rank >= b
        std::size_t below = depth;  // its common prefix with rank a - 1,
        std::size_t above = depth;  // and with rank b
        while (b - a > kScan) {
            const std::size_t mid = a + (b - a) / 2;
            std::size_t c;
            if (before(mid, std::min(below, above), c)) {
                a = mid + 1;
                below = c;
            } else {
                b = mid;
                above = c;
            }
        }
        if (a == lo) {
            std::size_t c;
            if (!before(lo, depth, c)) {
                where = suffix(lo);
                return c;
            }
            a = lo + 1;
            below = c;
        }
        // The suffix of rank k - 1 sorts before new[i..] and shares `below`
        // bytes with it.  The suffix of rank k shares lcp[k] with that one:
        // more, and it sorts before new[i..] too with the same prefix;
        // fewer, and it sorts after with lcp[k]; as many, and its next byte
        // decides.
        for (std::size_t k = a; k < b; ++k) {
            const std::size_t x = index.lcp_against(k, below);
            if (x > below)
                continue;
            if (x == below) {
                const std::uint8_t next = old_bytes[suffix(k) + x];
                if (next < pattern[x])
                    continue;
                if (next == pattern[x]) {
                    std::size_t c;
                    if (before(k, x + 1, c)) {
                        below = c;
                        continue;
                    }
                    b = k;
                    above = c;
                    break;
                }
            }
            b = k;
            above = x;
            break;
        }
        if (b <= hi && above > below) {
            where = suffix(b);
            return above;
        }
        where = suffix(b - 1);
        return below;
    };

    // Each piece of new starts afresh, with no byte known.
    std::mutex progress;
    std::vector<bool> finished(out.size());
    std::size_t done = 0;  // the pieces before this one are finished
    in_pieces(m, kPiece, cores, [&](std::size_t first, std::size_t last) {
        Stretch& found = out[first / kPiece];
        std::size_t furthest = first;  // the reach of the piece's last breakpoint
        std::size_t lo = 0;  // the run of the suffixes that begin with new[i..i+l)
        std::size_t hi = 0;
        std::size_t l = 0;
        std::size_t at = 0;  // where new[i..] matches; the one suffix when lo == hi
        // Starts the run at i from the suffixes that begin with new[i],
        // new[i+1], two bytes known.  Where there are none, the match is a
        // byte at most, with one of the two suffixes between which new[i..]
        // sorts; and at the end of new, the whole suffix array.  Each run
        // holds the place where new[i..] sorts, so the search finds what
        // it finds from the whole array.
        const auto restart = [&](std::size_t i) {
            l = 0;
            lo = 0;
            hi = n - 1;
            if (m - i >= PairRuns::kDepth) {
                const auto [begin, end] = pairs.ranks(new_bytes[i], new_bytes[i + 1]);
                if (begin < end) {
                    l = PairRuns::kDepth;
                    lo = begin;
                    hi = end - 1;
                } else {
                    lo = begin == 0 ? 0 : begin - 1;
                    hi = std::min(begin, n - 1);
                }
            }
            at = suffix(lo);
        };
        // The end of the match found last, new[i + l], is where every match
        // carried on from it stops too; it goes further only with a suffix
        // of old that holds the bytes before that end and the end itself.
        // Where old lacks the kWorthCopying bytes that end there, none
        // does: such a match is carried to its last byte without a look at
        // the ranks.  grows_below is the carried length below which it may.
        // The bits are read only when a match is first carried on, their
        // lines asked for as the match is found.
        constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
        std::size_t grows_below = 0;
        std::size_t end = 0;
        const auto ends_at = [&](std::size_t match_end) {
            end = match_end;
            grows_below = kUnknown;
            if (end < m && end + 1 >= kWorthCopying) {
                quads.fetch(new_bytes + end + 1 - kWorthCopying);
                if (end >= 7)
                    octets.fetch(new_bytes + end - 7);
            }
        };
        const auto may_grow = [&](std::size_t carried) {
            if (grows_below == kUnknown) {
                if (end >= m || !quads.may_hold(new_bytes + end + 1 - kWorthCopying))
                    grows_below = 0;
                else if (end >= 7 && !octets.may_hold(new_bytes + end - 7))
                    grows_below = 7;
                else
                    grows_below = kUnknown - 1;
            }
            return carried < grows_below;
        };
        bool fresh = true;  // nothing carried from i - 1
        for (std::size_t i = first; i < last; ++i) {
            if (fresh) {
                // Where the bits prove that no match worth a copy starts
                // at i, rather than find how short it is, take the one of
                // i - 1 less a byte, which reaches no further: no
                // breakpoint.  The first place of a piece is searched,
                // since the one before it is another piece's.
                if (m - i >= kWorthCopying + kAhead)
                    quads.fetch(new_bytes + i + kAhead);
                if (i > first && m - i >= kWorthCopying && !quads.may_hold(new_bytes + i))
                    continue;
                restart(i);
                if (lo == hi)
                    l += common_prefix(old_bytes + at + l, new_bytes + i + l, std::min(n - at, m - i) - l);
                else
                    l = search(lo, hi, l, i, at);
                ends_at(i + l);
            } else {
                // Carried on from i - 1, the match stops where that one
                // did unless old holds its l bytes more than once.
                if (may_grow(l)) {
                    const std::size_t r = index.isa[at];
                    lo = tree.last_below(r, static_cast<std::uint32_t>(l));
                    hi = tree.next_below(r, static_cast<std::uint32_t>(l)) - 1;
                    if (lo != hi) {
                        const std::size_t carried = l;
                        l = search(lo, hi, l, i, at);
                        if (l > carried)
                            ends_at(i + l);
                    }
                }
            }
            if (i + l > furthest) {
                furthest = i + l;
                found.add(i - first, furthest, at);
            }
            // Two bytes or fewer carried on: the pair's run is the one
            // the tree would find, or holds the place it would search for.
            fresh = l <= PairRuns::kDepth + 1;
            if (fresh)
                continue;
            --l;
            ++at;
            // Where the match, carried kAhead places on, will still be
            // carried and may grow, the tree looks at the ranks around
            // that place's.
            if (l > kAhead && l - kAhead < grows_below && at + kAhead < n) {
                const std::size_t later = index.isa[at + kAhead];
                fetch_ahead(&index.lcp[later]);
                // Past kLcpExact the tree may look PLCP up, by the
                // suffixes of those ranks.
                if (l - kAhead > kLcpExact)
                    fetch_ahead(index.sa.word_of(later));
            }
        }
        // The pieces before the first one still running read no more of
        // new: its pages there go.
        const std::scoped_lock lock(progress);
        finished[first / kPiece] = true;
        while (done < finished.size() && finished[done])
            ++done;
        pages.done_with_new(done * kPiece);
    });
    return out;
}

// The bounded matcher's shape for these files within memory_limit (step 3
// of the comment above): three eighths of the limit for the index, a
// quarter for the window's arrays (about 20 bytes a position with the
// steps), a quarter for the files' pages read since they were last let go.
struct BoundedPlan {
    std::size_t sample = 1;   // every sample-th position of old is indexed
    std::size_t heads = 0;    // buckets, a power of two
    std::size_t window = 0;   // positions of new worked on at once
    std::size_t resident = 0;  // file bytes read before the pages are let go
};

// The bytes of old that a bucket is keyed by: a match of kKey + sample - 1
// bytes or more always holds an indexed position with its key.
constexpr std::size_t kKey = 8;
// Candidates tried in one bucket, and the carried match shorter than which
// a position is looked up again.
constexpr std::size_t kCandidates = 16;
constexpr std::size_t kLookAgain = 64;

// The aligned method indexes every kAlignedSample-th place of old, and
// settles its doubts in up to kRounds rounds of probes.
constexpr std::size_t kAlignedSample = 8;
constexpr std::size_t kRounds = 6;

BoundedPlan bounded_plan(std::size_t old_size, std::size_t new_size, std::size_t memory_limit)
{
    constexpr std::size_t kFloor = std::size_t{1} << 16;
    BoundedPlan plan;
    const std::size_t index = std::max(memory_limit / 8 * 3, 4 * kFloor);
    // A head and a chain link, 4 bytes each, for each indexed position.
    plan.sample = std::max<std::size_t>(1, (8 * old_size + index - 1) / index);
    const std::size_t positions = old_size / plan.sample + 1;
    const std::size_t room = index / sizeof(std::uint32_t);
    plan.heads = std::bit_floor(std::max(kFloor / 4, room > positions ? room - positions : 0));
    plan.heads = std::clamp<std::size_t>(std::bit_ceil(positions), 2, plan.heads);
    plan.window = std::clamp<std::size_t>(memory_limit / 80, kFloor, std::max<std::size_t>(new_size, 1));
    plan.resident = std::max(memory_limit / 4, 16 * kFloor);
    return plan;
}

// The index of the bounded matcher: old's sampled positions by the hash
// of their kKey bytes, each bucket a chain from the first position to the
// last.
class SampledIndex {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    SampledIndex(std::span<const std::uint8_t> old_data, const BoundedPlan& plan,
                 InputPages& pages)
        : old_(old_data),
          sample_(plan.sample),
          shift_(64 - std::countr_zero(plan.heads)),
          heads_(plan.heads, kNone),
          links_(old_data.size() / plan.sample + 1, kNone)
    {
        // From the last position to the first, so that each chain starts
        // with its first: in a run of repeated bytes the place that
        // matches furthest.
        constexpr std::size_t kStretch = std::size_t{1} << 20;
        if (old_.size() < kKey)
            return;
        for (std::size_t p = (old_.size() - kKey) / sample_ * sample_;; p -= sample_) {
            if (p % kStretch < sample_)
                pages.read(old_.data() + p - std::min(p, kStretch - sample_), kStretch);
            if (p >= kAhead * sample_)
                fetch_ahead(&heads_[slot(old_.data() + p - kAhead * sample_)]);
            std::uint32_t& head = heads_[slot(old_.data() + p)];
            links_[p / sample_] = head;
            head = static_cast<std::uint32_t>(p);
            if (p < sample_)
                break;
        }
    }

    std::uint32_t first(const std::uint8_t* key) const { return heads_[slot(key)]; }
    std::uint32_t next(std::uint32_t p) const { return links_[p / sample_]; }

private:
    std::size_t slot(const std::uint8_t* key) const
    {
        std::uint64_t value;
        std::memcpy(&value, key, sizeof value);
        return fibonacci_slot(value, shift_);
    }

    std::span<const std::uint8_t> old_;
    std::size_t sample_;
    int shift_;
    std::vector<std::uint32_t> heads_;
    std::vector<std::uint32_t> links_;
};

// The best of the places the sampled index offers for new[i..end), as
// (reach, place): first the place in old as far from i as the last match
// found lay (line), as files that differ in a few places line up along it
// and a bucket of repeated bytes holds many places that match less; then
// up to kCandidates of i's bucket.  reach, and place 0, when none reaches
// further than reach.  compared(place, length) hears of each compare.
template <class Compared>
std::pair<std::size_t, std::size_t> best_offered(std::span<const std::uint8_t> old_data,
                                                 const std::uint8_t* new_bytes, const SampledIndex& index,
                                                 std::size_t i, std::size_t end, std::size_t reach,
                                                 std::ptrdiff_t line, const Compared& compared)
{
    const std::size_t n = old_data.size();
    std::size_t best = reach;
    std::size_t best_at = 0;
    const auto try_at = [&](std::size_t c) {
        const std::size_t length = common_prefix(old_data.data() + c, new_bytes + i, std::min(n - c, end - i));
        compared(c, length);
        if (i + length > best) {
            best = i + length;
            best_at = c;
        }
    };
    const std::ptrdiff_t on_line = static_cast<std::ptrdiff_t>(i) + line;
    if (on_line >= 0 && static_cast<std::size_t>(on_line) < n)
        try_at(static_cast<std::size_t>(on_line));
    std::size_t tried = 0;
    for (std::uint32_t c = index.first(new_bytes + i); c != SampledIndex::kNone && tried < kCandidates && best < end;
         c = index.next(c), ++tried)
        try_at(c);
    return {best, best_at};
}

// How many bytes before a and b, at most limit, are the same.
std::size_t common_before(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit)
{
    std::size_t d = 0;
    while (d < limit && a[-1 - static_cast<std::ptrdiff_t>(d)] == b[-1 - static_cast<std::ptrdiff_t>(d)])
        ++d;
    return d;
}

// Matches for the window [first, last) of new from the sampled index, no
// match reaching past last.  carry is where in old a match of first - 1
// that ran to first went on, or kNone; line is where in old the last match
// found lay, less where in new (0 at first), kept from window to window.
Matches window_matches(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                       const SampledIndex& index, std::size_t first, std::size_t last,
                       std::uint32_t carry, std::ptrdiff_t& line, InputPages& pages)
{
    const std::size_t n = old_data.size();
    const std::size_t m = new_data.size();
    const std::uint8_t* old_bytes = old_data.data();
    const std::uint8_t* new_bytes = new_data.data();
    Matches out(first, last - first);
    // The compares read whole words: up to 8 bytes past the common prefix.
    const auto read_old = [&](std::size_t from, std::size_t length) {
        pages.read(old_bytes + from, length + 8);
    };
    pages.read(new_bytes + first, last - first + 8);
    std::size_t reach = first;
    std::size_t at = 0;
    if (carry != SampledIndex::kNone) {
        line = static_cast<std::ptrdiff_t>(carry) - static_cast<std::ptrdiff_t>(first);
        const std::size_t length =
            common_prefix(old_bytes + carry, new_bytes + first, std::min(n - carry, last - first));
        read_old(carry, length);
        if (length > 0) {
            reach = first + length;
            at = carry;
        }
    }
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) {
            if (reach > i)
                ++at;
            else
                reach = i;
        } else if (reach == first) {
            at = 0;
        }
        if (reach - i < kLookAgain && i + kKey <= m) {
            const auto [best, best_at] = best_offered(old_data, new_bytes, index, i, last, reach, line, read_old);
            if (best > reach) {
                reach = best;
                at = best_at;
                line = static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(i);
                // The match may start before i: earlier positions get it
                // where it reaches further than theirs.
                for (std::size_t d = 1; d <= i - first && d <= at &&
                                        out.reach[i - d - first] < reach &&
                                        old_bytes[at - d] == new_bytes[i - d];
                     ++d) {
                    out.reach[i - d - first] = static_cast<std::uint32_t>(reach);
                    out.at[i - d - first] = static_cast<std::uint32_t>(at - d);
                }
            }
        }
        out.reach[i - first] = static_cast<std::uint32_t>(reach);
        out.at[i - first] = static_cast<std::uint32_t>(at);
    }
    return out;
}

// The breakpoints of the matches of a window.
std::vector<Stretch> breakpoints_of(const Matches& matches)
{
    std::vector<Stretch> out;
    Stretch& stretch = out.emplace_back(matches.first, matches.count);
    std::size_t furthest = matches.first;
    for (std::size_t k = 0; k < matches.count; ++k) {
        if (matches.reach[k] > furthest) {
            furthest = matches.reach[k];
            stretch.add(k, furthest, matches.at[k]);
        }
    }
    return out;
}

// A match that the aligned method found: new[position..reach) equals
// old[at..).
struct Break {
    std::uint32_t position;
    std::uint32_t reach;
    std::uint32_t at;
};

// The breakpoints as the choosing takes them, in pieces of kPiece positions.
std::vector<Stretch> stretches_of(std::span<const Break> breaks, std::size_t m)
{
    std::vector<Stretch> out;
    auto next = breaks.begin();
    for (std::size_t first = 0; first < m; first += kPiece) {
        Stretch& stretch = out.emplace_back(first, std::min(kPiece, m - first));
        for (; next != breaks.end() && next->position < first + stretch.count; ++next)
            stretch.add(next->position - first, next->reach, next->at);
    }
    return out;
}

// Positions of new in doubt: runs of them, in order.
struct Doubt {
    std::uint32_t first;
    std::uint32_t last;
};

// A run of positions [first, last] over which R(i), the furthest that a
// breakpoint at i or before reaches, is one reach (covered), or is i
// itself, as none reaches past i.
struct Cover {
    std::size_t first;
    std::size_t last;
    bool covered;
    std::size_t reach;
};

// The runs of Cover inside [first, last], from the first on.
template <class Each>
void covers_of(std::span<const Break> breaks, std::size_t first, std::size_t last, const Each& each)
{
    auto next = std::upper_bound(breaks.begin(), breaks.end(), first,
                                 [](std::size_t i, const Break& b) { return i < b.position; });
    for (std::size_t i = first; i <= last;) {
        while (next != breaks.end() && next->position <= i)
            ++next;
        const std::size_t end = next == breaks.end() ? last : std::min<std::size_t>(last, next->position - 1);
        const std::size_t reach = next == breaks.begin() ? 0 : std::prev(next)->reach;
        if (i < reach) {
            const std::size_t to = std::min(end, reach - 1);
            each(Cover{i, to, true, reach});
            i = to + 1;
        } else {
            each(Cover{i, end, false, i});
            i = end + 1;
        }
    }
}

// The breakpoints of files that line up (step 4 of the comment above), or
// nothing when more of new stays in doubt than the method is worth.
std::optional<std::vector<Break>> aligned_matches(std::span<const std::uint8_t> old_data,
                                                  std::span<const std::uint8_t> new_data)
{
    const std::size_t n = old_data.size();
    const std::size_t m = new_data.size();
    if (n < kKey || m < kKey)
        return std::nullopt;
    const std::uint8_t* old_bytes = old_data.data();
    const std::uint8_t* new_bytes = new_data.data();
    // Beyond these the suffix array does the job sooner; the breakpoints
    // are counted as they come, so that files which do not line up are
    // told early.
    const std::size_t most_probes = m / 32 + 8192;
    const std::size_t most_work = 4 * (n + m) + (std::size_t{1} << 20);
    std::size_t work = 0;

    // The breakpoints of the matches found, in order; the last one's reach
    // is the furthest any match found so far reaches.
    std::vector<Break> breaks;
    {
        BoundedPlan plan;
        plan.sample = kAlignedSample;
        plan.heads = std::bit_ceil(n / kAlignedSample + 2);
        InputPages unlimited;
        const SampledIndex index(old_data, plan, unlimited);
        std::size_t furthest = 0;
        std::size_t reach = 0;  // the match carried at i: new[i..reach) = old[at..)
        std::size_t at = 0;
        std::ptrdiff_t line = 0;  // where in old the last match found lay, less where in new
        for (std::size_t i = 0; i < m; ++i) {
            if (reach > i && i > 0)
                ++at;
            else
                reach = i;
            if (reach - i < kLookAgain && i + kKey <= m) {
                const auto [best, best_at] =
                    best_offered(old_data, new_bytes, index, i, m, reach, line,
                                 [&](std::size_t, std::size_t length) { work += length / 8 + 1; });
                if (best > reach) {
                    reach = best;
                    at = best_at;
                    line = static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(i);
                    // A match that reaches further than any before may
                    // start before i, in place of the breakpoints it passes.
                    if (reach > furthest) {
                        const std::size_t d = common_before(old_bytes + at, new_bytes + i, std::min(i, at));
                        work += d / 8;
                        if (d > 0) {
                            while (!breaks.empty() && breaks.back().position >= i - d)
                                breaks.pop_back();
                            breaks.push_back({static_cast<std::uint32_t>(i - d), static_cast<std::uint32_t>(reach),
                                              static_cast<std::uint32_t>(at - d)});
                            furthest = reach;
                        }
                    }
                }
            }
            if (reach > std::max(i, furthest)) {
                breaks.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(reach),
                                  static_cast<std::uint32_t>(at)});
                furthest = reach;
                if (breaks.size() > i / 1024 + 256)
                    return std::nullopt;
            }
            if (work > most_work)
                return std::nullopt;
        }
    }

    // Each round probes some of the positions in doubt: for each, the
    // longest match in old that shares its first `key` bytes, from one pass
    // over old.  A probe x bounds the positions i before it, M(i) <= M(x) +
    // x - i; the doubts that no probe settles are probed in the next round.
    struct Probe {
        std::uint32_t position;
        std::uint32_t key;  // 4 to 8: a match of interest holds this many bytes
        std::uint32_t longest = 0;
        std::uint32_t at = 0;
        // M(position) is at most this.
        std::size_t most() const { return longest >= key ? longest : key - 1; }
    };
    // The first k bytes at p as a number, 4 <= k <= available bytes there.
    const auto first_bytes = [](const std::uint8_t* p, std::size_t available, std::size_t k) {
        std::uint64_t v = 0;
        if (available >= 8)
            std::memcpy(&v, p, 8);
        else
            std::memcpy(&v, p, available);
        return cut_to(v, k);
    };
    std::vector<Probe> probes;  // of every round, in order
    std::vector<Doubt> doubts;
    if (m >= kWorthCopying)
        doubts.push_back({0, static_cast<std::uint32_t>(m - kWorthCopying)});
    for (std::size_t round = 0; !doubts.empty(); ++round) {
        if (round == kRounds)
            return std::nullopt;
        // In each run of Cover, the last position x where R(i) - i >= 7: a
        // match from it of fewer than 8 bytes, or one that reaches no
        // further than R(i), bounds every position before it in the run;
        // and each position after x.  A match of interest from i passes
        // R(i) and holds 4 bytes at least: its key is that many bytes.  The
        // probes come in order.
        std::vector<Probe> fresh;
        const auto probe = [&](std::size_t i, std::size_t reach) {
            const std::size_t key = std::clamp<std::size_t>(reach - i + 1, kWorthCopying, 8);
            fresh.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(key)});
        };
        for (const Doubt& d : doubts) {
            covers_of(breaks, d.first, d.last, [&](const Cover& c) {
                if (c.covered && c.reach >= m)
                    return;  // nothing reaches further
                std::size_t i = c.first;
                if (c.covered && c.reach >= c.first + 7) {
                    i = std::min(c.last, c.reach - 7);
                    probe(i++, c.reach);
                }
                for (; i <= c.last && fresh.size() <= most_probes; ++i)
                    probe(i, c.covered ? c.reach : i);
            });
            if (fresh.size() > most_probes)
                return std::nullopt;
        }

        // The probes' keys by their length, sorted, each behind a table of
        // bits by their hash that most places of old fail at once: 64 bits
        // or more a key, from 4 KiB, small enough to stay in the nearest
        // cache.
        const int bits_log = std::clamp(static_cast<int>(std::bit_width(fresh.size() * 64)), 15, 23);
        const int kShift = 64 - bits_log;
        constexpr std::size_t kLengths = 8 - kWorthCopying + 1;
        using Key = std::pair<std::uint64_t, std::uint32_t>;
        std::vector<std::uint64_t> seen[kLengths];
        std::vector<Key> keys[kLengths];
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            const std::size_t t = fresh[k].key - kWorthCopying;
            const std::uint64_t v = first_bytes(new_bytes + fresh[k].position, m - fresh[k].position, fresh[k].key);
            const std::size_t bit = fibonacci_slot(v, kShift);
            if (seen[t].empty())
                seen[t].resize((std::size_t{1} << bits_log) / 64);
            seen[t][bit / 64] |= std::uint64_t{1} << (bit % 64);
            keys[t].emplace_back(v, static_cast<std::uint32_t>(k));
        }
        std::size_t lengths[kLengths];
        std::size_t used = 0;
        for (std::size_t t = 0; t < kLengths; ++t) {
            std::sort(keys[t].begin(), keys[t].end());
            if (!keys[t].empty())
                lengths[used++] = t;
        }
        // Every key's first 4 bytes, so that a place fails them all at once.
        std::vector<std::uint64_t> seen_first((std::size_t{1} << bits_log) / 64);
        for (const Probe& x : fresh) {
            const std::size_t bit =
                fibonacci_slot(first_bytes(new_bytes + x.position, m - x.position, kWorthCopying), kShift);
            seen_first[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
        for (std::size_t p = 0; p + kWorthCopying <= n; ++p) {
            // The places the first table turns away, in a loop of their own.
            for (; p + kWorthCopying <= n; ++p) {
                std::uint32_t first;
                std::memcpy(&first, old_bytes + p, sizeof first);
                const std::size_t bit = fibonacci_slot(first, kShift);
                if ((seen_first[bit / 64] >> (bit % 64) & 1) != 0)
                    break;
            }
            if (p + kWorthCopying > n)
                break;
            const std::uint64_t whole = first_bytes(old_bytes + p, n - p, 8);
            for (std::size_t u = 0; u < used; ++u) {
                const std::size_t t = lengths[u];
                const std::size_t key = t + kWorthCopying;
                if (p + key > n)
                    continue;
                const std::uint64_t v = cut_to(whole, key);
                const std::size_t bit = fibonacci_slot(v, kShift);
                if ((seen[t][bit / 64] >> (bit % 64) & 1) == 0)
                    continue;
                for (auto it = std::lower_bound(keys[t].begin(), keys[t].end(), Key{v, 0});
                     it != keys[t].end() && it->first == v; ++it) {
                    Probe& x = fresh[it->second];
                    const std::size_t length =
                        common_prefix(old_bytes + p, new_bytes + x.position, std::min(n - p, m - x.position));
                    work += length / 8 + 1;
                    if (length > x.longest) {
                        x.longest = static_cast<std::uint32_t>(length);
                        x.at = static_cast<std::uint32_t>(p);
                    }
                }
            }
            if (work > most_work)
                return std::nullopt;
        }

        // A probe that reaches further than R(i) is a breakpoint, from as
        // far back as its match goes; R can only grow.
        std::vector<Break> found;
        for (const Probe& x : fresh) {
            if (x.longest < x.key)
                continue;
            const std::size_t d =
                common_before(old_bytes + x.at, new_bytes + x.position, std::min(x.position, x.at));
            work += d / 8;
            found.push_back({x.position - static_cast<std::uint32_t>(d), x.position + x.longest,
                             x.at - static_cast<std::uint32_t>(d)});
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const Break& a, const Break& b) { return a.position < b.position; });
        std::vector<Break> joined;
        joined.reserve(breaks.size() + found.size());
        std::size_t most = 0;
        const auto keep = [&](const Break& b) {
            if (b.reach <= most)
                return;
            while (!joined.empty() && joined.back().position >= b.position)
                joined.pop_back();
            joined.push_back(b);
            most = b.reach;
        };
        for (auto b = breaks.begin(), f = found.begin(); b != breaks.end() || f != found.end();)
            keep(f == found.end() || (b != breaks.end() && b->position <= f->position) ? *b++ : *f++);
        breaks = std::move(joined);
        std::vector<Probe> all;
        all.reserve(probes.size() + fresh.size());
        std::merge(probes.begin(), probes.end(), fresh.begin(), fresh.end(), std::back_inserter(all),
                   [](const Probe& a, const Probe& b) { return a.position < b.position; });
        probes = std::move(all);

        // What stays in doubt: i where the bound of the probes at i or
        // after, B(i), passes both R(i) and i + 3.  Between two probes B is
        // one value, so the doubts in a run of Cover between them are a run.
        std::vector<std::size_t> bound_from(probes.size() + 1, m);
        for (std::size_t k = probes.size(); k-- > 0;)
            bound_from[k] = std::min(bound_from[k + 1], probes[k].position + probes[k].most());
        std::vector<Doubt> left;
        const auto still = [&](std::size_t first, std::size_t last) {
            if (!left.empty() && left.back().last + 1 == first)
                left.back().last = static_cast<std::uint32_t>(last);
            else
                left.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
        };
        for (const Doubt& d : doubts) {
            covers_of(breaks, d.first, d.last, [&](const Cover& c) {
                auto k = static_cast<std::size_t>(
                    std::lower_bound(probes.begin(), probes.end(), c.first,
                                     [](const Probe& p, std::size_t i) { return p.position < i; }) -
                    probes.begin());
                for (std::size_t from = c.first; from <= c.last; ++k) {
                    const std::size_t to =
                        k == probes.size() ? c.last : std::min<std::size_t>(c.last, probes[k].position);
                    const std::size_t bound = bound_from[k];
                    if ((!c.covered || bound > c.reach) && bound >= from + kWorthCopying)
                        still(from, std::min(to, bound - kWorthCopying));
                    from = to + 1;
                }
            });
            if (left.size() > most_probes)
                return std::nullopt;
        }
        doubts = std::move(left);
    }
    return breaks;
}

// The cheapest steps that build the stretches of new, in order and without
// gaps, from their breakpoints (step 2 of the comment above), as if they
// were a file of their own.
std::vector<Step> cheapest_steps(std::vector<Stretch> stretches)
{
    if (stretches.empty())
        return {};
    const std::size_t base = stretches.front().first;
    const std::size_t m = stretches.back().first + stretches.back().count - base;
    constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max() / 2;
    constexpr unsigned kEndsInCopy = 1;   // opt[j] = A[j]
    constexpr unsigned kRunGrows = 2;     // B[j] = B[j-1] + 1
    // Two bits of choices for each j: all that is kept of the program.
    std::vector<std::uint8_t> how(m / 4 + 1);
    const auto choice = [&](std::size_t j) { return static_cast<unsigned>(how[j / 4] >> (j % 4 * 2)) & 3; };
    // Sets the choice of each j in [from, to) to a copy after a copy.
    const auto copies_from = [&](std::size_t from, std::size_t to) {
        for (; from < to && from % 4 != 0; ++from)
            how[from / 4] |= static_cast<std::uint8_t>(kEndsInCopy << (from % 4 * 2));
        if (to - from >= 4) {
            std::memset(how.data() + from / 4, 0x55, (to - from) / 4);
            from += (to - from) / 4 * 4;
        }
        for (; from < to; ++from)
            how[from / 4] |= static_cast<std::uint8_t>(kEndsInCopy << (from % 4 * 2));
    };
    static_assert(kEndsInCopy == 1, "0x55 sets kEndsInCopy in each of a byte's four choices");
    // The breakpoints before j whose match reaches j, grouped by their opt,
    // each group with the reach of its last: the best copy into j comes
    // from the first.  Each of them has opt(i) <= A[i] <= opt(first) + 10,
    // so there are at most 11 groups.
    struct Group {
        std::uint32_t opt;
        std::size_t reach;
    };
    std::vector<Group> groups;
    std::size_t front = 0;
    std::uint32_t a = 0;  // A[j-1]
    std::uint32_t b = kNever;  // B[j-1]
    std::uint32_t opt = 0;  // opt[j-1]
    std::size_t furthest = 0;
    std::size_t j = 1;
    for (Stretch& stretch : stretches) {
        // Breakpoints that reach no further than an earlier stretch's are
        // dropped as they come, the rest kept in place.
        std::size_t next = 0;
        std::size_t kept = 0;
        for (std::size_t k = 0; k < stretch.count; ++k, ++j) {
            // Inside a copy that goes on, up to the next breakpoint: every j
            // makes the same choice, a copy after a copy, at the same cost,
            // so the choices are set a byte at a time.
            if (front < groups.size() && a == groups[front].opt + kCopyCost && b == a + kInsertCost + 1 &&
                groups[front].reach >= j) {
                std::size_t w = k / 64;
                std::uint64_t word = stretch.marks[w] & (~std::uint64_t{0} << (k % 64));
                while (word == 0 && ++w < stretch.marks.size())
                    word = stretch.marks[w];
                const std::size_t mark =
                    word == 0 ? stretch.count : w * 64 + static_cast<std::size_t>(std::countr_zero(word));
                const std::size_t until = std::min(mark, k + (groups[front].reach - j) + 1);
                if (until > k) {
                    copies_from(j, j + (until - k));
                    j += until - k - 1;
                    k = until - 1;
                    continue;
                }
            }
            if (stretch.marked(k)) {
                const Stretch::Match match = stretch.matches[next++];
                const std::size_t reach = match.reach - base;
                if (reach <= furthest) {
                    stretch.marks[k / 64] &= ~(std::uint64_t{1} << (k % 64));
                } else {
                    furthest = reach;
                    stretch.matches[kept++] = match;
                    if (front < groups.size() && groups.back().opt == opt) {
                        groups.back().reach = reach;
                    } else {
                        if (front == groups.size()) {
                            groups.clear();
                            front = 0;
                        }
                        groups.push_back({opt, reach});
                    }
                }
            }
            while (front < groups.size() && groups[front].reach < j)
                ++front;
            const std::uint32_t grow = b + 1;
            const std::uint32_t start = a + kInsertCost + 1;
            const bool grows = grow <= start;
            b = grows ? grow : start;
            a = front < groups.size() ? groups[front].opt + kCopyCost : kNever;
            const bool copies = a <= b;
            how[j / 4] |= static_cast<std::uint8_t>(((grows ? kRunGrows : 0) | (copies ? kEndsInCopy : 0))
                                                    << (j % 4 * 2));
            opt = copies ? a : b;
        }
        stretch.matches.resize(kept);
    }

    // Back from m: a copy into j comes from the first breakpoint whose
    // match reaches j, which moves back only as j does.  The cursor is the
    // breakpoint last taken, at position base + i of stretch s.
    std::size_t s = stretches.size();
    std::size_t e = 0;  // its match: stretches[s].matches[e]
    std::size_t i = m;
    // The breakpoint before the cursor, if there is one.
    const auto before = [&](std::size_t& bs, std::size_t& be, std::size_t& bi) {
        bs = s;
        be = e;
        bi = i;
        for (;;) {
            if (bs < stretches.size() && be > 0) {
                const Stretch& stretch = stretches[bs];
                std::size_t k = bi - (stretch.first - base);
                // The marked bit before k: there is one, as be > 0.
                std::size_t w = k / 64;
                std::uint64_t word =
                    k % 64 == 0 ? 0 : stretch.marks[w] & ((std::uint64_t{1} << (k % 64)) - 1);
                while (word == 0)
                    word = stretch.marks[--w];
                k = w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(word));
                --be;
                bi = stretch.first - base + k;
                return true;
            }
            if (bs == 0)
                return false;
            --bs;
            be = stretches[bs].matches.size();
            bi = stretches[bs].first - base + stretches[bs].count;
        }
    };
    std::vector<Step> steps;
    std::size_t end = m;
    bool copy = (choice(m) & kEndsInCopy) != 0;
    while (end > 0) {
        if (copy) {
            for (std::size_t bs, be, bi; before(bs, be, bi) && stretches[bs].matches[be].reach - base >= end;) {
                s = bs;
                e = be;
                i = bi;
            }
            const Stretch::Match& match = stretches[s].matches[e];
            steps.push_back({false, match.at, static_cast<std::uint32_t>(end - i)});
            end = i;
            copy = (choice(end) & kEndsInCopy) != 0;
        } else {
            const std::size_t last = end;
            while ((choice(end) & kRunGrows) != 0)
                --end;
            --end;  // the run starts after A[end]: a copy, or nothing at all
            steps.push_back({true, static_cast<std::uint32_t>(base + end),
                             static_cast<std::uint32_t>(last - end)});
            copy = true;
        }
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
}

// Hands steps on window by window, holding the last one back so that a
// step that goes on in the next window is joined to it: two inserts are one
// run, and two copies of adjacent old ranges one copy.
class StepJoiner {
public:
    explicit StepJoiner(const StepSink& sink) : sink_(sink) {}

    void add(std::vector<Step> steps)
    {
        if (steps.empty())
            return;
        if (held_) {
            Step& next = steps.front();
            const bool joins = held_->insert == next.insert &&
                               (next.insert || std::uint64_t{held_->offset} + held_->length == next.offset);
            if (joins) {
                next.offset = held_->offset;
                next.length += held_->length;
            } else {
                steps.insert(steps.begin(), *held_);
            }
        }
        held_ = steps.back();
        steps.pop_back();
        if (!steps.empty())
            sink_(steps);
    }

    void finish()
    {
        if (held_)
            sink_(std::span<const Step>(&*held_, 1));
        held_.reset();
    }

private:
    const StepSink& sink_;
    std::optional<Step> held_;
};

}  // namespace

std::uint64_t patch_body_size(std::span<const PatchOp> ops)
{
    std::uint64_t size = kBodyFrame;
    for (const PatchOp& op : ops) {
        if (const auto* data = std::get_if<Bytes>(&op.step))
            size += kInsertCost + data->size();
        else
            size += kCopyCost;
    }
    return size;
}

std::uint64_t step_size(const Step& step)
{
    return step.insert ? kInsertCost + std::uint64_t{step.length} : kCopyCost;
}

std::uint64_t empty_body_size() { return kBodyFrame; }

std::size_t exact_delta_memory(std::size_t old_size, std::size_t new_size)
{
    std::size_t breakpoints = 0;
    for (std::size_t first = 0; first < new_size; first += kPiece)
        breakpoints += Stretch::bytes_for(std::min(kPiece, new_size - first));
    const std::size_t index = SuffixIndex::bytes_for(old_size) + PairRuns::kBytes +
                              RunFilter<kWorthCopying>::bytes_for(old_size) +
                              RunFilter<8>::bytes_for(old_size);
    const std::size_t choices = new_size / 4 + 1;
    // Both files' bytes are read whole, and stay resident.
    return old_size + new_size + breakpoints + std::max(index, choices);
}

InputPages::InputPages(std::span<const std::uint8_t> old_data,
                       std::span<const std::uint8_t> new_data, std::function<void()> release,
                       std::function<void(std::size_t, std::size_t)> forget_new)
    : release_(std::move(release)), forget_new_(std::move(forget_new))
{
    const std::span<const std::uint8_t> both[2] = {old_data, new_data};
    for (std::size_t k = 0; k < 2; ++k) {
        files_[k].data = both[k].data();
        files_[k].size = both[k].size();
        files_[k].pages.resize((both[k].size() / kPageBytes + 64) / 64);
    }
}

void InputPages::done_with_new(std::size_t before)
{
    constexpr std::size_t kAtOnce = std::size_t{1} << 20;
    const std::size_t end = std::min(before, files_[1].size);
    if (!forget_new_ || end < new_let_go_ + std::min(kAtOnce, files_[1].size - new_let_go_))
        return;
    const std::size_t last = end / kPageBytes * kPageBytes;
    if (last > new_let_go_) {
        forget_new_(new_let_go_, last - new_let_go_);
        new_let_go_ = last;
    }
}

void InputPages::read(const std::uint8_t* at, std::size_t length)
{
    if (!release_ || length == 0)
        return;
    for (File& f : files_) {
        if (f.data == nullptr || at < f.data || at >= f.data + f.size)
            continue;
        const std::size_t first = static_cast<std::size_t>(at - f.data);
        const std::size_t last = std::min(f.size, first + length) - 1;
        for (std::size_t page = first / kPageBytes; page <= last / kPageBytes; ++page) {
            std::uint64_t& word = f.pages[page / 64];
            const std::uint64_t bit = std::uint64_t{1} << (page % 64);
            if ((word & bit) == 0) {
                word |= bit;
                resident_ += kPageBytes;
            }
        }
        break;
    }
    if (resident_ > allowance_) {
        release_();
        for (File& f : files_)
            std::fill(f.pages.begin(), f.pages.end(), 0);
        resident_ = 0;
    }
}

bool Cores::take()
{
    for (std::size_t free = free_.load(); free > 0;)
        if (free_.compare_exchange_weak(free, free - 1))
            return true;
    return false;
}

Matcher stream_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                     std::size_t memory_limit, Cores& cores, InputPages& pages, const StepSink& sink)
{
    constexpr auto kMaxLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    for (std::size_t size : {old_data.size(), new_data.size()})
        if (size > kMaxLength)
            throw std::length_error("a file of " + std::to_string(size) +
                                    " bytes does not fit a 32-bit signed length");
    const std::size_t m = new_data.size();
    if (exact_delta_memory(old_data.size(), m) <= memory_limit) {
        Matcher matcher = Matcher::aligned;
        std::vector<Stretch> stretches;
        if (const auto breaks = aligned_matches(old_data, new_data)) {
            stretches = stretches_of(*breaks, m);
        } else {
            matcher = Matcher::suffix_array;
            stretches = exact_matches(old_data, new_data, cores, pages);
        }
        std::vector<Step> steps = cheapest_steps(std::move(stretches));
        if (!steps.empty())
            sink(steps);
        return matcher;
    }
    const BoundedPlan plan = bounded_plan(old_data.size(), m, memory_limit);
    pages.limit_to(plan.resident);
    const SampledIndex index(old_data, plan, pages);
    StepJoiner joiner(sink);
    std::uint32_t carry = SampledIndex::kNone;
    std::ptrdiff_t line = 0;
    for (std::size_t first = 0; first < m; first += plan.window) {
        const std::size_t last = std::min(m, first + plan.window);
        std::vector<Step> steps;
        {
            const Matches matches =
                window_matches(old_data, new_data, index, first, last, carry, line, pages);
            const std::size_t end = matches.reach[last - 1 - first];
            const std::size_t end_at = matches.at[last - 1 - first];
            carry = end == last && end > last - 1 && end_at + 1 < old_data.size()
                        ? static_cast<std::uint32_t>(end_at + 1)
                        : SampledIndex::kNone;
            steps = cheapest_steps(breakpoints_of(matches));
        }
        joiner.add(std::move(steps));
    }
    joiner.finish();
    return Matcher::bounded;
}

Delta make_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                 std::size_t memory_limit, Cores& cores)
{
    Delta delta;
    InputPages pages;
    delta.matcher = stream_delta(old_data, new_data, memory_limit, cores, pages,
                                 [&](std::span<const Step> steps) {
                                     for (const Step& s : steps) {
                                         if (!s.insert) {
                                             delta.ops.push_back(PatchOp::copy(s.offset, s.length));
                                             continue;
                                         }
                                         const auto from = new_data.begin() +
                                                           static_cast<std::ptrdiff_t>(s.offset);
                                         delta.ops.push_back(PatchOp::insert(
                                             Bytes(from, from + static_cast<std::ptrdiff_t>(s.length))));
                                     }
                                 });
    return delta;
}

Delta make_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                 std::size_t memory_limit, std::size_t threads)
{
    Cores cores(std::max<std::size_t>(threads, 1) - 1);
    return make_delta(old_data, new_data, memory_limit, cores);
}

}  // namespace vorn::maker
