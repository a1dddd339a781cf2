// The exact method's threads.  The inverse and LCP arrays are built, and
// the matches found, in pieces of 64 KiB (kPiece); a piece of new starts
// with nothing known, and marks the breakpoints of its own (the choosing
// drops those that an earlier piece's match reaches past).  The calling
// thread takes pieces, and so does one more thread for each core that it
// finds free (Cores) while pieces remain.  The pieces are the same on any
// number of threads, and so are the steps.  The sort and the choosing run
// on one; the pair and bit tables are made beside the sort when a core is
// free.  The aligned and bounded methods run on the calling thread alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "maker/delta.h"

namespace vorn::maker::engine {

// Runs body(first, last) over [0, count) in pieces of `piece`, on this
// thread and on one more for each core found free before each piece, while
// pieces remain for it.  The pieces are the same however many threads run
// them, so that nothing but the time depends on the count.
template <class Body>
void in_pieces(std::size_t count, std::size_t piece, Cores& cores, const Body& body)
{
    const std::size_t pieces = (count + piece - 1) / piece;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < pieces;)
            body(k * piece, std::min(count, (k + 1) * piece));
    };
    std::vector<std::jthread> helpers;
    for (std::size_t k; (k = next.fetch_add(1)) < pieces;) {
        while (next.load() + helpers.size() < pieces && cores.take()) {
            try {
                helpers.emplace_back([&] {
                    work();
                    cores.give_back();
                });
            } catch (...) {
                cores.give_back();
                throw;
            }
        }
        body(k * piece, std::min(count, (k + 1) * piece));
    }
}

// Runs main on this thread and, when it is worth a thread and a core is
// free, beside on a thread of its own at the same time, otherwise after
// main; either one's exception comes out here.
template <class Main, class Beside>
void side_by_side(Cores& cores, bool worth_a_thread, const Main& main, const Beside& beside)
{
    if (!worth_a_thread || !cores.take()) {
        main();
        beside();
        return;
    }
    std::exception_ptr failure;
    try {
        const std::jthread helper([&] {
            try {
                beside();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        main();
    } catch (...) {
        cores.give_back();
        throw;
    }
    cores.give_back();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace vorn::maker::engine
