// Scenarios as files (tests/scenarios/NAME/, described in HACKING.md): the
// tree before, the archive's recipe, the arguments and keys, the exact
// output, the status and the tree after.  This reads them; the driver,
// scenarios_test.cpp, runs them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace vorn::test {

// One entry of a tree file: a directory (its path ends in '/') or a file
// with its content, the DOS attributes it carries and, where given, its
// modification time.
struct TreeEntry {
    Bytes content;
    bool read_only = false;
    bool hidden = false;
    bool system = false;
    std::optional<std::int64_t> time;
};

// By path relative to the target directory, with '/'; "../NAME" lies beside
// it.
using TreeSpec = std::map<std::string, TreeEntry>;

// Where a scenario runs: the native stub, `vorn apply`, DOSBox, FreeDOS.
enum class Tier { native, apply, dos, freedos };

struct Scenario {
    std::string name;
    fs::path dir;
    TreeSpec before;
    Bytes archive;
    std::vector<std::string> args;  // with the {T} placeholder
    std::string keys;
    bool from_target = false;  // started inside the target, not beside it
    std::set<Tier> tiers;
    int status = 0;
    std::string output;  // with the {T} and {EXE} placeholders
    TreeSpec after;
    // What DOS shows otherwise (output.dos, after.dos), where it differs.
    std::optional<std::string> dos_output;
    std::optional<TreeSpec> dos_after;
};

// Thrown with the file and line for anything a scenario's files get wrong.
Scenario read_scenario(const fs::path& dir);

// The names of the directories below root, in order.
std::vector<std::string> scenario_names(const fs::path& root);

// text with every {T} and {EXE} replaced.
std::string fill_placeholders(std::string text, std::string_view target, std::string_view exe);

}  // namespace vorn::test
