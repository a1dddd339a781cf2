// A libFuzzer program around one target: VORN_FUZZ_ONE names its function.
// A broken invariant becomes a crash, which libFuzzer keeps as a reproducer.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        return VORN_FUZZ_ONE(data, size);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz target failed: %s\n", error.what());
        std::abort();
    }
}
