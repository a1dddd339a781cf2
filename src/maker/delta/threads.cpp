// The cores that the deltas being made at once share (delta.h).
#include "maker/delta.h"

namespace vorn::maker {

bool Cores::take()
{
    for (std::size_t free = free_.load(); free > 0;)
        if (free_.compare_exchange_weak(free, free - 1))
            return true;
    return false;
}

}  // namespace vorn::maker
