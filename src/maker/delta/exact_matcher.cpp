// The exact matcher: the longest match of every position of new in old,
// by the suffix index of old (suffix_index.h), proven minimal.
//
// Walking i forwards we keep the run of ranks [lo, hi] of the suffixes
// that begin with the l bytes new[i..i+l) known to match, l <= M(i):
// - start afresh, with nothing carried from i-1: first the table of the
//   runs of 4 bytes in old (run_filter.h) is asked about new[i..i+4).  A
//   clear bit proves M(i) < 4: then reach(i) = max(i, reach(i-1)), the match
//   of i-1 one byte shorter, with no search (but not where a piece begins,
//   since its i-1 is another piece's).  Otherwise the run is that of the
//   pair new[i..i+2) (pair_runs.h), l = 2; when no suffix begins with the
//   pair, M(i) <= 1, and the run is the two suffixes either side of where
//   the pair sorts, l = 0.  Either run holds the place where new[i..] sorts
//   in the whole of SA, so the search below finds what it would find there.
// - extend: if the run is one suffix, compare it with new directly, eight
//   bytes at a time.  Otherwise search the run for where new[i..] sorts;
//   the longest match is with one of the two suffixes it sorts between.  A
//   binary search narrows the run to 16 suffixes, each probe comparing from
//   the common prefix already known with both ends of the range (never
//   below l); then a walk up the LCP array finds the place, touching the
//   text only where the common prefix grows.
// - carry to i+1: drop the first byte.  The suffix at(i)+1 begins with
//   new[i+1..i+M(i)), l = M(i)-1 bytes, and since M(i+1) >= M(i) - 1 nothing
//   is lost; it stops at the same byte of new, E = i + M(i), so it can only
//   be beaten by a suffix that begins with those l bytes and goes on with
//   new[E].  Three things prove in turn that none does, each without a
//   look at the ranks: the table of the runs of 4 bytes, when old lacks the
//   4 bytes that end at E; the table of the runs of 8, when old lacks the 8
//   that end at E and l >= 7; that of the runs of 16, when old lacks the 16
//   that end at E and l >= 15 (most searches of a carried match find
//   nothing, and most of those carry 16 bytes or more).  Otherwise the run
//   of the l bytes is the ranks around r = ISA[at] whose LCP stays at least
//   l, which the tree of minima (lcp_tree.h) finds; where the suffix at is
//   the only one with those l bytes, the tree's first look, at its two
//   neighbours' LCP, tells so.  The suffix at shares exactly l bytes with
//   new[i+1..], so its next byte, against new[E], says on which side of r
//   new[i+1..] sorts, and only that side is searched as above, the walk
//   going from r outwards (down the LCP array where new[i+1..] sorts below
//   r).  When 2 bytes or fewer would be carried, i+1 starts afresh instead:
//   the pair's run is the one the tree would find, or holds the place it
//   would search for.
//
// Where old is kLopsided times the size of new or more, the sorted suffixes
// alone serve (SortedSuffixes): the inverse, LCP and the tree take longer
// to make than the searches they spare on so short a new file (on
// tsserver.js, 8.6 MB old and 26 KB new, 0.60 s with them, 0.44 without,
// the sort 0.36 of it).  Every search then starts from the pair's run, a
// carried match's too, and the binary search goes down to the place
// itself, with no LCP array to walk.  The place where new[i..] sorts, the
// two suffixes beside it and what each shares with it do not depend on how
// the search gets there, so each breakpoint's reach and place are those of
// the full index.  The table of the runs of 4 is asked as above (its
// answers decide which short matches are looked for); those of 8 and 16,
// which only spare vain searches, are not made.
//
// Cost: a step is at most one tree search; a search O(log n) probes, each
// comparing at most M(i) - l + 1 bytes, where M(i) - l summed over all i is
// at most 2m.  O(m log n) for a new file of m bytes, after the O(n log n)
// sort and the O(n) LCP of an old file of n bytes.  With the sorted
// suffixes alone a carried match's search compares from the pair's two
// bytes again, each probe up to M(i) bytes, but only the sort is O(n log n).
//
// Memory (exact_delta_memory): the index (suffix_index.h, lcp_tree.h), the
// three tables of bits, 1/2 to 1 byte per old byte each (that of the runs
// of 16 made once the index is, in the room the index let go), the pair
// table, 256 KiB; the breakpoints, an eighth of a byte per new byte and 8
// bytes each (at most one a position); then, once the index is gone, the
// choices of the cheapest body, a quarter of a byte per new byte.  The new
// file's pages go once the pieces before them are finished (InputPages),
// where the caller can let them go.  bench/README.md has what it comes to
// on the corpus's large files.  With the sorted suffixes alone: the sort's
// 4 bytes a position and its scratch, the pair table and the table of the
// runs of 4, less than the index takes for any size.
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>

