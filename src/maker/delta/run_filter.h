// The tables of the runs of 4, 8 and 16 bytes that old holds, a bit for a
// hash of each: a clear bit proves that old does not hold the run.  With 4
// to 8 bits for each byte of old (1/2 to 1 byte), most bits stay clear.
// The exact matcher asks them before it searches the suffix array: where
// old lacks the 4 bytes at i, no match worth a copy starts there; where a
// match carried on from the position before it stops, and old lacks the 4
// bytes, the 8 or the 16 that end there, no suffix of old takes it further
// (exact_matcher.cpp).
#pragma once

#include <algorithm>
#include <array>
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
    static_assert(kLength == 4 || kLength % 8 == 0, "read as one word of 4 bytes, or of 8 each");

    static std::size_t bytes_for(std::size_t n) { return words_for(n) * sizeof(std::uint64_t); }

    // Each run's slot is found once, kAhead runs before its bit is set,
    // when its line is asked for.
    explicit RunFilter(std::span<const std::uint8_t> text)
        : shift_(64 - std::countr_zero(words_for(text.size()) * 64)), words_(words_for(text.size()))
    {
        const std::size_t runs = text.size() >= kLength ? text.size() - kLength + 1 : 0;
        std::array<std::size_t, kAhead> ahead{};
        for (std::size_t s = 0; s < std::min(runs, kAhead); ++s)
            ahead[s] = slot(text.data() + s);
        for (std::size_t s = 0; s < runs; ++s) {
            std::size_t& next = ahead[s % kAhead];
            const std::size_t bit = next;
            if (s + kAhead < runs) {
                next = slot(text.data() + s + kAhead);
                fetch_ahead(&words_[next / 64]);
            }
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

    // A run of more than 8 bytes is folded into one word, each word of it
    // multiplied in, so that runs that differ in any word spread apart.
    std::size_t slot(const std::uint8_t* run) const
    {
        if constexpr (kLength <= 8) {
            std::conditional_t<kLength == 4, std::uint32_t, std::uint64_t> value;
            std::memcpy(&value, run, sizeof value);
            return fibonacci_slot(value, shift_);
        } else {
            std::uint64_t h = 0;
            for (std::size_t k = 0; k < kLength; k += 8) {
                std::uint64_t value;
                std::memcpy(&value, run + k, sizeof value);
                h = (h ^ value) * 0xFF51AFD7ED558CCD;
            }
            return fibonacci_slot(h, shift_);
        }
    }

    int shift_;
    std::vector<std::uint64_t> words_;
};

}  // namespace vorn::maker::engine
