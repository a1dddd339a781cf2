// The exact matcher's large arrays.  They are not cleared before they are
// written, a pass that costs about as much as filling arrays this large
// does, and they ask for huge pages: the suffix array is sorted, and read,
// at random.  Positions of old and ranks are packed to the bits a position
// needs, w = the bits of n - 1 for an old file of n bytes (26 for 32 to
// 64 MiB): w/8 bytes a position where a word would take 4.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vorn::maker::engine {

// Asks the system to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages.  The suffix array is sorted, and read, at random: with
// 4 KiB pages most of those reads would miss the address cache too, and
// every 4 KiB of a fresh array would take a fault of its own.
void advise_huge_pages(void* data, std::size_t bytes);

// An array of n values that the code writes before it reads any.  Unlike
// a std::vector it does not set them to zero first; and it asks for huge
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

}  // namespace vorn::maker::engine
