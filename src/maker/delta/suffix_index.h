// The suffix index of old: its suffix array SA (libdivsufsort), the
// inverse ISA, and the LCP array, LCP[r] = the common prefix of the
// suffixes of rank r-1 and r, by way of its text-order twin PLCP (the Phi
// method of Kaerkkaeinen, Manzini and Puglisi).  SA and ISA are packed to
// the bits a position needs (packed.h); LCP is a byte a rank, a value below
// 192 as it is and a larger one as the code of a range some 30% wide, and a
// comparison that the range does not decide looks the value up in PLCP,
// kept as 2n bits (plcp_bits.h).  The pass that fills the LCP array also
// gives the lowest level of the tree of minima over it (lcp_tree.h).
//
// Memory, for an old file of n bytes and w = the bits of n - 1: SA and
// ISA, w/8 bytes each per old byte; LCP, 1; PLCP's bits, a quarter and a
// little; the tree's lowest level, a quarter.  While the index is made, the
// sort takes 4 bytes per old byte beside the packed SA, and Phi, PLCP and
// the ranks 4, in ISA's words and a tail let go once ISA is packed.  All
// but the sort is done in pieces on the free cores (threads.h).
//
// Where new is far shorter than old, the exact matcher keeps the sorted
// suffixes alone (SortedSuffixes), a word a rank as the sort leaves them:
// the rest of the index would take longer to make than the searches it
// spares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "maker/delta/engine.h"
#include "maker/delta/packed.h"
#include "maker/delta/plcp_bits.h"

namespace vorn::maker::engine {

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

// A node of the tree of minima over the LCP array covers this many entries
// of the level below it.
constexpr std::size_t kLcpFan = 16;
static_assert(kPiece % kLcpFan == 0, "a piece of ranks makes whole nodes");

// The suffix array of old with its inverse and LCP array.
struct SuffixIndex {
    SuffixIndex(std::span<const std::uint8_t> text, Cores& cores);

    // The words that the index takes at most while it is made, and once
    // made, for a text of n bytes.
    static std::size_t bytes_for(std::size_t n);

    // Those that it keeps once made, the tree's levels above the LCP array
    // with them.
    static std::size_t bytes_kept(std::size_t n);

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
    Unset<std::uint8_t> lcp;  // lcp[0] = 0; the codes of kLcpFloors
    PlcpBits plcp_bits;
    // The least lcp of each kLcpFan ranks, in full: the tree's lowest level
    // above the LCP array.
    std::vector<std::uint32_t> minima;
};

// The suffix array of old alone, unpacked.
struct SortedSuffixes {
    explicit SortedSuffixes(std::span<const std::uint8_t> text);

    // The words that it takes while it is sorted, and so at most, for a
    // text of n bytes.
    static std::size_t bytes_for(std::size_t n);

    std::size_t suffix(std::size_t r) const { return static_cast<std::size_t>(sa[r]); }

    Unset<std::int32_t> sa;
};

}  // namespace vorn::maker::engine
