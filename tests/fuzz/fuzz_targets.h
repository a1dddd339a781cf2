// The fuzz targets, one function each over one input as libFuzzer hands it
// over.  libfuzzer_entry.cpp makes each a libFuzzer program; the replay test
// runs them on the seed corpus and the reproducers kept beside it.  An input
// that breaks an invariant throws FuzzFailure saying which; sanitizer
// reports end the process by themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct FuzzFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The patcher's whole run, in this process, with the input as the archive
// behind a stub, on a fresh copy of patcher_tree.
int fuzz_patcher_one(const std::uint8_t* data, std::size_t size);
// The toolkit's reader, and `vorn list` as text and as JSON, on the input
// as a whole file.
int fuzz_archive_reader_one(const std::uint8_t* data, std::size_t size);
// make_delta(old, new) applied back, old and new cut from the input as
// round_trip_input lays them out.
int fuzz_round_trip_one(const std::uint8_t* data, std::size_t size);

namespace vorn::fuzz {

// FuzzFailure(what) unless holds.
inline void check(bool holds, const std::string& what)
{
    if (!holds)
        throw FuzzFailure(what);
}

// The tree fuzz_patcher_one lays out before every run: what the seed
// archives add to, patch, touch, delete and purge.
struct TreeFile {
    std::string_view path;  // relative to the tree, '/' between components
    std::string_view content;
    bool read_only = false;
};

using namespace std::string_view_literals;

// The stamp says release 1, so an archive of patch number 2 goes ahead and
// any other asks whether to continue.
inline constexpr TreeFile patcher_tree[] = {
    {"README.TXT", "Galaxy 1.0\nRun GALAXY.EXE to play.\n"sv},
    {"GALAXY.EXE", "MZ\x90\x00\x03\x00\x00\x00\x04\x00\xff\xffGALAXY 1.0 CODE"sv},
    {"LEVELS/LEVEL1.MAP", "####\n#..#\n#.@#\n####\n"sv},
    {"LEVELS/LEVEL2.MAP", "######\n#....#\n######\n"sv},
    {"CONFIG.SYS", "FILES=30\n"sv, true},
    {"VORNPCH0.VER", "\x01\x00"sv},
};

// The round trip's input: the old file's length in two bytes (little
// endian, cut to what follows), the old file, then the new one.
inline std::vector<std::uint8_t> round_trip_input(std::span<const std::uint8_t> old_data,
                                                  std::span<const std::uint8_t> new_data)
{
    std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(old_data.size()),
                                       static_cast<std::uint8_t>(old_data.size() >> 8)};
    input.insert(input.end(), old_data.begin(), old_data.end());
    input.insert(input.end(), new_data.begin(), new_data.end());
    return input;
}

}  // namespace vorn::fuzz