#include "maker/delta/engine.h"
#include "maker/delta/lcp_tree.h"
#include "maker/delta/pair_runs.h"
#include "maker/delta/run_filter.h"
#include "maker/delta/suffix_index.h"
#include "maker/delta/threads.h"

namespace vorn::maker::engine {

namespace {

// The binary searches stop at this many suffixes.
constexpr std::size_t kScan = 16;

// Where old is this many times the size of new or more, the sorted
// suffixes alone (SortedSuffixes) serve.
constexpr std::size_t kLopsided = 32;

bool sorted_alone(std::size_t old_size, std::size_t new_size)
{
    return old_size / kLopsided >= new_size;
}

// The ranks [lo, hi] of the suffixes of old that begin with a string.
struct RankRun {
    std::size_t lo;
    std::size_t hi;
};

// A match found: new[i..i + length) equals old[at..).
struct Found {
    std::size_t length;
    std::size_t at;
};

// Where new[i..] sorts among the ranks being searched: after those below
// a, before those from b on, sharing `below` bytes with the suffix of rank
// a - 1 and `above` with that of rank b.
struct Bracket {
    std::size_t a;
    std::size_t b;
    std::size_t below;
    std::size_t above;
};

// The tree of minima, which a matcher over the sorted suffixes alone
// lacks.
struct NoTree {};

// The suffix index of old (SuffixIndex, or SortedSuffixes alone) and the
// tables beside it, and the search of a run of ranks for the longest match
// of a position of new.
template <class Index>
class SuffixArrayMatcher {
public:
    static constexpr bool kRanked = std::is_same_v<Index, SuffixIndex>;

    // The sort takes one thread; the tables that read old alone are made
    // beside it, but for that of the runs of 16 bytes, made once the index
    // is, in the room that the ranks took while the index was made.  Beside
    // the sorted suffixes alone, the pairs and the runs of 4 only.
    SuffixArrayMatcher(std::span<const std::uint8_t> old_data,
                       std::span<const std::uint8_t> new_data, Cores& cores)
        : old_bytes(old_data.data()),
          new_bytes(new_data.data()),
          n(old_data.size()),
          m(new_data.size())
    {
        side_by_side(
            cores, n > kPiece,
            [&] {
                if constexpr (kRanked)
                    index.emplace(old_data, cores);
                else
                    index.emplace(old_data);
            },
            [&] {
                pairs.emplace(old_data);
                quads.emplace(old_data);
                if constexpr (kRanked)
                    octets.emplace(old_data);
            });
        if constexpr (kRanked) {
            tree.emplace(*index);
            sixteens.emplace(old_data);
        }
    }

    std::size_t suffix(std::size_t r) const { return index->suffix(r); }

