// The bounded-memory matcher.  When the suffix array and its companions,
// with both files, would not fit the memory limit, the matches come from
// an index of old sized to the limit (sampled_index.h): every s-th
// position, s the least that fits a head and a link of 4 bytes each per
// indexed position in 3/8 of the limit.  New is walked in windows of
// limit/80 positions (at least 64 KiB): a position whose carried match
// holds fewer than 64 more bytes is looked up, the longest candidate kept
// and extended backwards within the window.  No match reaches past its
// window; one that runs to the end is carried on into the next.  The
// cheapest body's dynamic programming (cheapest_body.cpp) chooses each
// window's steps on its own; where a window's last step and the next one's
// first are both inserts, or copies of adjacent old ranges, they become
// one.  The files' pages read are let go (InputPages) after a quarter of
// the limit, so that a file larger than memory is never resident whole.
// Cheapest over the matches it finds, not proven minimal: bench/README.md
// has how much larger its bodies come out.
#include <algorithm>
#include <bit>
#include <optional>

#include "maker/delta/engine.h"
#include "maker/delta/packed.h"
#include "maker/delta/sampled_index.h"

namespace vorn::maker::engine {

namespace {

// The bounded matcher's shape for these files within memory_limit: three
// eighths of the limit for the index, a quarter for the window's arrays
// (about 20 bytes a position with the steps), a quarter for the files'
// pages read since they were last let go.
struct BoundedPlan {
    std::size_t sample = 1;    // every sample-th position of old is indexed
    std::size_t heads = 0;     // buckets, a power of two
    std::size_t window = 0;    // positions of new worked on at once
    std::size_t resident = 0;  // file bytes read before the pages are let go
};

BoundedPlan bounded_plan(std::size_t old_size, std::size_t new_size, std::size_t memory_limit)
{
    constexpr std::size_t kFloor = std::size_t{1} << 16;
    BoundedPlan plan;
    const std::size_t index = std::max(memory_limit / 8 * 3, 4 * kFloor);
    // A head and a chain link, 4 bytes each, for each indexed position.
    plan.sample = std::max<std::size_t>(1, (8 * old_size + index - 1) / index);
    const std::size_t positions = old_size / plan.sample + 1;
    const std::size_t room = index / sizeof(std::uint32_t);
    plan.heads = std::bit_floor(std::max(kFloor / 4, room > positions ? room - positions : 0));
    plan.heads = std::clamp<std::size_t>(std::bit_ceil(positions), 2, plan.heads);
    plan.window =
        std::clamp<std::size_t>(memory_limit / 80, kFloor, std::max<std::size_t>(new_size, 1));
    plan.resident = std::max(memory_limit / 4, 16 * kFloor);
    return plan;
}

// For each position i of a window of new from first on, count of them, a
// match: new[i..reach) equals old[at..), reach = i when there is none, at
// entry i - first.  reach never decreases.
struct WindowMatches {
    WindowMatches(std::size_t first_position, std::size_t positions)
        : first(first_position), count(positions), reach(positions), at(positions)
    {
    }
    std::size_t first;
    std::size_t count;
    Unset<std::uint32_t> reach;
    Unset<std::uint32_t> at;
};

// Gives the match found at i to the positions before it in the window
// where it starts before i and reaches further than theirs.
void extend_backwards(WindowMatches& out, const std::uint8_t* old_bytes,
                      const std::uint8_t* new_bytes, std::size_t i, Candidate match)
{
    const std::size_t first = out.first;
    for (std::size_t d = 1;
         d <= i - first && d <= match.at && out.reach[i - d - first] < match.reach &&
         old_bytes[match.at - d] == new_bytes[i - d];
         ++d) {
        out.reach[i - d - first] = static_cast<std::uint32_t>(match.reach);
        out.at[i - d - first] = static_cast<std::uint32_t>(match.at - d);
    }
}

// Matches for the window [first, last) of new from the sampled index, no
// match reaching past last.  carry is where in old a match of first - 1
// that ran to first went on, or kNone; line is where in old the last match
// found lay, less where in new (0 at first), kept from window to window.
WindowMatches window_matches(std::span<const std::uint8_t> old_data,
                             std::span<const std::uint8_t> new_data, const SampledIndex& index,
                             std::size_t first, std::size_t last, std::uint32_t carry,
                             std::ptrdiff_t& line, InputPages& pages)
{
    const std::size_t n = old_data.size();
    const std::size_t m = new_data.size();
    const std::uint8_t* old_bytes = old_data.data();
    const std::uint8_t* new_bytes = new_data.data();
    WindowMatches out(first, last - first);
    // The compares read whole words: up to 8 bytes past the common prefix.
    const auto read_old = [&](std::size_t from, std::size_t length) {
        pages.read(old_bytes + from, length + 8);
    };
    pages.read(new_bytes + first, last - first + 8);
    Candidate match{first, 0};  // the match carried at i: new[i..reach) = old[at..)
    if (carry != SampledIndex::kNone) {
        line = static_cast<std::ptrdiff_t>(carry) - static_cast<std::ptrdiff_t>(first);
        const std::size_t length =
            common_prefix(old_bytes + carry, new_bytes + first, std::min(n - carry, last - first));
        read_old(carry, length);
        if (length > 0)
            match = {first + length, carry};
    }
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) {
            if (match.reach > i)
                ++match.at;
            else
                match.reach = i;
        } else if (match.reach == first) {
            match.at = 0;
        }
        if (match.reach - i < kLookAgain && i + kKey <= m) {
            const Candidate best =
                best_candidate(old_data, new_bytes, index, i, last, match.reach, line, read_old);
            if (best.reach > match.reach) {
                match = best;
                line = static_cast<std::ptrdiff_t>(match.at) - static_cast<std::ptrdiff_t>(i);
                extend_backwards(out, old_bytes, new_bytes, i, match);
            }
        }
        out.reach[i - first] = static_cast<std::uint32_t>(match.reach);
        out.at[i - first] = static_cast<std::uint32_t>(match.at);
    }
    return out;
}

