// The tables of the runs of 4 and of 8 bytes that old holds, a bit for a
// hash of each: a clear bit proves that old does not hold the run.  With 4
// to 8 bits for each byte of old (1/2 to 1 byte), most bits stay clear.
// The exact matcher asks them before it searches the suffix array: where
// old lacks the 4 bytes at i, no match worth a copy starts there; where a
// match carried on from the position before it stops, and old lacks the 4
// bytes or the 8 that end there, no suffix of old takes it further
// (exact_matcher.cpp).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "maker/delta/engine.h"

namespace vorn::maker::engine {

// The runs of kLength bytes that old holds, as one bit of a table for each,
// set by a hash: a clear bit proves that old does not hold the run; a set
// bit may be another run's.  Of kWorthCopying bytes, it proves that no
// match worth a copy starts where new holds such a run.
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

}  // namespace vorn::maker::engine