    // The longest match of new[i..] among the run (two suffixes or more)
    // whose suffixes all begin with its first `depth` bytes, and where it
    // is.  It is with one of the two suffixes between which new[i..] sorts.
    Found longest(RankRun run, std::size_t depth, std::size_t i) const
    {
        Bracket place{run.lo, run.hi + 1, depth, depth};
        if constexpr (kRanked) {
            narrow(place, i, kScan);
            if (place.a == run.lo) {
                std::size_t c;
                if (!sorts_before(run.lo, depth, i, c))
                    return {c, suffix(run.lo)};
                place.a = run.lo + 1;
                place.below = c;
            }
            walk_lcp(place, i);
        } else {
            // With no LCP array to walk, the binary search goes down to the
            // place itself; each suffix beside it within the run was
            // probed, so what it shares is exact.  Where none of the run
            // sorts before new[i..], the one above is the run's first.
            narrow(place, i, 0);
            if (place.a == run.lo)
                return {place.above, suffix(run.lo)};
        }
        return pick(place, run);
    }

    // The same, where the suffix of rank r in the run, old[at..], shares
    // exactly `depth` bytes with new[i..] (a match carried on): the byte
    // after them, which the match found last stopped at and so is in the
    // cache, tells on which side of r new[i..] sorts.  The search keeps to
    // that side and walks from r outwards, so that it reads no suffix
    // between r and the run's far end on the other side.
    Found longest_beside(RankRun run, std::size_t r, std::size_t at, std::size_t depth,
                         std::size_t i) const
    {
        if (at + depth == n || old_bytes[at + depth] < new_bytes[i + depth]) {
            Bracket place{r + 1, run.hi + 1, depth, depth};
            narrow(place, i, kScan);
            walk_lcp(place, i);
            return pick(place, run);
        }
        Bracket place{run.lo, r, depth, depth};
        narrow(place, i, kScan);
        walk_lcp_down(place, i);
        if (place.b == run.lo)
            return {place.above, suffix(run.lo)};
        return pick(place, run);
    }

    const std::uint8_t* old_bytes;
    const std::uint8_t* new_bytes;
    std::size_t n;
    std::size_t m;
    std::optional<Index> index;
    std::optional<PairRuns> pairs;
    std::optional<RunFilter<kWorthCopying>> quads;
    std::optional<RunFilter<8>> octets;
    std::optional<RunFilter<16>> sixteens;
    [[no_unique_address]] std::conditional_t<kRanked, std::optional<LcpMinTree>, NoTree> tree;

private:
    // Sets c to the common prefix of new[i..] and the suffix of rank r, of
    // which `known` bytes are known; true when that suffix sorts before
    // new[i..].
    bool sorts_before(std::size_t r, std::size_t known, std::size_t i, std::size_t& c) const
    {
        const std::uint8_t* pattern = new_bytes + i;
        const std::size_t s = suffix(r);
        c = known +
            common_prefix(old_bytes + s + known, pattern + known, std::min(n - s, m - i) - known);
        return c < m - i && (s + c == n || old_bytes[s + c] < pattern[c]);
    }

    // Of the two suffixes that new[i..] sorts between, the one that shares
    // more with it, the lower on a tie.
    Found pick(const Bracket& place, RankRun run) const
    {
        if (place.b <= run.hi && place.above > place.below)
            return {place.above, suffix(place.b)};
        return {place.below, suffix(place.b - 1)};
    }

    // A binary search narrows the bracket down to `left` suffixes, each
    // probe comparing from the common prefix already known with both ends.
    void narrow(Bracket& place, std::size_t i, std::size_t left) const
    {
        while (place.b - place.a > left) {
            const std::size_t mid = place.a + (place.b - place.a) / 2;
            std::size_t c;
            if (sorts_before(mid, std::min(place.below, place.above), i, c)) {
                place.a = mid + 1;
                place.below = c;
            } else {
                place.b = mid;
                place.above = c;
            }
        }
    }

