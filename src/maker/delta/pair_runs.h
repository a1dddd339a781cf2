// The runs of ranks of each pair of bytes.  The suffixes of old that begin
// with a given string hold one run of ranks [lo, hi] of the suffix array;
// for each pair of bytes a table of 65536 + 1 counts (256 KiB), from one
// pass over old, gives that run at once, so that the exact matcher's
// search for a position starts two bytes deep rather than from the whole
// array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vorn::maker::engine {

class PairRuns {
public:
    static constexpr std::size_t kPairs = std::size_t{1} << 16;
    static constexpr std::size_t kDepth = 2;  // the bytes known in a pair's run
    static constexpr std::size_t kBytes = (kPairs + 1) * sizeof(std::uint32_t);

    explicit PairRuns(std::span<const std::uint8_t> text);

    // The ranks [first, end) of the suffixes that begin with x, y.  When
    // there are none, first is the rank before which x, y sorts.
    std::pair<std::size_t, std::size_t> ranks(std::uint8_t x, std::uint8_t y) const
    {
        const std::size_t p = pair(x, y);
        return {begin_[p], begin_[p + 1] - (p + 1 == lone_ ? 1 : 0)};
    }

private:
    static std::size_t pair(std::uint8_t x, std::uint8_t y) { return std::size_t{x} << 8 | y; }

    // begin_[p] counts the suffixes that sort before the pair p = x * 256 +
    // y.  The last suffix of old, its last byte z alone, sorts just before
    // the pair z * 256 + 0: every pair from there on counts it.
    std::vector<std::uint32_t> begin_;
    std::size_t lone_ = 0;
};

}  // namespace vorn::maker::engine
