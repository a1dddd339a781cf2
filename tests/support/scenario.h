// Scenarios as files (tests/scenarios/NAME/, described in HACKING.md): the
// tree before, the archive's recipe, the arguments and keys, the exact
// output, the status and the tree after.  This reads them and runs them on
// each tier; the driver, e2e/scenarios_test.cpp, compares what the runs
// gave with what the files say.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/dos.h"
#include "support/support.h"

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

// Where a scenario runs: the native stub, `vorn apply`, the DOS stub in
// DOSBox and in FreeDOS, the Windows stub under wine.
enum class Tier { native, apply, dos, freedos, windows };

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
    // What DOS and Windows show otherwise (output.dos, after.dos,
    // output.win, after.win), where they differ.
    std::optional<std::string> dos_output;
    std::optional<TreeSpec> dos_after;
    std::optional<std::string> windows_output;
    std::optional<TreeSpec> windows_after;

    // What the run prints on tier, as the files say it (one "\n" a line
    // end), and the tree it leaves there.
    const std::string& output_on(Tier tier) const;
    const TreeSpec& after_on(Tier tier) const;
};

// Thrown with the file and line for anything a scenario's files get wrong.
Scenario read_scenario(const fs::path& dir);

// The names of the directories below root, in order.
std::vector<std::string> scenario_names(const fs::path& root);

// text with every {T} and {EXE} replaced, and the other way round.
std::string fill_placeholders(std::string text, std::string_view target, std::string_view exe);
std::string with_placeholders(std::string text, std::string_view target, std::string_view exe);

// The contents a tree file describes, by path relative to the scratch
// directory that holds T ("T/..." and beside it), as snapshot() gives them.
Tree contents(const TreeSpec& listed);

// What one tier's run of a scenario gave.
struct TierRun {
    std::string output = {};  // as printed, CR LF and all
    int status = -1;
    // The scratch directory that holds T after the run, as contents()
    // above names its entries; the times and attributes only where the
    // tier's file system keeps them.
    TreeState after = {};
    bool times_kept = false;
    bool attributes_kept = false;  // hidden and system; read-only with them
    // The target and the patch executable as the run named them, for the
    // output's placeholders.
    std::string target = {};
    std::string exe = {};
};

// The scenario on a fresh tree, on each tier.  A tier that cannot run here
// throws TierUnavailable, saying why.
struct TierUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};
TierRun run_native(const Scenario& s, bool through_vorn);
TierRun run_in_dosbox(const Scenario& s, const DosMachine& machine = {});
TierRun run_in_freedos(const Scenario& s);
TierRun run_in_wine(const Scenario& s);

// The scenario's tree before, laid out in a fresh scene: contents, times,
// attributes.
void lay_out(const Scene& scene, const TreeSpec& listed);

// The scenario's arguments with the placeholders filled.
std::vector<std::string> filled(const std::vector<std::string>& words, std::string_view target,
                                std::string_view exe);

}  // namespace vorn::test