    // The suffix of rank k - 1 sorts before new[i..] and shares `below`
    // bytes with it.  The suffix of rank k shares lcp[k] with that one:
    // more, and it sorts before new[i..] too with the same prefix; fewer,
    // and it sorts after with lcp[k]; as many, and its next byte decides.
    // So a walk up the LCP array finds the place, reading the text only
    // where the common prefix can grow.
    void walk_lcp(Bracket& place, std::size_t i) const
    {
        const std::uint8_t* pattern = new_bytes + i;
        for (std::size_t k = place.a; k < place.b; ++k) {
            const std::size_t x = index->lcp_against(k, place.below);
            if (x > place.below)
                continue;
            if (x == place.below) {
                const std::uint8_t next = old_bytes[suffix(k) + x];
                if (next < pattern[x])
                    continue;
                if (next == pattern[x]) {
                    std::size_t c;
                    if (sorts_before(k, x + 1, i, c)) {
                        place.below = c;
                        continue;
                    }
                    place.b = k;
                    place.above = c;
                    return;
                }
            }
            place.b = k;
            place.above = x;
            return;
        }
    }

    // walk_lcp the other way, from the top of the bracket down: the suffix
    // of rank b sorts after new[i..] and shares `above` bytes with it, and
    // the suffix of rank k - 1 shares lcp[k] with that of rank k: more, and
    // it sorts after new[i..] too with the same prefix; fewer, and it sorts
    // before with lcp[k]; as many, and its next byte decides.  Where none
    // of the bracket sorts before new[i..], b ends at a.
    void walk_lcp_down(Bracket& place, std::size_t i) const
    {
        const std::uint8_t* pattern = new_bytes + i;
        for (; place.b > place.a; --place.b) {
            const std::size_t x = index->lcp_against(place.b, place.above);
            if (x > place.above)
                continue;
            std::size_t shared = x;
            if (x == place.above) {
                // All of new[i..] is a prefix of the suffix of rank b, so of
                // that of b - 1 too, which sorts after it as well; there is
                // no next byte of new's to compare.
                if (x == m - i)
                    continue;
                const std::size_t s = suffix(place.b - 1);
                if (s + x < n && old_bytes[s + x] > pattern[x])
                    continue;
                if (s + x < n && old_bytes[s + x] == pattern[x] &&
                    !sorts_before(place.b - 1, x + 1, i, shared)) {
                    place.above = shared;
                    continue;
                }
            }
            place.below = shared;
            return;
        }
    }
};

// The walk over one piece of new, i forwards, starting with nothing known:
// the l bytes new[i..i+l) known to match old[at..), and where the match
// found last ends.
template <class Matcher>
class PieceWalk {
public:
    PieceWalk(const Matcher& matcher, std::size_t first) : matcher_(matcher), first_(first) {}

    std::size_t length() const { return l_; }
    std::size_t at() const { return at_; }

    // Starts at i with nothing carried; false where the bits prove that no
    // match worth a copy starts at i, so that rather than find how short it
    // is, the walk takes the one of i - 1 less a byte, which reaches no
    // further: no breakpoint.  The first place of a piece is searched,
    // since the one before it is another piece's.
    bool start_afresh(std::size_t i)
    {
        const std::size_t m = matcher_.m;
        if (m - i >= kWorthCopying + kAhead)
            matcher_.quads->fetch(matcher_.new_bytes + i + kAhead);
        if (i > first_ && m - i >= kWorthCopying &&
            !matcher_.quads->may_hold(matcher_.new_bytes + i))
            return false;
        search(i);
        ends_at(i + l_);
        return true;
    }

    // Carried on from i - 1, the match stops where that one did unless old
    // holds its l bytes more than once.
    void carry_on(std::size_t i)
    {
        if (!may_grow(l_))
            return;
        const std::size_t carried = l_;
        if constexpr (Matcher::kRanked) {
            const std::size_t r = matcher_.index->isa[at_];
            const RankRun run{matcher_.tree->last_below(r, static_cast<std::uint32_t>(l_)),
                              matcher_.tree->next_below(r, static_cast<std::uint32_t>(l_)) - 1};
            if (run.lo == run.hi)
                return;
            const Found found = matcher_.longest_beside(run, r, at_, l_, i);
            l_ = found.length;
            at_ = found.at;
        } else {
            // Without the ranks the run of the l bytes is not known: the
            // search starts from that of the pair, which holds it, and finds
            // the place a search from the l bytes' run would.
            search(i);
        }
        if (l_ > carried)
            ends_at(i + l_);
    }

