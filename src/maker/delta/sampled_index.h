// The sampled index of old, where the bounded and the aligned matchers
// look for matches without a suffix array: every s-th position of old
// chained in buckets by a hash of its 8 bytes, the first position first (in
// a run of repeated bytes, the one that matches furthest), a head and a
// link of 4 bytes each per indexed position.  A match of s + 7 bytes or more
// holds an indexed position, so it is found.  A position whose carried
// match holds fewer than 64 more bytes is looked up: first the place in old
// as far from it as the last match found was (files that differ in a few
// places line up along it), then up to 16 candidates of its bucket, the
// longest kept.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "maker/delta/engine.h"

namespace vorn::maker::engine {

// The bytes of old that a bucket is keyed by: a match of kKey + sample - 1
// bytes or more always holds an indexed position with its key.
constexpr std::size_t kKey = 8;
// Candidates tried in one bucket, and the carried match shorter than which
// a position is looked up again.
constexpr std::size_t kCandidates = 16;
constexpr std::size_t kLookAgain = 64;

// Old's sampled positions by the hash of their kKey bytes, each bucket a
// chain from the first position to the last.
class SampledIndex {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // Every sample-th position, in heads buckets (a power of two); the
    // pages of old read are counted in pages.
    SampledIndex(std::span<const std::uint8_t> old_data, std::size_t sample, std::size_t heads,
                 InputPages& pages);

    // The first position of the bucket of the kKey bytes at key, or kNone.
    std::uint32_t first(const std::uint8_t* key) const { return heads_[slot(key)]; }
    // The position after p in its bucket, or kNone.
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

// The best place that the sampled index offers a position i of new: the
// match new[i..reach) = old[at..); where no candidate reaches further than
// the match carried to i, that match's reach, and at 0.
struct Candidate {
    std::size_t reach;
    std::size_t at;
};

// The best of the places the sampled index offers for new[i..end): first
// the place in old as far from i as the last match found lay (line), as
// files that differ in a few places line up along it and a bucket of
// repeated bytes holds many places that match less; then up to kCandidates
// of i's bucket.  compared(place, length) hears of each compare.
template <class Compared>
Candidate best_candidate(std::span<const std::uint8_t> old_data, const std::uint8_t* new_bytes,
                         const SampledIndex& index, std::size_t i, std::size_t end,
                         std::size_t reach, std::ptrdiff_t line, const Compared& compared)
{
    const std::size_t n = old_data.size();
    Candidate best{reach, 0};
    const auto try_at = [&](std::size_t c) {
        const std::size_t length =
            common_prefix(old_data.data() + c, new_bytes + i, std::min(n - c, end - i));
        compared(c, length);
        if (i + length > best.reach)
            best = {i + length, c};
    };
    const std::ptrdiff_t on_line = static_cast<std::ptrdiff_t>(i) + line;
    if (on_line >= 0 && static_cast<std::size_t>(on_line) < n)
        try_at(static_cast<std::size_t>(on_line));
    std::size_t tried = 0;
    for (std::uint32_t c = index.first(new_bytes + i);
         c != SampledIndex::kNone && tried < kCandidates && best.reach < end;
         c = index.next(c), ++tried)
        try_at(c);
    return best;
}

}  // namespace vorn::maker::engine
