// The delta engine's dispatcher: which matcher finds the matches of a
// delta, and the body's cost as the archive counts it.
//
// Every body is chosen the same way: the cheapest over the breakpoints of
// its matches (cheapest_body.cpp), where a breakpoint is a position whose
// longest match reaches further than any before it (engine.h).  The
// matches come from one of three matchers:
// - where the suffix array, its companions and both files fit the memory
//   limit (exact_delta_memory), the exact method: first the aligned
//   matcher (aligned_matcher.cpp), which finds the matches along the places
//   where the files line up and proves that no match elsewhere does
//   better, in a few passes over old; where the files do not line up well
//   enough it gives way, within the first few thousand positions, to the
//   exact matcher (exact_matcher.cpp), every longest match by the suffix
//   array of old, on the free cores.  Both are proven minimal.
// - otherwise the bounded matcher (bounded_matcher.cpp): an index of
//   sampled positions of old and one window of new at a time, sized to the
//   limit; cheapest over the matches it finds, not proven minimal.
#include <limits>
#include <stdexcept>
#include <string>

#include "maker/delta.h"
#include "maker/delta/engine.h"

namespace vorn::maker {

using engine::kBodyFrame;
using engine::kCopyCost;
using engine::kInsertCost;

std::uint64_t patch_body_size(std::span<const PatchOp> ops)
{
    std::uint64_t size = kBodyFrame;
    for (const PatchOp& op : ops) {
        if (const auto* data = std::get_if<Bytes>(&op.step))
            size += kInsertCost + data->size();
        else
            size += kCopyCost;
    }
    return size;
}

std::uint64_t step_size(const Step& step)
{
    return step.insert ? kInsertCost + std::uint64_t{step.length} : kCopyCost;
}

std::uint64_t empty_body_size()
{
    return kBodyFrame;
}

Matcher stream_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                     std::size_t memory_limit, Cores& cores, InputPages& pages,
                     const StepSink& sink)
{
    constexpr auto kMaxLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    for (std::size_t size : {old_data.size(), new_data.size()})
        if (size > kMaxLength)
            throw std::length_error("a file of " + std::to_string(size) +
                                    " bytes does not fit a 32-bit signed length");
    if (exact_delta_memory(old_data.size(), new_data.size()) > memory_limit) {
        engine::bounded_steps(old_data, new_data, memory_limit, pages, sink);
        return Matcher::bounded;
    }
    Matcher matcher = Matcher::aligned;
    std::optional<std::vector<engine::Breakpoints>> stretches =
        engine::aligned_matches(old_data, new_data);
    if (!stretches) {
        matcher = Matcher::suffix_array;
        stretches = engine::exact_matches(old_data, new_data, cores, pages);
    }
    const std::vector<Step> steps = engine::cheapest_steps(std::move(*stretches));
    if (!steps.empty())
        sink(steps);
    return matcher;
}

Delta make_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                 std::size_t memory_limit, Cores& cores)
{
    Delta delta;
    InputPages pages;
    delta.matcher =
        stream_delta(old_data, new_data, memory_limit, cores, pages,
                     [&](std::span<const Step> steps) {
                         for (const Step& s : steps) {
                             if (!s.insert) {
                                 delta.ops.push_back(PatchOp::copy(s.offset, s.length));
                                 continue;
                             }
                             const auto from =
                                 new_data.begin() + static_cast<std::ptrdiff_t>(s.offset);
                             delta.ops.push_back(PatchOp::insert(
                                 Bytes(from, from + static_cast<std::ptrdiff_t>(s.length))));
                         }
                     });
    return delta;
}

Delta make_delta(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                 std::size_t memory_limit, std::size_t threads)
{
    Cores cores(std::max<std::size_t>(threads, 1) - 1);
    return make_delta(old_data, new_data, memory_limit, cores);
}

}  // namespace vorn::maker