    // To i + 1: the first byte dropped.  Where the match, carried kAhead
    // places on, will still be carried and may grow, the tree looks at the
    // ranks around that place's: their lines are asked for now.
    void drop_first_byte()
    {
        --l_;
        ++at_;
        if constexpr (Matcher::kRanked) {
            if (l_ > kAhead && l_ - kAhead < grows_below_ && at_ + kAhead < matcher_.n) {
                const std::size_t later = matcher_.index->isa[at_ + kAhead];
                fetch_ahead(&matcher_.index->lcp[later]);
                // Past kLcpExact the tree may look PLCP up, by the suffixes
                // of those ranks.
                if (l_ - kAhead > kLcpExact)
                    fetch_ahead(matcher_.index->sa.word_of(later));
            }
        }
    }

private:
    static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

    // The longest match of new[i..] and where it is, searched for from the
    // run of its pair.
    void search(std::size_t i)
    {
        const RankRun run = pair_run(i);
        at_ = matcher_.suffix(run.lo);
        if (run.lo == run.hi) {
            l_ += common_prefix(matcher_.old_bytes + at_ + l_, matcher_.new_bytes + i + l_,
                                std::min(matcher_.n - at_, matcher_.m - i) - l_);
        } else {
            const Found found = matcher_.longest(run, l_, i);
            l_ = found.length;
            at_ = found.at;
        }
    }

    // The run at i of the suffixes that begin with new[i], new[i+1], two
    // bytes known.  Where there are none, the match is a byte at most, with
    // one of the two suffixes between which new[i..] sorts; and at the end
    // of new, the whole suffix array.  Each run holds the place where
    // new[i..] sorts, so the search finds what it finds from the whole
    // array.
    RankRun pair_run(std::size_t i)
    {
        l_ = 0;
        if (matcher_.m - i < PairRuns::kDepth)
            return {0, matcher_.n - 1};
        const auto [begin, end] =
            matcher_.pairs->ranks(matcher_.new_bytes[i], matcher_.new_bytes[i + 1]);
        if (begin < end) {
            l_ = PairRuns::kDepth;
            return {begin, end - 1};
        }
        return {begin == 0 ? 0 : begin - 1, std::min(begin, matcher_.n - 1)};
    }

    // The end of the match found last, new[i + l], is where every match
    // carried on from it stops too; it goes further only with a suffix of
    // old that holds the bytes before that end and the end itself.  Where
    // old lacks the kWorthCopying bytes that end there, none does: such a
    // match is carried to its last byte without a look at the ranks.
    // grows_below_ is the carried length below which it may.  The bits are
    // read only when a match is first carried on, their lines asked for as
    // the match is found.
    void ends_at(std::size_t match_end)
    {
        end_ = match_end;
        grows_below_ = kUnknown;
        if (end_ < matcher_.m && end_ + 1 >= kWorthCopying) {
            matcher_.quads->fetch(matcher_.new_bytes + end_ + 1 - kWorthCopying);
            if (Matcher::kRanked && end_ >= 7)
                matcher_.octets->fetch(matcher_.new_bytes + end_ - 7);
            if (Matcher::kRanked && end_ >= 15)
                matcher_.sixteens->fetch(matcher_.new_bytes + end_ - 15);
        }
    }

    bool may_grow(std::size_t carried)
    {
        if (grows_below_ == kUnknown) {
            if (end_ >= matcher_.m ||
                !matcher_.quads->may_hold(matcher_.new_bytes + end_ + 1 - kWorthCopying))
                grows_below_ = 0;
            else if (Matcher::kRanked && end_ >= 7 &&
                     !matcher_.octets->may_hold(matcher_.new_bytes + end_ - 7))
                grows_below_ = 7;
            else if (Matcher::kRanked && end_ >= 15 &&
                     !matcher_.sixteens->may_hold(matcher_.new_bytes + end_ - 15))
                grows_below_ = 15;
            else
                grows_below_ = kUnknown - 1;
        }
        return carried < grows_below_;
    }

