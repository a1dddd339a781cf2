// The overlay's block store: the bytes of the files the run creates, and
// of the console, kept in one work file on disk rather than in memory
// (overlay.h, Content), so that the simulator, which runs inside vorn make,
// holds no more of them than their blocks' places and the few blocks'
// worth written last; and those of small files in memory, up to a bound.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/overlay/overlay.h"

namespace vorn::overlay {

namespace {

constexpr std::uint64_t kBlock = 64 * 1024;

// A content of up to kSmall bytes is held in memory while all of them
// together take no more than kSmallTotal.  Each new block of the work
// file is a write of its own, the held-back bytes of two files never
// being next to each other there: a release of thousands of files of a
// few KiB paid a system call, and a page of the work file, for each.
constexpr std::uint64_t kSmall = 16 * 1024;
constexpr std::uint64_t kSmallTotal = 8 * 1024 * 1024;
// Atomic, as the view's contents may go on the threads that compared them.
std::atomic<std::uint64_t> small_total = 0;

// The work file every Content writes its blocks to: unnamed, in the
// temporary directory, gone with the process; each new block is taken
// from its end, so a block never written reads as zeros.
int work_file()
{
    static int fd = -1;
    if (fd < 0) {
        const char* dir = std::getenv("TMPDIR");
        const std::string where = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
        fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::string name = where + "/vorn-sim-XXXXXX";
            fd = mkostemp(name.data(), O_CLOEXEC);
            if (fd >= 0)
                unlink(name.c_str());
        }
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "cannot make a work file");
    }
    return fd;
}

std::uint64_t new_block()
{
    static std::uint64_t next = 0;
    const std::uint64_t at = next;
    next += kBlock;
    return at;
}

// The bytes written last, held back until they fill a block, a write goes
// elsewhere or something reads them: the patcher writes a rebuilt file a
// copy at a time, mostly a few dozen bytes, and between the copies its
// progress line, so that a system call for each would cost more than the
// run itself.  A few runs of them are held at once, the one written to
// least recently going out first.  Closing a file sends nothing: a read of
// a Content first writes out what it would miss (make_readable), and what
// is to be read on several threads goes out before (write_out_contents).
// Sending a file's last bytes at its close, and the console's with them,
// cost a release of many small files three system calls a file where one
// does.  A work file that cannot take the bytes throws wherever they go
// out, and the exception cannot pass back through the core: the run ends
// there.
struct HeldBack {
    std::uint64_t at = 0;  // where in the work file they go
    std::size_t length = 0;
    std::uint64_t last_written = 0;
    std::uint8_t bytes[kBlock];
};

HeldBack held_back[4];
std::uint64_t writes_held = 0;

void write_out(HeldBack& held)
{
    std::size_t done = 0;
    while (done < held.length) {
        const ssize_t put = pwrite(work_file(), held.bytes + done, held.length - done,
                                   static_cast<off_t>(held.at + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            throw std::system_error(put < 0 ? errno : ENOSPC, std::generic_category(),
                                    "cannot write the simulator's work file");
        done += static_cast<std::size_t>(put);
    }
    held.length = 0;
}

// count bytes at at in the work file, within one block.
void write_work(std::uint64_t at, const std::uint8_t* in, std::size_t count)
{
    HeldBack* into = nullptr;
    for (HeldBack& held : held_back)
        if (held.length > 0 && at == held.at + held.length)
            into = &held;
    if (into != nullptr && into->length + count > kBlock) {
        write_out(*into);
    } else if (into == nullptr) {
        into = std::ranges::min_element(held_back, {}, &HeldBack::last_written);
        write_out(*into);
    }
    if (into->length == 0)
        into->at = at;
    std::memcpy(into->bytes + into->length, in, count);
    into->length += count;
    into->last_written = ++writes_held;
}

// Writes out what is held back where a read of [at, at + count) of the
// work file would miss it.
void make_readable(std::uint64_t at, std::size_t count)
{
    for (HeldBack& held : held_back)
        if (held.length > 0 && at < held.at + held.length && held.at < at + count)
            write_out(held);
}

}  // namespace

void write_out_contents()
{
    for (HeldBack& held : held_back)
        write_out(held);
}

Content::~Content()
{
    small_total -= small_.size();
}

void Content::clear()
{
    small_total -= small_.size();
    small_ = {};
    in_blocks_ = false;
    blocks_.clear();
    size_ = 0;
}

std::size_t Content::read(std::uint64_t at, std::uint8_t* out, std::size_t count) const
{
    if (!in_blocks_) {
        const std::size_t n =
            at < size_ ? static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - at)) : 0;
        if (n > 0)
            std::memcpy(out, small_.data() + at, n);
        return n;
    }
    std::size_t done = 0;
    while (done < count && at < size_) {
        const std::uint64_t block = at / kBlock;
        const std::uint64_t within = at % kBlock;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({count - done, kBlock - within, size_ - at}));
        make_readable(blocks_[block] + within, n);
        const ssize_t got =
            pread(work_file(), out + done, n, static_cast<off_t>(blocks_[block] + within));
        if (got < 0 && errno == EINTR)
            continue;
        // A block the work file never reached reads as zeros.
        const std::size_t have = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (have < n)
            std::memset(out + done + have, 0, n - have);
        done += n;
        at += n;
    }
    return done;
}

void Content::write(std::uint64_t at, const std::uint8_t* in, std::size_t count)
{
    if (count == 0)
        return;
    if (!in_blocks_) {
        const std::uint64_t end = at + count;
        const std::uint64_t more = end > small_.size() ? end - small_.size() : 0;
        if (end <= kSmall && small_total + more <= kSmallTotal) {
            // What lies between the old end and at reads as zeros.
            small_.resize(static_cast<std::size_t>(small_.size() + more));
            small_total += more;
            std::memcpy(small_.data() + at, in, count);
            size_ = std::max(size_, end);
            return;
        }
        move_to_blocks();
    }
    write_blocks(at, in, count);
}

void Content::move_to_blocks()
{
    const std::vector<std::uint8_t> held = std::move(small_);
    small_ = {};
    small_total -= held.size();
    in_blocks_ = true;
    write_blocks(0, held.data(), held.size());
}

void Content::write_blocks(std::uint64_t at, const std::uint8_t* in, std::size_t count)
{
    while (count > 0) {
        const std::uint64_t block = at / kBlock;
        const std::uint64_t within = at % kBlock;
        while (blocks_.size() <= block)
            blocks_.push_back(new_block());
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlock - within));
        write_work(blocks_[block] + within, in, n);
        in += n;
        at += n;
        count -= n;
        size_ = std::max(size_, at);
    }
}

}  // namespace vorn::overlay
