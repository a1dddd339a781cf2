// The aligned matcher, for files that line up.  Most new files are old
// ones changed in a few places, and there sorting the whole old file costs
// far more than finding the matches, which lie where the files line up.
// So the exact method first tries without the suffix array, and proves
// that what it finds is as good, else gives way to the exact matcher
// (exact_matcher.cpp; on one thread either way):
// - the matches come as the bounded matcher's do (bounded_matcher.cpp), the
//   whole of new one window, from a sampled index of every 8th position of
//   old (sampled_index.h); a match that reaches further than any before is
//   carried back to where it starts.  Their breakpoints give R(i), the
//   furthest a match from i or before reaches, no more than the true one.
//   Where no match worth a copy from any i passes R(i), R is the true one,
//   and the body chosen from it the cheapest.
// - two facts bound M.  M(i) <= M(x) + x - i for x >= i, as a match from i
//   holds one from x.  And a match from x that passes R(x) and is worth a
//   copy holds its first max(4, R(x) - x + 1) bytes, up to 8: the key of x.
//   A probe of x finds the longest match of new[x..] among the places of
//   old that share its key, which is M(x) when it is at least the key, and
//   otherwise M(x) < key.
// - in rounds: all of new starts in doubt.  In each run of positions in
//   doubt that share one R(i), the last x with R(i) - x >= 7 is probed,
//   which when it is no breakpoint bounds all before it, and each position
//   after x.  A probe whose match passes R(x) is a breakpoint, carried back
//   to where its match starts.  A position i stays in doubt while the least
//   of x + M(x) over the probes x >= i passes both R(i) and i + 3; those are
//   probed in the next round.  A round is one pass over old: a table of
//   bits of the hashes of the keys' first 4 bytes turns most places away at
//   once.
// - where more than one position in 1024 so far is a breakpoint, more than
//   one in 32 is probed at once, the compares pass 4 words of 8 bytes per
//   byte of the files, or doubts remain after 6 rounds, the files do not
//   line up well enough: the suffix array does the job.  Files that do not
//   line up are told within the first few thousand positions, the index of
//   old made.
// On files that differ in a few places this is a few passes over them, in
// about one byte of memory per byte of old.
#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

#include "maker/delta/engine.h"
#include "maker/delta/sampled_index.h"

