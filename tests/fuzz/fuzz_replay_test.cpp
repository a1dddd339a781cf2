// The fuzz targets' corpus as ordinary tests: every seed, and every
// reproducer of a fault the fuzzers found, through the very functions the
// libFuzzer programs run, here on this build's compiler (and sanitizers,
// in the sanitizer build).  One test per file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

struct Input {
    std::string target;
    fs::path file;
    int (*one)(const std::uint8_t*, std::size_t);
};

// gtest names a failing input by its file.
void PrintTo(const Input& input, std::ostream* out)
{
    *out << input.file;
}

std::vector<Input> corpus()
{
    const Input targets[] = {{"fuzz_patcher", {}, fuzz_patcher_one},
                             {"fuzz_archive_reader", {}, fuzz_archive_reader_one},
                             {"fuzz_round_trip", {}, fuzz_round_trip_one}};
    std::vector<Input> inputs;
    for (const Input& target : targets) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(fs::path(VORN_FUZZ_CORPUS) / target.target))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files)
            inputs.push_back({target.target, file, target.one});
    }
    return inputs;
}

std::string test_name(const testing::TestParamInfo<Input>& info)
{
    std::string name = info.param.target + "_" + info.param.file.filename().string();
    std::replace_if(
        name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
    return name;
}

class Replay : public testing::TestWithParam<Input> {};

TEST_P(Replay, KeepsEveryInvariant)
{
    // In a buffer of exactly its size, as libFuzzer hands an input over,
    // so that a read past its end is one the sanitizer sees (a vector's
    // spare capacity would hide it).
    const vorn::test::Bytes bytes = vorn::test::read_file(GetParam().file);
    const auto input = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), input.get());
    try {
        GetParam().one(input.get(), bytes.size());
    } catch (const std::exception& failure) {
        FAIL() << GetParam().file << ": " << failure.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, Replay, testing::ValuesIn(corpus()), test_name);

}  // namespace
