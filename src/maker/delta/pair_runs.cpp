// The count of the pairs of bytes in old (pair_runs.h).
#include "maker/delta/pair_runs.h"

namespace vorn::maker::engine {

PairRuns::PairRuns(std::span<const std::uint8_t> text) : begin_(kPairs + 1)
{
    const std::size_t n = text.size();
    if (n == 0)
        return;
    for (std::size_t s = 0; s + 1 < n; ++s)
        ++begin_[pair(text[s], text[s + 1]) + 1];
    lone_ = pair(text[n - 1], 0);
    ++begin_[lone_];
    for (std::size_t p = 1; p <= kPairs; ++p)
        begin_[p] += begin_[p - 1];
}

}  // namespace vorn::maker::engine
