// The pages of the two files that the delta has read (delta.h).  The
// bounded matcher lets them go after a quarter of its memory, so that a
// file larger than memory is never resident whole; the exact matcher lets
// the new file's pages go once the pieces before them are finished.
#include <algorithm>

#include "maker/delta.h"

namespace vorn::maker {

namespace {

// The page size that InputPages counts in.
constexpr std::size_t kPageBytes = 4096;

}  // namespace

InputPages::InputPages(std::span<const std::uint8_t> old_data,
                       std::span<const std::uint8_t> new_data, std::function<void()> release,
                       std::function<void(std::size_t, std::size_t)> forget_new)
    : release_(std::move(release)), forget_new_(std::move(forget_new))
{
    const std::span<const std::uint8_t> both[2] = {old_data, new_data};
    for (std::size_t k = 0; k < 2; ++k) {
        files_[k].data = both[k].data();
        files_[k].size = both[k].size();
        files_[k].pages.resize((both[k].size() / kPageBytes + 64) / 64);
    }
}

void InputPages::done_with_new(std::size_t before)
{
    constexpr std::size_t kAtOnce = std::size_t{1} << 20;
    const std::size_t end = std::min(before, files_[1].size);
    if (!forget_new_ || end < new_let_go_ + std::min(kAtOnce, files_[1].size - new_let_go_))
        return;
    const std::size_t last = end / kPageBytes * kPageBytes;
    if (last > new_let_go_) {
        forget_new_(new_let_go_, last - new_let_go_);
        new_let_go_ = last;
    }
}

void InputPages::read(const std::uint8_t* at, std::size_t length)
{
    if (!release_ || length == 0)
        return;
    for (File& f : files_) {
        if (f.data == nullptr || at < f.data || at >= f.data + f.size)
            continue;
        const std::size_t first = static_cast<std::size_t>(at - f.data);
        const std::size_t last = std::min(f.size, first + length) - 1;
        for (std::size_t page = first / kPageBytes; page <= last / kPageBytes; ++page) {
            std::uint64_t& word = f.pages[page / 64];
            const std::uint64_t bit = std::uint64_t{1} << (page % 64);
            if ((word & bit) == 0) {
                word |= bit;
                resident_ += kPageBytes;
            }
        }
        break;
    }
    if (resident_ > allowance_) {
        release_();
        for (File& f : files_)
            std::fill(f.pages.begin(), f.pages.end(), 0);
        resident_ = 0;
    }
}

}  // namespace vorn::maker