namespace vorn::maker::engine {

namespace {

// The aligned method indexes every kAlignedSample-th place of old, and
// settles its doubts in up to kRounds rounds of probes.
constexpr std::size_t kAlignedSample = 8;
constexpr std::size_t kRounds = 6;

// A match that the aligned method found: new[position..reach) equals
// old[at..).
struct Breakpoint {
    std::uint32_t position;
    std::uint32_t reach;
    std::uint32_t at;
};

// A run of positions of new in doubt, [first, last].
struct DoubtRun {
    std::uint32_t first;
    std::uint32_t last;
};

// A run of positions [first, last] over which R(i), the furthest that a
// breakpoint at i or before reaches, is one reach (covered), or is i
// itself, as none reaches past i.
struct Cover {
    std::size_t first;
    std::size_t last;
    bool covered;
    std::size_t reach;
};

// A position of new probed: the longest match in old of new[position..]
// among the places that share its first `key` bytes.
struct Probe {
    std::uint32_t position;
    std::uint32_t key;  // 4 to 8: a match of interest holds this many bytes
    std::uint32_t longest = 0;
    std::uint32_t at = 0;
    // M(position) is at most this.
    std::size_t most() const { return longest >= key ? longest : key - 1; }
};

// The runs of Cover inside [first, last], from the first on.
template <class Each>
void covers_of(std::span<const Breakpoint> breaks, std::size_t first, std::size_t last,
               const Each& each)
{
    auto next = std::upper_bound(breaks.begin(), breaks.end(), first,
                                 [](std::size_t i, const Breakpoint& b) { return i < b.position; });
    for (std::size_t i = first; i <= last;) {
        while (next != breaks.end() && next->position <= i)
            ++next;
        const std::size_t end =
            next == breaks.end() ? last : std::min<std::size_t>(last, next->position - 1);
        const std::size_t reach = next == breaks.begin() ? 0 : std::prev(next)->reach;
        if (i < reach) {
            const std::size_t to = std::min(end, reach - 1);
            each(Cover{i, to, true, reach});
            i = to + 1;
        } else {
            each(Cover{i, end, false, i});
            i = end + 1;
        }
    }
}

// The first k bytes at p as a number, 4 <= k <= available bytes there.
std::uint64_t first_bytes(const std::uint8_t* p, std::size_t available, std::size_t k)
{
    std::uint64_t v = 0;
    if (available >= 8)
        std::memcpy(&v, p, 8);
    else
        std::memcpy(&v, p, available);
    return cut_to(v, k);
}

// How many bytes before a and b, at most limit, are the same.
std::size_t common_before(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit)
{
    std::size_t d = 0;
    while (d < limit &&
           a[-1 - static_cast<std::ptrdiff_t>(d)] == b[-1 - static_cast<std::ptrdiff_t>(d)])
        ++d;
    return d;
}

// The breakpoints as the choosing takes them, in pieces of kPiece positions.
std::vector<Breakpoints> stretches_of(std::span<const Breakpoint> breaks, std::size_t m)
{
    std::vector<Breakpoints> out;
    auto next = breaks.begin();
    for (std::size_t first = 0; first < m; first += kPiece) {
        Breakpoints& stretch = out.emplace_back(first, std::min(kPiece, m - first));
        for (; next != breaks.end() && next->position < first + stretch.count; ++next)
            stretch.add(next->position - first, next->reach, next->at);
    }
    return out;
}

// The keys of a round's probes, by their length, sorted, each behind a
// table of bits by their hash that most places of old fail at once: 64
// bits or more a key, from 4 KiB, small enough to stay in the nearest
// cache; and a table of every key's first 4 bytes, so that a place fails
// them all at once.
class ProbeKeys {
public:
    ProbeKeys(std::span<const Probe> probes, const std::uint8_t* new_bytes, std::size_t m)
        : bits_log_(std::clamp(static_cast<int>(std::bit_width(probes.size() * 64)), 15, 23)),
          shift_(64 - bits_log_),
          seen_first_((std::size_t{1} << bits_log_) / 64)
    {
        for (std::size_t k = 0; k < probes.size(); ++k) {
            const Probe& x = probes[k];
            const std::size_t t = x.key - kWorthCopying;
            const std::uint64_t v = first_bytes(new_bytes + x.position, m - x.position, x.key);
            if (seen_[t].empty())
                seen_[t].resize((std::size_t{1} << bits_log_) / 64);
            set(seen_[t], v);
            keys_[t].emplace_back(v, static_cast<std::uint32_t>(k));
        }
        for (std::size_t t = 0; t < kLengths; ++t) {
            std::sort(keys_[t].begin(), keys_[t].end());
            if (!keys_[t].empty())
                lengths_[used_++] = t;
        }
        for (const Probe& x : probes)
            set(seen_first_, first_bytes(new_bytes + x.position, m - x.position, kWorthCopying));
    }

    // The first place from p on whose first 4 bytes a key may begin with,
    // or n - 3 when there is none: the places the first table turns away,
    // in a loop of their own.
    std::size_t next_place(const std::uint8_t* old_bytes, std::size_t p, std::size_t n) const
    {
        for (; p + kWorthCopying <= n; ++p) {
            std::uint32_t first;
            std::memcpy(&first, old_bytes + p, sizeof first);
            if (holds(seen_first_, first))
                break;
        }
        return p;
    }

    // Calls each(k) for each probe k whose key the `available` bytes at
    // place may begin with.
    template <class Each>
    void each_key_at(const std::uint8_t* place, std::size_t available, const Each& each) const
    {
        const std::uint64_t whole = first_bytes(place, available, 8);
        for (std::size_t u = 0; u < used_; ++u) {
            const std::size_t t = lengths_[u];
            const std::size_t key = t + kWorthCopying;
            if (key > available)
                continue;
            const std::uint64_t v = cut_to(whole, key);
            if (!holds(seen_[t], v))
                continue;
            for (auto it = std::lower_bound(keys_[t].begin(), keys_[t].end(), Key{v, 0});
                 it != keys_[t].end() && it->first == v; ++it)
                each(it->second);
        }
    }

private:
    static constexpr std::size_t kLengths = 8 - kWorthCopying + 1;
    using Key = std::pair<std::uint64_t, std::uint32_t>;

