// The tree of minima over the LCP array: 16 entries to a node, the levels
// above the array in full, 1/15 of 4 bytes per old byte.  Given a rank and
// a length l, it finds the run of ranks around it whose LCP stays at least
// l, the suffixes that share l bytes with it, in O(16 log16 n) steps.  The
// exact matcher asks it where a match carried on from the position before
// may go further (exact_matcher.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "maker/delta/suffix_index.h"

namespace vorn::maker::engine {

// The entries of the tree's levels above an LCP array of n.
std::size_t tree_entries_above(std::size_t n);

// Minima over the LCP array, kLcpFan entries to a node, up to a single
// root, to find how far a run of ranks with LCP >= t reaches either way.
// The levels above the array hold their minima in full.
class LcpMinTree {
public:
    static constexpr std::size_t kFan = kLcpFan;

    // Takes the index's lowest minima.
    explicit LcpMinTree(SuffixIndex& index);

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
    std::size_t size(std::size_t height) const
    {
        return height == 0 ? n_ : upper_[height - 1].size();
    }

    bool at_least(std::size_t height, std::size_t k, std::uint32_t t) const
    {
        return height == 0 ? index_.lcp_against(k, t - 1) >= t : upper_[height - 1][k] >= t;
    }

    const SuffixIndex& index_;
    std::size_t n_;
    std::vector<std::vector<std::uint32_t>> upper_;
};

}  // namespace vorn::maker::engine
