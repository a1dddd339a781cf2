// The cheapest body, by dynamic programming over the positions j of new:
// A[j] = the cheapest body of new[0..j) whose last op is a copy (A[0] = 0,
// the empty body), B[j] = the cheapest whose last op is an insert, opt[j] =
// min(A[j], B[j]).
//   B[j] = min(B[j-1] + 1, A[j-1] + 7)   the run grows, or a run starts
//   A[j] = 10 + min { opt[i] : i < j <= reach(i) }
// Cutting the last byte off a body never makes it dearer, so opt never
// falls as j grows; and reach(i+1) >= reach(i).  Hence the best copy into j
// comes from the smallest i with reach(i) >= j, a breakpoint: a position
// whose reach is further than that of every one before it.  Only
// breakpoints are kept of the matches (engine.h).  Walking j forwards, the
// breakpoints before j that reach j are grouped by their opt; each has
// opt(i) <= A[i] <= opt(smallest) + 10, so there are at most 11 groups, and
// the first gives A[j]: O(m).  A copy of fewer than 4 bytes from i into j
// gives A[j] = opt[i] + 10 > opt[i] + 6 + (j - i) >= B[j]: it neither ends
// the cheapest body into j nor starts a run after it, so where a matcher
// leaves such a match shorter, opt and every choice come out the same.  Two
// bits a position keep the choices (a quarter of a byte per new byte);
// walking back from j = m rebuilds the ops, the breakpoint each copy comes
// from found by walking back over them as j falls.  A run that starts
// after an insert would cost 6 more than growing it, so inserts always
// come out as one run, and no op is empty.  Ties go the same way every
// time: a copy before an insert at equal cost, a growing run before a new
// one, and of two places the one carried on, or in a search the lower
// ranked.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "maker/delta/engine.h"

namespace vorn::maker::engine {

namespace {

constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max() / 2;
constexpr unsigned kEndsInCopy = 1;  // opt[j] = A[j]
constexpr unsigned kRunGrows = 2;    // B[j] = B[j-1] + 1

// Two bits of choices for each j: all that is kept of the program.
class Choices {
public:
    explicit Choices(std::size_t m) : how_(m / 4 + 1) {}

    unsigned at(std::size_t j) const
    {
        return static_cast<unsigned>(how_[j / 4] >> (j % 4 * 2)) & 3;
    }

    void set(std::size_t j, unsigned choice)
    {
        how_[j / 4] |= static_cast<std::uint8_t>(choice << (j % 4 * 2));
    }

    // Sets the choice of each j in [from, to) to a copy after a copy.
    void copies_from(std::size_t from, std::size_t to)
    {
        for (; from < to && from % 4 != 0; ++from)
            set(from, kEndsInCopy);
        if (to - from >= 4) {
            std::memset(how_.data() + from / 4, 0x55, (to - from) / 4);
            from += (to - from) / 4 * 4;
        }
        for (; from < to; ++from)
            set(from, kEndsInCopy);
    }
    static_assert(kEndsInCopy == 1, "0x55 sets kEndsInCopy in each of a byte's four choices");

private:
    std::vector<std::uint8_t> how_;
};

// The program walked forwards over the stretches, j from 1 to m, and the
// choices it makes.
class Program {
public:
    Program(std::size_t base, std::size_t m) : base_(base), choices_(m) {}

    // The choices of the stretch's positions.  Breakpoints that reach no
    // further than an earlier stretch's are dropped as they come, the rest
    // kept in place.
    void choose_over(Breakpoints& stretch)
    {
        std::size_t next = 0;
        std::size_t kept = 0;
        for (std::size_t k = 0; k < stretch.count; ++k, ++j_) {
            if (const std::size_t same = copy_goes_on(stretch, k); same > 0) {
                choices_.copies_from(j_, j_ + same);
                j_ += same - 1;
                k += same - 1;
                continue;
            }
            if (stretch.marked(k))
                take_breakpoint(stretch, k, next, kept);
            choose();
        }
        stretch.matches.resize(kept);
    }

    const Choices& choices() const { return choices_; }

private:
    // The breakpoints before j whose match reaches j, grouped by their opt,
    // each group with the reach of its last: the best copy into j comes
    // from the first.  Each of them has opt(i) <= A[i] <= opt(first) + 10,
    // so there are at most 11 groups.
    struct Group {
        std::uint32_t opt;
        std::size_t reach;
    };

    // Inside a copy that goes on, up to the next breakpoint: every j makes
    // the same choice, a copy after a copy, at the same cost, so the
    // choices are set a byte at a time.  How many positions from k on do,
    // or 0.
    std::size_t copy_goes_on(const Breakpoints& stretch, std::size_t k) const
    {
        if (front_ >= groups_.size() || a_ != groups_[front_].opt + kCopyCost ||
            b_ != a_ + kInsertCost + 1 || groups_[front_].reach < j_)
            return 0;
        std::size_t w = k / 64;
        std::uint64_t word = stretch.marks[w] & (~std::uint64_t{0} << (k % 64));
        while (word == 0 && ++w < stretch.marks.size())
            word = stretch.marks[w];
        const std::size_t mark =
            word == 0 ? stretch.count : w * 64 + static_cast<std::size_t>(std::countr_zero(word));
        const std::size_t until = std::min(mark, k + (groups_[front_].reach - j_) + 1);
        return until > k ? until - k : 0;
    }