    void set(std::vector<std::uint64_t>& bits, std::uint64_t v) const
    {
        const std::size_t bit = fibonacci_slot(v, shift_);
        bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }

    bool holds(const std::vector<std::uint64_t>& bits, std::uint64_t v) const
    {
        const std::size_t bit = fibonacci_slot(v, shift_);
        return (bits[bit / 64] >> (bit % 64) & 1) != 0;
    }

    int bits_log_;
    int shift_;
    std::vector<std::uint64_t> seen_[kLengths];  // by key length less kWorthCopying
    std::vector<Key> keys_[kLengths];
    std::size_t lengths_[kLengths];  // the key lengths in use, less kWorthCopying
    std::size_t used_ = 0;
    std::vector<std::uint64_t> seen_first_;
};

// The method on one pair of files: the breakpoints found, the probes made,
// and the work of the compares, which it gives way past.
class AlignedMatcher {
public:
    AlignedMatcher(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data)
        : old_data_(old_data),
          old_(old_data.data()),
          new_(new_data.data()),
          n_(old_data.size()),
          m_(new_data.size()),
          most_probes_(m_ / 32 + 8192),
          most_work_(4 * (n_ + m_) + (std::size_t{1} << 20))
    {
    }

    // The breakpoints, or nothing when more of new stays in doubt than
    // the method is worth.  Each round probes some of the positions in
    // doubt: for each, the longest match in old that shares its first
    // `key` bytes, from one pass over old.  A probe x bounds the positions
    // i before it, M(i) <= M(x) + x - i; the doubts that no probe settles
    // are probed in the next round.
    std::optional<std::vector<Breakpoint>> breakpoints()
    {
        if (!match_along())
            return std::nullopt;
        std::vector<DoubtRun> doubts;
        if (m_ >= kWorthCopying)
            doubts.push_back({0, static_cast<std::uint32_t>(m_ - kWorthCopying)});
        for (std::size_t round = 0; !doubts.empty(); ++round) {
            if (round == kRounds)
                return std::nullopt;
            std::optional<std::vector<Probe>> fresh = probes_for(doubts);
            if (!fresh || !probe_old(*fresh))
                return std::nullopt;
            take_probes(*fresh);
            std::optional<std::vector<DoubtRun>> left = doubts_left(doubts);
            if (!left)
                return std::nullopt;
            doubts = std::move(*left);
        }
        return std::move(breaks_);
    }

private:
    // The matches along the places where the files line up, from the
    // sampled index, their breakpoints in breaks_; false where the
    // breakpoints come too often or the compares cost too much.  Beyond
    // these the suffix array does the job sooner; the breakpoints are
    // counted as they come, so that files which do not line up are told
    // early.
    bool match_along()
    {
        InputPages unlimited;
        const SampledIndex index(old_data_, kAlignedSample, std::bit_ceil(n_ / kAlignedSample + 2),
                                 unlimited);
        std::size_t furthest = 0;
        Candidate match{0, 0};    // the match carried at i: new[i..reach) = old[at..)
        std::ptrdiff_t line = 0;  // where in old the last match found lay, less where in new
        for (std::size_t i = 0; i < m_; ++i) {
            if (match.reach > i && i > 0)
                ++match.at;
            else
                match.reach = i;
            if (match.reach - i < kLookAgain && i + kKey <= m_) {
                const Candidate best = best_candidate(old_data_, new_, index, i, m_, match.reach,
                                                      line, [&](std::size_t, std::size_t length) {
                                                          work_ += length / 8 + 1;
                                                      });
                if (best.reach > match.reach) {
                    match = best;
                    line = static_cast<std::ptrdiff_t>(match.at) - static_cast<std::ptrdiff_t>(i);
                    if (match.reach > furthest)
                        carry_back(i, match, furthest);
                }
            }
            if (match.reach > std::max(i, furthest)) {
                breaks_.push_back({static_cast<std::uint32_t>(i),
                                   static_cast<std::uint32_t>(match.reach),
                                   static_cast<std::uint32_t>(match.at)});
                furthest = match.reach;
                if (breaks_.size() > i / 1024 + 256)
                    return false;
            }
            if (work_ > most_work_)
                return false;
        }
        return true;
    }