    const Matcher& matcher_;
    std::size_t first_;
    std::size_t l_ = 0;
    std::size_t at_ = 0;  // where new[i..] matches
    std::size_t grows_below_ = 0;
    std::size_t end_ = 0;
};

// The breakpoints of the piece [first, last) of new.
template <class Matcher>
void match_piece(const Matcher& matcher, std::size_t first, std::size_t last, Breakpoints& found)
{
    PieceWalk<Matcher> walk(matcher, first);
    std::size_t furthest = first;  // the reach of the piece's last breakpoint
    bool fresh = true;             // nothing carried from i - 1
    for (std::size_t i = first; i < last; ++i) {
        if (fresh) {
            if (!walk.start_afresh(i))
                continue;
        } else {
            walk.carry_on(i);
        }
        if (i + walk.length() > furthest) {
            furthest = i + walk.length();
            found.add(i - first, furthest, walk.at());
        }
        // Two bytes or fewer carried on: the pair's run is the one the
        // tree would find, or holds the place it would search for.
        fresh = walk.length() <= PairRuns::kDepth + 1;
        if (!fresh)
            walk.drop_first_byte();
    }
}

// The breakpoints of every piece of new, with the index of old that Index
// stands for.
template <class Index>
void match_pieces(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                  Cores& cores, InputPages& pages, std::vector<Breakpoints>& out)
{
    const std::size_t m = new_data.size();
    const SuffixArrayMatcher<Index> matcher(old_data, new_data, cores);
    // Each piece of new starts afresh, with no byte known.  The pieces
    // before the first one still running read no more of new: its pages
    // there go.
    std::mutex progress;
    std::vector<bool> finished(out.size());
    std::size_t done = 0;  // the pieces before this one are finished
    in_pieces(m, kPiece, cores, [&](std::size_t first, std::size_t last) {
        match_piece(matcher, first, last, out[first / kPiece]);
        const std::scoped_lock lock(progress);
        finished[first / kPiece] = true;
        while (done < finished.size() && finished[done])
            ++done;
        pages.done_with_new(done * kPiece);
    });
}

}  // namespace

std::vector<Breakpoints> exact_matches(std::span<const std::uint8_t> old_data,
                                       std::span<const std::uint8_t> new_data, Cores& cores,
                                       InputPages& pages)
{
    const std::size_t m = new_data.size();
    std::vector<Breakpoints> out;
    for (std::size_t first = 0; first < m; first += kPiece)
        out.emplace_back(first, std::min(kPiece, m - first));
    if (old_data.empty())
        return out;
    if (sorted_alone(old_data.size(), m))
        match_pieces<SortedSuffixes>(old_data, new_data, cores, pages, out);
    else
        match_pieces<SuffixIndex>(old_data, new_data, cores, pages, out);
    return out;
}

}  // namespace vorn::maker::engine

namespace vorn::maker {

std::size_t exact_delta_memory(std::size_t old_size, std::size_t new_size)
{
    using namespace engine;
    std::size_t breakpoints = 0;
    for (std::size_t first = 0; first < new_size; first += kPiece)
        breakpoints += Breakpoints::bytes_for(std::min(kPiece, new_size - first));
    const std::size_t tables = PairRuns::kBytes + RunFilter<kWorthCopying>::bytes_for(old_size);
    const std::size_t index =
        sorted_alone(old_size, new_size)
            ? SortedSuffixes::bytes_for(old_size) + tables
            : std::max(SuffixIndex::bytes_for(old_size),
                       SuffixIndex::bytes_kept(old_size) + RunFilter<16>::bytes_for(old_size)) +
                  tables + RunFilter<8>::bytes_for(old_size);
    const std::size_t choices = new_size / 4 + 1;
    // Both files' bytes are read whole, and stay resident.
    return old_size + new_size + breakpoints + std::max(index, choices);
}

}  // namespace vorn::maker
