// The delta engine: the patch body ops that rebuild a new file from its old
// version in the fewest archive bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "maker/archive_writer.h"

namespace vorn::maker {

// Bytes a patch body of these ops takes in the archive: its header, the
// sub-commands, and the end with its CRC.
std::uint64_t patch_body_size(std::span<const PatchOp> ops);

// One step of a delta as the engine hands it on: a copy of old bytes, or
// new bytes stored as they are, named by where they are in the new file.
struct Step {
    bool insert = false;
    std::uint32_t offset = 0;  // copy: in the old file; insert: in the new file
    std::uint32_t length = 0;
};

// The bytes a step takes in a patch body, and a body without steps.
std::uint64_t step_size(const Step& step);
std::uint64_t empty_body_size();

// Steps in the order they rebuild the new file, a window's worth at a time.
using StepSink = std::function<void(std::span<const Step>)>;

// Keeps count of the pages of the two files read since they were last let
// go, a bit for each page.  For files that are mapped, release lets the
// pages go once more than the allowance are counted (the mapping reads them
// from the page cache again when they are next touched), so that the files'
// resident bytes stay within the delta's memory.  Without release it counts
// nothing.
class InputPages {
public:
    InputPages() = default;
    // forget_new, when given, lets the pages of [first, first + length) of
    // the new file go.
    InputPages(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
               std::function<void()> release,
               std::function<void(std::size_t first, std::size_t length)> forget_new = {});

    void limit_to(std::size_t allowance) { allowance_ = allowance; }
    // length bytes from at, inside one of the two files, are being read.
    void read(const std::uint8_t* at, std::size_t length);
    // The matcher reads no byte of the new file before `before` again (the
    // steps it hands on may): their pages go, a MiB at a time.
    void done_with_new(std::size_t before);

private:
    struct File {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::vector<std::uint64_t> pages;  // a bit set for each page read
    };
    File files_[2];
    std::function<void()> release_;
    std::function<void(std::size_t, std::size_t)> forget_new_;
    std::size_t new_let_go_ = 0;  // the new file's pages before this are let go
    std::size_t allowance_ = std::numeric_limits<std::size_t>::max();
    std::size_t resident_ = 0;
};

// The cores that the deltas being made at once share.  Whoever calls
// make_delta holds one already; the delta takes free ones for the pieces of
// its work while pieces remain, and gives each back as its pieces run out,
// so that the cores stay busy without more threads than cores.
class Cores {
public:
    explicit Cores(std::size_t free) : free_(free) {}

    // One core, if one is free.
    bool take();
    void give_back() { free_.fetch_add(1); }

private:
    std::atomic<std::size_t> free_;
};

// How the matches of a delta were found.
enum class Matcher {
    suffix_array,  // by the suffix array of the old file: proven minimal
    aligned,       // along the places where the files line up: proven minimal
    bounded,       // by the bounded-memory matcher: not proven minimal
};

struct Delta {
    std::vector<PatchOp> ops;
    Matcher matcher = Matcher::suffix_array;
    bool bounded() const { return matcher == Matcher::bounded; }
};

// The steps that rebuild new_data from old_data with the fewest body bytes
// the format allows, handed to sink, and how their matches were found:
// where the files line up in all but a few places, along those places,
// with the proof that no match elsewhere does better; otherwise with a
// suffix array of old_data.  When that suffix array, its companions and
// both files would not fit in memory_limit bytes (exact_delta_memory), a
// bounded-memory matcher is used instead: an index of sampled positions of old_data
// and the arrays of one window of new_data at a time, all sized to the
// limit, the files' pages let go through pages as they are read; cheapest
// over the matches it finds, not proven minimal.  Adjacent inserts are
// always one run and no step is empty; the same inputs give the same steps,
// whatever the number of cores.  The exact method shares its work with the
// free cores.  Either file longer than a 32-bit signed length throws
// std::length_error.
Matcher stream_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                     std::size_t memory_limit, Cores& cores, InputPages& pages,
                     const StepSink& sink);

// The same, the steps gathered into ops.
Delta make_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                 std::size_t memory_limit, Cores& cores);

// The same on up to `threads` threads of its own.
Delta make_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                 std::size_t memory_limit, std::size_t threads = 1);

// The peak memory of the exact method for files of these sizes, both files'
// bytes and the working arrays, the steps aside (so the builder can plan
// threads within its memory budget): at most about 12.5 bytes per old byte
// (the index's largest moment, while it is made, with the packed suffix
// array at 31 bits a position and the tables of bits at their largest;
// nearer 11 for most sizes) and 9.3 per new byte (8 of them for
// breakpoints, counted as if every position were one; real files have one
// in twenty or fewer).
std::size_t exact_delta_memory(std::size_t old_size, std::size_t new_size);

}  // namespace vorn::maker