    // A match found at i that reaches further than any before may start
    // before i, in place of the breakpoints it passes.
    void carry_back(std::size_t i, Candidate match, std::size_t& furthest)
    {
        const std::size_t d = common_before(old_ + match.at, new_ + i, std::min(i, match.at));
        work_ += d / 8;
        if (d == 0)
            return;
        while (!breaks_.empty() && breaks_.back().position >= i - d)
            breaks_.pop_back();
        breaks_.push_back({static_cast<std::uint32_t>(i - d),
                           static_cast<std::uint32_t>(match.reach),
                           static_cast<std::uint32_t>(match.at - d)});
        furthest = match.reach;
    }

    // The round's probes, in order, or nothing when there are too many.  In
    // each run of Cover, the last position x where R(i) - i >= 7: a match
    // from it of fewer than 8 bytes, or one that reaches no further than
    // R(i), bounds every position before it in the run; and each position
    // after x.  A match of interest from i passes R(i) and holds 4 bytes at
    // least: its key is that many bytes.
    std::optional<std::vector<Probe>> probes_for(std::span<const DoubtRun> doubts) const
    {
        std::vector<Probe> fresh;
        const auto probe = [&](std::size_t i, std::size_t reach) {
            const std::size_t key = std::clamp<std::size_t>(reach - i + 1, kWorthCopying, 8);
            fresh.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(key)});
        };
        for (const DoubtRun& d : doubts) {
            covers_of(breaks_, d.first, d.last, [&](const Cover& c) {
                if (c.covered && c.reach >= m_)
                    return;  // nothing reaches further
                std::size_t i = c.first;
                if (c.covered && c.reach >= c.first + 7) {
                    i = std::min(c.last, c.reach - 7);
                    probe(i++, c.reach);
                }
                for (; i <= c.last && fresh.size() <= most_probes_; ++i)
                    probe(i, c.covered ? c.reach : i);
            });
            if (fresh.size() > most_probes_)
                return std::nullopt;
        }
        return fresh;
    }

    // The round's pass over old: each probe's longest match among the
    // places that share its key.  False where the compares cost too much.
    bool probe_old(std::vector<Probe>& fresh)
    {
        const ProbeKeys keys(fresh, new_, m_);
        // Counted in a local, which the compares' stores cannot change, so
        // that the keys' tables stay in registers.
        std::size_t work = work_;
        for (std::size_t p = 0; (p = keys.next_place(old_, p, n_)) + kWorthCopying <= n_; ++p) {
            keys.each_key_at(old_ + p, n_ - p, [&](std::uint32_t k) {
                Probe& x = fresh[k];
                const std::size_t length =
                    common_prefix(old_ + p, new_ + x.position, std::min(n_ - p, m_ - x.position));
                work += length / 8 + 1;
                if (length > x.longest) {
                    x.longest = static_cast<std::uint32_t>(length);
                    x.at = static_cast<std::uint32_t>(p);
                }
            });
            if (work > most_work_)
                return false;
        }
        work_ = work;
        return true;
    }

    // A probe that reaches further than R(i) is a breakpoint, from as far
    // back as its match goes; R can only grow.  The probes join those of
    // the rounds before, in order.
    void take_probes(std::span<const Probe> fresh)
    {
        std::vector<Breakpoint> found;
        for (const Probe& x : fresh) {
            if (x.longest < x.key)
                continue;
            const std::size_t d =
                common_before(old_ + x.at, new_ + x.position, std::min(x.position, x.at));
            work_ += d / 8;
            found.push_back({x.position - static_cast<std::uint32_t>(d), x.position + x.longest,
                             x.at - static_cast<std::uint32_t>(d)});
        }
        std::stable_sort(found.begin(), found.end(), [](const Breakpoint& a, const Breakpoint& b) {
            return a.position < b.position;
        });
        join_breakpoints(found);
        std::vector<Probe> all;
        all.reserve(probes_.size() + fresh.size());
        std::merge(probes_.begin(), probes_.end(), fresh.begin(), fresh.end(),
                   std::back_inserter(all),
                   [](const Probe& a, const Probe& b) { return a.position < b.position; });
        probes_ = std::move(all);
    }