    // The breakpoint at k: dropped where it reaches no further than one
    // before it, else a group of its own or the last one's.
    void take_breakpoint(Breakpoints& stretch, std::size_t k, std::size_t& next, std::size_t& kept)
    {
        const Breakpoints::Match match = stretch.matches[next++];
        const std::size_t reach = match.reach - base_;
        if (reach <= furthest_) {
            stretch.marks[k / 64] &= ~(std::uint64_t{1} << (k % 64));
            return;
        }
        furthest_ = reach;
        stretch.matches[kept++] = match;
        if (front_ < groups_.size() && groups_.back().opt == opt_) {
            groups_.back().reach = reach;
            return;
        }
        if (front_ == groups_.size()) {
            groups_.clear();
            front_ = 0;
        }
        groups_.push_back({opt_, reach});
    }

    // A[j], B[j] and opt[j] from those of j - 1, and the choices of j.
    void choose()
    {
        while (front_ < groups_.size() && groups_[front_].reach < j_)
            ++front_;
        const std::uint32_t grow = b_ + 1;
        const std::uint32_t start = a_ + kInsertCost + 1;
        const bool grows = grow <= start;
        b_ = grows ? grow : start;
        a_ = front_ < groups_.size() ? groups_[front_].opt + kCopyCost : kNever;
        const bool copies = a_ <= b_;
        choices_.set(j_, (grows ? kRunGrows : 0) | (copies ? kEndsInCopy : 0));
        opt_ = copies ? a_ : b_;
    }

    std::size_t base_;
    Choices choices_;
    std::vector<Group> groups_;
    std::size_t front_ = 0;
    std::uint32_t a_ = 0;       // A[j-1]
    std::uint32_t b_ = kNever;  // B[j-1]
    std::uint32_t opt_ = 0;     // opt[j-1]
    std::size_t furthest_ = 0;
    std::size_t j_ = 1;
};

// A breakpoint, walking back: match e of stretch s, at position base + i.
struct Cursor {
    std::size_t s;
    std::size_t e;
    std::size_t i;
};

// The breakpoint before the cursor, if there is one.
std::optional<Cursor> before(std::span<const Breakpoints> stretches, std::size_t base, Cursor c)
{
    for (;;) {
        if (c.s < stretches.size() && c.e > 0) {
            const Breakpoints& stretch = stretches[c.s];
            std::size_t k = c.i - (stretch.first - base);
            // The marked bit before k: there is one, as e > 0.
            std::size_t w = k / 64;
            std::uint64_t word =
                k % 64 == 0 ? 0 : stretch.marks[w] & ((std::uint64_t{1} << (k % 64)) - 1);
            while (word == 0)
                word = stretch.marks[--w];
            k = w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(word));
            --c.e;
            c.i = stretch.first - base + k;
            return c;
        }
        if (c.s == 0)
            return std::nullopt;
        --c.s;
        c.e = stretches[c.s].matches.size();
        c.i = stretches[c.s].first - base + stretches[c.s].count;
    }
}

// Back from m: a copy into j comes from the first breakpoint whose match
// reaches j, which moves back only as j does.  The cursor is the
// breakpoint last taken.
std::vector<Step> walk_back(std::span<const Breakpoints> stretches, std::size_t base, std::size_t m,
                            const Choices& choices)
{
    Cursor at{stretches.size(), 0, m};
    std::vector<Step> steps;
    std::size_t end = m;
    bool copy = (choices.at(m) & kEndsInCopy) != 0;
    while (end > 0) {
        if (copy) {
            for (std::optional<Cursor> b; (b = before(stretches, base, at)) &&
                                          stretches[b->s].matches[b->e].reach - base >= end;)
                at = *b;
            const Breakpoints::Match& match = stretches[at.s].matches[at.e];
            steps.push_back({false, match.at, static_cast<std::uint32_t>(end - at.i)});
            end = at.i;
            copy = (choices.at(end) & kEndsInCopy) != 0;
        } else {
            const std::size_t last = end;
            while ((choices.at(end) & kRunGrows) != 0)
                --end;
            --end;  // the run starts after A[end]: a copy, or nothing at all
            steps.push_back({true, static_cast<std::uint32_t>(base + end),
                             static_cast<std::uint32_t>(last - end)});
            copy = true;
        }
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
}

}  // namespace

std::vector<Step> cheapest_steps(std::vector<Breakpoints> stretches)
{
    if (stretches.empty())
        return {};
    const std::size_t base = stretches.front().first;
    const std::size_t m = stretches.back().first + stretches.back().count - base;
    Program program(base, m);
    for (Breakpoints& stretch : stretches)
        program.choose_over(stretch);
    return walk_back(stretches, base, m, program.choices());
}

}  // namespace vorn::maker::engine
