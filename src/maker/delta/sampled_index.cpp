// Making the sampled index (sampled_index.h).
#include "maker/delta/sampled_index.h"

namespace vorn::maker::engine {

SampledIndex::SampledIndex(std::span<const std::uint8_t> old_data, std::size_t sample,
                           std::size_t heads, InputPages& pages)
    : old_(old_data),
      sample_(sample),
      shift_(64 - std::countr_zero(heads)),
      heads_(heads, kNone),
      links_(old_data.size() / sample + 1, kNone)
{
    // From the last position to the first, so that each chain starts
    // with its first: in a run of repeated bytes the place that
    // matches furthest.
    constexpr std::size_t kStretch = std::size_t{1} << 20;
    if (old_.size() < kKey)
        return;
    for (std::size_t p = (old_.size() - kKey) / sample_ * sample_;; p -= sample_) {
        if (p % kStretch < sample_)
            pages.read(old_.data() + p - std::min(p, kStretch - sample_), kStretch);
        if (p >= kAhead * sample_)
            fetch_ahead(&heads_[slot(old_.data() + p - kAhead * sample_)]);
        std::uint32_t& head = heads_[slot(old_.data() + p)];
        links_[p / sample_] = head;
        head = static_cast<std::uint32_t>(p);
        if (p < sample_)
            break;
    }
}

}  // namespace vorn::maker::engine
