// The levels of the tree of minima (lcp_tree.h), from the lowest that the
// suffix index made as it filled the LCP array.
#include "maker/delta/lcp_tree.h"

#include <algorithm>
#include <utility>

namespace vorn::maker::engine {

std::size_t tree_entries_above(std::size_t n)
{
    std::size_t total = 0;
    for (std::size_t size = n; size > 1;) {
        size = (size + kLcpFan - 1) / kLcpFan;
        total += size;
    }
    return total;
}

LcpMinTree::LcpMinTree(SuffixIndex& index) : index_(index), n_(index.lcp.view().size())
{
    if (n_ <= 1)
        return;
    upper_.push_back(std::move(index.minima));
    while (upper_.back().size() > 1) {
        const std::vector<std::uint32_t>& below = upper_.back();
        std::vector<std::uint32_t> level((below.size() + kFan - 1) / kFan);
        for (std::size_t node = 0; node < level.size(); ++node) {
            const auto first = below.begin() + static_cast<std::ptrdiff_t>(node * kFan);
            const auto last = below.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(below.size(), (node + 1) * kFan));
            level[node] = *std::min_element(first, last);
        }
        upper_.push_back(std::move(level));
    }
}

}  // namespace vorn::maker::engine
