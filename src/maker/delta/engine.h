// The delta engine's shared ground: what a body costs, the matches and
// breakpoints every matcher hands to the choosing of the cheapest body,
// and the small routines over bytes that all its parts use.  delta.cpp
// says which matcher runs when; HACKING.md, how the files fit.
//
// WHAT IS MINIMISED.  A body costs 18 bytes (header and end), 10 for each
// copy of old bytes whatever its length, and 6 plus its length for each
// insert.  A copy may take any range of the old file.
//
// LONGEST MATCHES.  For each position i of the new file, M(i) is the
// length of the longest prefix of new[i..] found anywhere in old, and at(i)
// one place where it is found; reach(i) = i + M(i).  Every prefix of a
// match is a match, so these are all the copies the cheapest body ever
// needs.  A copy of fewer than 4 bytes costs more than inserting them (10
// against at most 6 + 3), so where M(i) < 4 a shorter match serves as
// well, as long as reach never falls.  The cheapest body copies only from
// breakpoints, the positions whose reach is further than that of every one
// before them (cheapest_body.cpp), so a matcher hands on no more: for each
// stretch of new, a bit for each position that is one and the reach and
// place of each (on real files one position in twenty or fewer).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "maker/delta.h"

namespace vorn::maker::engine {

constexpr std::uint64_t kBodyFrame = 12 + 6;  // the patch header and PATCH_END with its CRC
constexpr std::uint32_t kCopyCost = 10;       // code, offset, length
constexpr std::uint32_t kInsertCost = 6;      // code, length; then the data

// A copy of fewer bytes than this costs more than inserting them, even as a
// run of its own; one of this many costs the same.
constexpr std::size_t kWorthCopying = kCopyCost - kInsertCost;

// The work of the exact method is cut at multiples of this many bytes.
constexpr std::size_t kPiece = std::size_t{1} << 16;

// Passes that go through one array in order and another at random ask for
// the random one's line this many steps ahead, so that its misses overlap
// rather than follow one another.  On a large file that takes most of the
// time off such a pass.
constexpr std::size_t kAhead = 16;

template <class T>
void fetch_ahead(const T* at)
{
    __builtin_prefetch(at);
}

// The length of the common prefix of a[0..limit) and b[0..limit).
inline std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit)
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
inline std::uint64_t cut_to(std::uint64_t word, std::size_t k)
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
inline std::size_t fibonacci_slot(std::uint64_t h, int shift)
{
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15) >> shift);
}

// The breakpoints of a stretch of new: a bit for each position that is one
// (within the stretch: a stretch that begins inside an earlier one's match
// may mark some that the choosing then drops), and the match of each, in
// order.  Eight bytes a breakpoint and a bit a position: even a file all
// of breakpoints takes no more than its matches.
struct Breakpoints {
    // new[position..reach) equals old[at..), position the breakpoint's.
    struct Match {
        std::uint32_t reach;
        std::uint32_t at;
    };

    Breakpoints(std::size_t first_position, std::size_t positions)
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

// The parts that delta.cpp puts together.

// The breakpoints of files that line up, in pieces of kPiece positions,
// along the places where they do, or nothing when more of new stays in
// doubt than the method is worth (aligned_matcher.cpp).
std::optional<std::vector<Breakpoints>> aligned_matches(std::span<const std::uint8_t> old_data,
                                                        std::span<const std::uint8_t> new_data);

// The breakpoints of the longest matches by the suffix array of old, in
// pieces of kPiece positions, shared with the free cores
// (exact_matcher.cpp).
std::vector<Breakpoints> exact_matches(std::span<const std::uint8_t> old_data,
                                       std::span<const std::uint8_t> new_data, Cores& cores,
                                       InputPages& pages);

// The steps of the bounded-memory matcher, handed to sink a window at a
// time (bounded_matcher.cpp).
void bounded_steps(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                   std::size_t memory_limit, InputPages& pages, const StepSink& sink);

// The cheapest steps that build the stretches of new, in order and without
// gaps, from their breakpoints, as if they were a file of their own
// (cheapest_body.cpp).
std::vector<Step> cheapest_steps(std::vector<Breakpoints> stretches);

}  // namespace vorn::maker::engine