// The breakpoints of the matches of a window.
std::vector<Breakpoints> breakpoints_of(const WindowMatches& matches)
{
    std::vector<Breakpoints> out;
    Breakpoints& stretch = out.emplace_back(matches.first, matches.count);
    std::size_t furthest = matches.first;
    for (std::size_t k = 0; k < matches.count; ++k) {
        if (matches.reach[k] > furthest) {
            furthest = matches.reach[k];
            stretch.add(k, furthest, matches.at[k]);
        }
    }
    return out;
}

// Hands steps on window by window, holding the last one back so that a
// step that goes on in the next window is joined to it: two inserts are one
// run, and two copies of adjacent old ranges one copy.
class StepJoiner {
public:
    explicit StepJoiner(const StepSink& sink) : sink_(sink) {}

    void add(std::vector<Step> steps)
    {
        if (steps.empty())
            return;
        if (held_) {
            Step& next = steps.front();
            const bool joins =
                held_->insert == next.insert &&
                (next.insert || std::uint64_t{held_->offset} + held_->length == next.offset);
            if (joins) {
                next.offset = held_->offset;
                next.length += held_->length;
            } else {
                steps.insert(steps.begin(), *held_);
            }
        }
        held_ = steps.back();
        steps.pop_back();
        if (!steps.empty())
            sink_(steps);
    }

    void finish()
    {
        if (held_)
            sink_(std::span<const Step>(&*held_, 1));
        held_.reset();
    }

private:
    const StepSink& sink_;
    std::optional<Step> held_;
};

}  // namespace

void bounded_steps(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                   std::size_t memory_limit, InputPages& pages, const StepSink& sink)
{
    const std::size_t m = new_data.size();
    const BoundedPlan plan = bounded_plan(old_data.size(), m, memory_limit);
    pages.limit_to(plan.resident);
    const SampledIndex index(old_data, plan.sample, plan.heads, pages);
    StepJoiner joiner(sink);
    std::uint32_t carry = SampledIndex::kNone;
    std::ptrdiff_t line = 0;
    for (std::size_t first = 0; first < m; first += plan.window) {
        const std::size_t last = std::min(m, first + plan.window);
        std::vector<Step> steps;
        {
            const WindowMatches matches =
                window_matches(old_data, new_data, index, first, last, carry, line, pages);
            const std::size_t end = matches.reach[last - 1 - first];
            const std::size_t end_at = matches.at[last - 1 - first];
            carry = end == last && end > last - 1 && end_at + 1 < old_data.size()
                        ? static_cast<std::uint32_t>(end_at + 1)
                        : SampledIndex::kNone;
            steps = cheapest_steps(breakpoints_of(matches));
        }
        joiner.add(std::move(steps));
    }
    joiner.finish();
}

}  // namespace vorn::maker::engine