    // The breakpoints with those found, in order, each reaching further
    // than those before it.
    void join_breakpoints(const std::vector<Breakpoint>& found)
    {
        std::vector<Breakpoint> joined;
        joined.reserve(breaks_.size() + found.size());
        std::size_t most = 0;
        const auto keep = [&](const Breakpoint& b) {
            if (b.reach <= most)
                return;
            while (!joined.empty() && joined.back().position >= b.position)
                joined.pop_back();
            joined.push_back(b);
            most = b.reach;
        };
        for (auto b = breaks_.cbegin(), f = found.begin(); b != breaks_.end() || f != found.end();)
            keep(f == found.end() || (b != breaks_.end() && b->position <= f->position) ? *b++
                                                                                        : *f++);
        breaks_ = std::move(joined);
    }

    // What stays in doubt: i where the bound of the probes at i or after,
    // B(i), passes both R(i) and i + 3; or nothing when there is too much.
    // Between two probes B is one value, so the doubts in a run of Cover
    // between them are a run.
    std::optional<std::vector<DoubtRun>> doubts_left(std::span<const DoubtRun> doubts) const
    {
        std::vector<std::size_t> bound_from(probes_.size() + 1, m_);
        for (std::size_t k = probes_.size(); k-- > 0;)
            bound_from[k] = std::min(bound_from[k + 1], probes_[k].position + probes_[k].most());
        std::vector<DoubtRun> left;
        for (const DoubtRun& d : doubts) {
            covers_of(breaks_, d.first, d.last,
                      [&](const Cover& c) { doubts_in(c, bound_from, left); });
            if (left.size() > most_probes_)
                return std::nullopt;
        }
        return left;
    }

    // The positions of a run of Cover that stay in doubt, added to left.
    void doubts_in(const Cover& c, std::span<const std::size_t> bound_from,
                   std::vector<DoubtRun>& left) const
    {
        const auto still = [&](std::size_t first, std::size_t last) {
            if (!left.empty() && left.back().last + 1 == first)
                left.back().last = static_cast<std::uint32_t>(last);
            else
                left.push_back(
                    {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
        };
        auto k = static_cast<std::size_t>(
            std::lower_bound(probes_.begin(), probes_.end(), c.first,
                             [](const Probe& p, std::size_t i) { return p.position < i; }) -
            probes_.begin());
        for (std::size_t from = c.first; from <= c.last; ++k) {
            const std::size_t to =
                k == probes_.size() ? c.last : std::min<std::size_t>(c.last, probes_[k].position);
            const std::size_t bound = bound_from[k];
            if ((!c.covered || bound > c.reach) && bound >= from + kWorthCopying)
                still(from, std::min(to, bound - kWorthCopying));
            from = to + 1;
        }
    }

    std::span<const std::uint8_t> old_data_;
    const std::uint8_t* old_;
    const std::uint8_t* new_;
    std::size_t n_;
    std::size_t m_;
    std::size_t most_probes_;
    std::size_t most_work_;
    std::size_t work_ = 0;
    // The breakpoints of the matches found, in order; the last one's reach
    // is the furthest any match found so far reaches.
    std::vector<Breakpoint> breaks_;
    std::vector<Probe> probes_;  // of every round, in order
};

}  // namespace

std::optional<std::vector<Breakpoints>> aligned_matches(std::span<const std::uint8_t> old_data,
                                                        std::span<const std::uint8_t> new_data)
{
    if (old_data.size() < kKey || new_data.size() < kKey)
        return std::nullopt;
    std::optional<std::vector<Breakpoint>> breaks =
        AlignedMatcher(old_data, new_data).breakpoints();
    if (!breaks)
        return std::nullopt;
    return stretches_of(*breaks, new_data.size());
}

}  // namespace vorn::maker::engine
