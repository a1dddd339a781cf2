// Times the delta engine alone on one pair of files, as `vorn make` runs it
// for one changed file: the steps found, the body they make, the wall time
// and the process's peak resident memory, old and new file mapped as the
// builder maps them.
//
//   delta_bench OLD NEW [JOBS [MEMORY_BYTES]]
//
// JOBS defaults to 1 (one core), MEMORY_BYTES to the exact method's own
// need, so that the exact matcher runs.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "maker/delta.h"
#include "maker/host.h"

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: delta_bench OLD NEW [JOBS [MEMORY_BYTES]]\n");
        return 2;
    }
    try {
        const vorn::maker::MappedBytes old_file(argv[1], std::filesystem::file_size(argv[1]));
        const vorn::maker::MappedBytes new_file(argv[2], std::filesystem::file_size(argv[2]));
        const std::size_t jobs = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
        const std::size_t memory =
            argc > 4
                ? std::strtoull(argv[4], nullptr, 10)
                : vorn::maker::exact_delta_memory(old_file.bytes().size(), new_file.bytes().size());
        vorn::maker::Cores cores(jobs > 0 ? jobs - 1 : 0);
        // As vorn make lets them go.
        vorn::maker::InputPages pages(
            old_file.bytes(), new_file.bytes(),
            [&] {
                old_file.forget(0, old_file.bytes().size());
                new_file.forget(0, new_file.bytes().size());
            },
            [&](std::size_t first, std::size_t length) { new_file.forget(first, length); });
        std::uint64_t body = vorn::maker::empty_body_size();
        std::uint64_t copies = 0;
        std::uint64_t inserted = 0;
        const auto start = std::chrono::steady_clock::now();
        const vorn::maker::Matcher matcher =
            vorn::maker::stream_delta(old_file.bytes(), new_file.bytes(), memory, cores, pages,
                                      [&](std::span<const vorn::maker::Step> steps) {
                                          for (const vorn::maker::Step& s : steps) {
                                              body += vorn::maker::step_size(s);
                                              if (s.insert)
                                                  inserted += s.length;
                                              else
                                                  ++copies;
                                          }
                                      });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
        const double largest =
            static_cast<double>(std::max(old_file.bytes().size(), new_file.bytes().size()));
        std::printf("%s: body %llu bytes, %llu copies, %llu inserted bytes; %.2f s; "
                    "peak %.1f MiB (%.1f bytes per byte of the larger file)\n",
                    matcher == vorn::maker::Matcher::bounded   ? "bounded"
                    : matcher == vorn::maker::Matcher::aligned ? "exact, aligned"
                                                               : "exact, suffix array",
                    static_cast<unsigned long long>(body), static_cast<unsigned long long>(copies),
                    static_cast<unsigned long long>(inserted), seconds, peak / 1048576.0,
                    peak / largest);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "delta_bench: %s\n", e.what());
        return 1;
    }
}
