// The delta engine: the patch body ops that rebuild a new file from its old
// version in the fewest archive bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "maker/archive_writer.h"

namespace vorn::maker {

// Bytes a patch body of these ops takes in the archive: its header, the
// sub-commands, and the end with its CRC.
std::uint64_t patch_body_size(std::span<const PatchOp> ops);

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

struct Delta {
    std::vector<PatchOp> ops;
    bool bounded = false;  // made by the bounded-memory matcher (not proven minimal)
};

// The ops that rebuild new_data from old_data with the fewest body bytes the
// format allows, found with a suffix array of old_data.  When that suffix
// array and its companions would not fit in memory_limit bytes
// (exact_delta_memory), a bounded-memory matcher over hashed blocks of
// old_data is used instead (bounded = true): its table is sized to the limit
// (but never below 64 KiB), while its per-position arrays over new_data
// (13 bytes a byte) are needed whatever the limit.  Adjacent inserts are
// always one run and no op is empty; the same inputs give the same ops.
// The exact method shares its work with the free cores; the ops are the
// same whatever their number.  Either file longer than a 32-bit signed
// length throws std::length_error.
Delta make_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                 std::size_t memory_limit, Cores& cores);

// The same on up to `threads` threads of its own.
Delta make_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                 std::size_t memory_limit, std::size_t threads = 1);

// The peak working memory of make_delta's exact method for files of these
// sizes, the returned ops aside (so the builder can plan threads within its
// memory budget): at most about 13.3 bytes per old byte and 13 per new byte.
std::size_t exact_delta_memory(std::size_t old_size, std::size_t new_size);

}  // namespace vorn::maker
