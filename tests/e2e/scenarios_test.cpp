// The scenarios of tests/scenarios/, one test each: the tree before is laid
// out, the archive built from its recipe behind the stub, and the patch run
// on every tier the scenario names: the native stub as a process, `vorn
// apply` (the same core in the toolkit, which must print the very same
// bytes), the DOS stub in DOSBox and in FreeDOS, and the Windows stub
// under wine.  Each run must print exactly the expected output, end with
// the status, and leave the tree after: content, the DOS attributes, and
// the times the tree file gives, where the tier's file system keeps them.
//
// With VORN_BLESS_SCENARIOS=1 in the environment, the native run writes
// each scenario's output file instead of comparing it, and the DOS and
// Windows runs write output.dos and output.win where they print otherwise;
// the change is then read in the diff before it is committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "support/scenario.h"

namespace vorn::test {
namespace {

const fs::path kScenarios = VORN_SCENARIOS_DIR;

bool blessing()
{
    return std::getenv("VORN_BLESS_SCENARIOS") != nullptr;
}

// What the DOS and Windows consoles print, with CR LF line ends, as the
// files hold it.
bool ends_lines_in_cr_lf(Tier tier)
{
    return tier != Tier::native && tier != Tier::apply;
}

std::string without_cr_lf(std::string text)
{
    for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at++)
        text.erase(at, 1);
    return text;
}

// What a tree file says of each file beyond its content: its attributes
// always, its time where it gives one.
void expect_attributes(const TierRun& run, const TreeSpec& listed)
{
    for (const auto& [rel, entry] : listed) {
        if (rel.ends_with('/'))
            continue;
        SCOPED_TRACE(rel);
        const auto found = run.after.find(rel.starts_with("../") ? rel.substr(3) : "T/" + rel);
        if (found == run.after.end())
            continue;  // the content comparison has told it
        const EntryState& state = found->second;
        const std::string letters = attribute_letters(state);
        EXPECT_EQ(letters.find('R') != std::string::npos, entry.read_only);
        if (run.attributes_kept) {
            EXPECT_EQ(letters.find('H') != std::string::npos, entry.hidden);
            EXPECT_EQ(letters.find('S') != std::string::npos, entry.system);
        }
        if (entry.time) {
            EXPECT_EQ(state.seconds, *entry.time);
            EXPECT_EQ(state.nanoseconds, 0);
        }
    }
}

// A run on tier against the scenario's files: the exact output, the
// status, the whole scratch directory's contents and what the tier keeps
// of times and attributes.
void expect_run(const Scenario& s, Tier tier, const TierRun& run)
{
    std::string output = fill_placeholders(s.output_on(tier), run.target, run.exe);
    if (ends_lines_in_cr_lf(tier))
        output = dos_text(output);
    EXPECT_EQ(run.output, output);
    EXPECT_EQ(run.status, s.status);
    EXPECT_EQ(contents(run.after), contents(s.after_on(tier)));
    if (run.times_kept)
        expect_attributes(run, s.after_on(tier));
}

// Blessing: the native run writes the output file; a DOS or Windows run
// that prints otherwise writes its own.
void bless(const Scenario& s, Tier tier, const TierRun& run)
{
    std::string output = run.output;
    if (ends_lines_in_cr_lf(tier)) {
        if (output == dos_text(fill_placeholders(s.output, run.target, run.exe)))
            return;
        output = without_cr_lf(output);
    }
    const char* file = tier == Tier::windows  ? "output.win"
                       : tier == Tier::native ? "output"
                                              : "output.dos";
    write_file(s.dir / file, with_placeholders(output, run.target, run.exe));
}

// The dry run of the same patch on the same tree.  It must change nothing,
// and the core over the overlay backend, which the dry run runs, must
// predict the real run's status and tree, real_after (the scratch as
// snapshot() shows it).
void expect_dry_run_agrees(const Scenario& s, const Tree& real_after)
{
    Scene scene;
    lay_out(scene, s.before);
    const Tree before = scene.whole_tree();
    const fs::path exe = scene.write_patch(s.archive);
    const std::vector<std::string> args = filled(s.args, scene.target(), exe.string());
    const fs::path cwd = s.from_target ? scene.dir() : scene.root();
    std::vector<std::string> argv = {VORN_TOOL, "apply", exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--dry-run");
    const RunResult dry = run_program(argv, cwd, s.keys);
    EXPECT_EQ(scene.whole_tree(), before);
    // Where no question is answered, it says the patch applies cleanly
    // exactly when the real run takes full effect (a question it only
    // reports: the answer is the user's).
    if (s.keys.empty()) {
        EXPECT_EQ(dry.status == 0, s.status == 0) << dry.output;
    }

    // The core over the overlay, as the dry run runs it, predicts the real
    // run's tree (a run with more than one argument stops before either
    // changes anything, and the simulator takes one) where the run's target
    // is T, whose tree the two are compared on.
    if (args.size() > 1)
        return;
    std::string named = args.empty() ? "" : args[0];
    std::replace(named.begin(), named.end(), '\\', '/');
    std::error_code error;
    if (!fs::equivalent(cwd / named, scene.dir(), error))
        return;
    const fs::path out = scene.root() / "PREDICTED";
    std::vector<std::string> sim = {(fs::path(VORN_TOOL).parent_path() / "vorn-sim").string(),
                                    "run", exe.string()};
    sim.insert(sim.end(), args.begin(), args.end());
    for (const std::string& option :
         {std::string("--keys"), s.keys, std::string("--tree"), out.string()})
        sim.push_back(option);
    const RunResult predicted = run_program(sim, cwd);
    Tree predicted_tree;
    if (fs::exists(out))
        for (const auto& [rel, content] : snapshot(out))
            predicted_tree["T/" + rel] = content;
    Tree real_tree;
    for (const auto& [rel, content] : real_after)
        if (rel.starts_with("T/") && rel != "T/")
            real_tree[rel] = content;
    EXPECT_EQ(predicted.status, s.status) << predicted.output;
    EXPECT_EQ(predicted_tree, real_tree) << predicted.output;
}

// One emulated tier: skipped, saying why, where it cannot run here.
void run_tier(const Scenario& s, Tier tier, TierRun (*run)(const Scenario&))
{
    TierRun result;
    try {
        result = run(s);
    } catch (const TierUnavailable& e) {
        GTEST_SKIP() << e.what();
    }
    if (blessing())
        bless(s, tier, result);
    else
        expect_run(s, tier, result);
}

TierRun in_dosbox(const Scenario& s)
{
    return run_in_dosbox(s);
}

class ScenarioTest : public testing::TestWithParam<std::string> {};

TEST_P(ScenarioTest, Runs)
{
    const Scenario s = read_scenario(kScenarios / GetParam());
    if (s.tiers.contains(Tier::native)) {
        SCOPED_TRACE("the native stub");
        const TierRun run = run_native(s, false);
        if (blessing())
            bless(s, Tier::native, run);
        else
            expect_run(s, Tier::native, run);
        if (s.tiers.contains(Tier::apply)) {
            SCOPED_TRACE("the dry run");
            expect_dry_run_agrees(s, contents(run.after));
        }
    }
    if (s.tiers.contains(Tier::apply)) {
        SCOPED_TRACE("vorn apply");
        expect_run(s, Tier::apply, run_native(s, true));
    }
    if (s.tiers.contains(Tier::dos)) {
        SCOPED_TRACE("the DOS stub in DOSBox");
        run_tier(s, Tier::dos, in_dosbox);
    }
    if (s.tiers.contains(Tier::freedos)) {
        SCOPED_TRACE("the DOS stub in FreeDOS");
        run_tier(s, Tier::freedos, run_in_freedos);
    }
    if (s.tiers.contains(Tier::windows)) {
        SCOPED_TRACE("the Windows stub under wine");
        run_tier(s, Tier::windows, run_in_wine);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioTest, testing::ValuesIn(scenario_names(kScenarios)),
                         [](const testing::TestParamInfo<std::string>& test) {
                             return test.param;
                         });

}  // namespace
}  // namespace vorn::test
