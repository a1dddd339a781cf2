// PLCP as bits: the common prefixes that the LCP array's byte a rank is
// too small for (suffix_index.h), looked up in text order.  2n bits for an
// old file of n bytes, a quarter of a byte a position, with where every
// 64th set bit lies and the values of the few blocks of 64 positions that
// a long repeat spreads over more than 8192 bits, at most 1/16 of a byte
// more each.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::maker::engine {

// PLCP[q], the common prefix of suffix q with the one ranked just before
// it.  PLCP[q] + q never falls as q grows, since PLCP[q + 1] >= PLCP[q] - 1,
// and is at most n: so the bits PLCP[q] + 2q, one set for each q, fit in
// 2n, and PLCP[q] is where the q-th set bit lies, less 2q.  Where every
// kBlock-th set bit lies is kept, and a look counts set bits on from there;
// a block of kBlock positions whose bits spread over more than kWide (a
// long repeat begins in it) keeps its values whole instead, so that no look
// reads more than kWide bits.  Fewer than 2n / kWide blocks can spread so
// far, whatever the text.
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
        const auto wide = [&](std::size_t block) {
            return starts_[block + 1] - starts_[block] > kWide;
        };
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

}  // namespace vorn::maker::engine
