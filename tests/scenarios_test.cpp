// The scenarios of tests/scenarios/, one test each: the tree before is laid
// out, the archive built from its recipe behind the stub, and the patch run
// on every tier the scenario names: the native stub as a process, `vorn
// apply` (the same core in the toolkit, which must print the very same
// bytes), and the DOS stub in DOSBox and in FreeDOS.  Each run must print exactly the
// expected output, end with the status, and leave the tree after: content,
// the DOS attributes, and the times the tree file gives.
//
// With VORN_BLESS_SCENARIOS=1 in the environment, the native run writes
// each scenario's output file instead of comparing it; the change is then
// read in the diff before it is committed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/dos_attributes.h"

#include "dos_support.h"
#include "scenario.h"
#include "support.h"

namespace vorn::test {
namespace {

const fs::path kScenarios = VORN_SCENARIOS_DIR;
const std::string kTool = VORN_TOOL;

// The drive and DOS path the DOS tier gives the target.
const std::string kDosTarget = "C:\\T";
const std::string kDosExe = "C:\\PATCH.EXE";

// A tree file's path (relative to T, "../" for beside it) as a path
// relative to the scratch directory that holds T.
std::string from_root(const std::string& rel)
{
    return rel.starts_with("../") ? rel.substr(3) : "T/" + rel;
}

// The contents a tree file describes, as snapshot() shows the scratch.
Tree contents(const TreeSpec& spec)
{
    Tree tree = {{"T/", {}}};
    for (const auto& [rel, entry] : spec)
        tree[from_root(rel)] = entry.content;
    return tree;
}

bool has_user_attributes(const fs::path& dir)
{
    const fs::path probe = dir / ".xattr-probe";
    write_file(probe, "");
    const bool supported = setxattr(probe.c_str(), DOS_ATTRIBUTE_NAME, "0x0", 3, 0) == 0;
    fs::remove(probe);
    return supported;
}

void lay_out(const Scene& scene, const TreeSpec& spec)
{
    for (const auto& [rel, entry] : spec) {
        const fs::path path = scene.root() / from_root(rel);
        if (rel.ends_with('/')) {
            fs::create_directories(path);
            continue;
        }
        write_file(path, entry.content);
        set_mtime(path, entry.time.value_or(kOldTime));
        const unsigned bits = (entry.hidden ? FA_HIDDEN : 0) | (entry.system ? FA_SYSTEM : 0);
        if (bits != 0) {
            char value[DOS_ATTRIBUTE_TEXT_SIZE];
            const std::size_t length = dos_attributes_text(value, bits);
            if (setxattr(path.c_str(), DOS_ATTRIBUTE_NAME, value, length, 0) != 0)
                throw std::runtime_error("cannot set " DOS_ATTRIBUTE_NAME " on " + rel);
        }
        if (entry.read_only)
            fs::permissions(path, fs::perms::owner_write | fs::perms::group_write |
                                      fs::perms::others_write,
                            fs::perm_options::remove);
    }
}

// What a tree file says of each file beyond its content: its attributes
// always, its time where it gives one.
void expect_attributes(const Scene& scene, const TreeSpec& spec, bool user_attributes)
{
    for (const auto& [rel, entry] : spec) {
        if (rel.ends_with('/'))
            continue;
        SCOPED_TRACE(rel);
        const fs::path path = scene.root() / from_root(rel);
        if (!fs::exists(path))
            continue;  // the content comparison has told it
        EXPECT_EQ(!owner_can_write(path), entry.read_only);
        if (user_attributes) {
            const unsigned bits = dos_attributes(path);
            EXPECT_EQ((bits & FA_HIDDEN) != 0, entry.hidden);
            EXPECT_EQ((bits & FA_SYSTEM) != 0, entry.system);
        }
        if (entry.time) {
            struct stat status {};
            ASSERT_EQ(stat(path.c_str(), &status), 0);
            EXPECT_EQ(status.st_mtim.tv_sec, *entry.time);
            EXPECT_EQ(status.st_mtim.tv_nsec, 0);
        }
    }
}

std::vector<std::string> filled(const std::vector<std::string>& words, std::string_view target,
                                std::string_view exe)
{
    std::vector<std::string> out;
    for (const std::string& word : words)
        out.push_back(fill_placeholders(word, target, exe));
    return out;
}

// The scenario's patch on a fresh tree, started as argv_front (the patch
// executable, or vorn apply and it) with the scenario's arguments.
struct NativeRun {
    Scene scene;
    RunResult result;
    bool user_attributes = false;
};

void run_native(NativeRun& run, const Scenario& s, bool through_vorn)
{
    Scene& scene = run.scene;
    run.user_attributes = has_user_attributes(scene.root());
    lay_out(scene, s.before);
    const fs::path exe = scene.write_patch(s.archive);
    std::vector<std::string> argv;
    if (through_vorn)
        argv = {kTool, "apply"};
    argv.push_back(exe.string());
    for (const std::string& arg : filled(s.args, scene.target(), exe.string()))
        argv.push_back(arg);
    run.result = run_program(argv, s.from_target ? scene.dir() : scene.root(), s.keys);
}

void expect_native(const NativeRun& run, const Scenario& s)
{
    const Scene& scene = run.scene;
    EXPECT_EQ(run.result.output, fill_placeholders(s.output, scene.target(), scene.exe().string()));
    EXPECT_EQ(run.result.status, s.status);
    EXPECT_EQ(scene.whole_tree(), contents(s.after));
    expect_attributes(scene, s.after, run.user_attributes);
}

// The output as a scenario file holds it: the run's own paths as
// placeholders.
std::string with_placeholders(std::string text, const Scene& scene)
{
    for (const auto& [value, mark] :
         {std::pair<std::string, std::string> {scene.exe().string(), "{EXE}"},
          {scene.target(), "{T}"}})
        for (std::size_t at = 0; (at = text.find(value, at)) != std::string::npos;
             at += mark.size())
            text.replace(at, value.size(), mark);
    return text;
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
    std::vector<std::string> argv = {kTool, "apply", exe.string()};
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
    // changes anything, and the simulator takes one).
    if (args.size() > 1)
        return;
    const fs::path out = scene.root() / "PREDICTED";
    std::vector<std::string> sim = {(fs::path(kTool).parent_path() / "vorn-sim").string(), "run",
                                    exe.string()};
    sim.insert(sim.end(), args.begin(), args.end());
    for (const std::string& option : {std::string("--keys"), s.keys, std::string("--tree"),
                                      out.string()})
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

// The sanitizer's tree leaves the DOS tiers to the plain one: the DOS stub
// is the same program in both.
constexpr const char* kNoDosTiers =
    "this build tree runs no DOS tiers (VORN_DOS_TIERS is off): the scenario's DOS tiers are "
    "skipped";

void run_in_dosbox(const Scenario& s)
{
    if (!VORN_DOS_TIERS)
        GTEST_SKIP() << kNoDosTiers;
    DosDrive drive;
    drive.make_dir("T");
    for (const auto& [rel, entry] : s.before) {
        if (entry.read_only || entry.hidden || entry.system)
            throw std::runtime_error(s.name + ": a host drive of DOSBox keeps no attributes");
        if (rel.ends_with('/'))
            drive.make_dir(from_root(rel));
        else
            drive.put(from_root(rel), entry.content);
    }
    drive.put_patch(s.archive);
    std::string tail;
    for (const std::string& arg : filled(s.args, kDosTarget, kDosExe))
        tail += (tail.empty() ? "" : " ") + arg;
    const DosResult result = drive.run(
        {.arguments = tail, .keys = s.keys, .directory = s.from_target ? kDosTarget : "C:\\"});
    EXPECT_EQ(result.output,
              dos_text(fill_placeholders(s.dos_output.value_or(s.output), kDosTarget, kDosExe)));
    EXPECT_EQ(result.status, s.status);
    EXPECT_EQ(drive.tree(), contents(s.dos_after.value_or(s.after)));
}

// One run in FreeDOS, whose FAT disk keeps the attributes DOSBox's host
// drive cannot, and whose kernel is a real DOS's.  The harness names the
// target as the one argument, from the root of C:.
void run_in_freedos(const Scenario& s)
{
    if (!VORN_DOS_TIERS)
        GTEST_SKIP() << kNoDosTiers;
    if (freedos_floppy().empty())
        GTEST_SKIP() << "no FreeDOS floppy: the scenario's FreeDOS tier is skipped";
    if (s.args != std::vector<std::string>{"{T}"} || s.from_target)
        throw std::runtime_error(s.name + ": the FreeDOS tier runs the patch on {T} only");
    FreeDosRun run = {.archive = s.archive, .keys = s.keys};
    for (const auto& [rel, entry] : s.before) {
        if (rel.starts_with("../"))
            throw std::runtime_error(s.name + ": the FreeDOS tier lays out the target only");
        run.files[rel] = entry.content;
        const std::string letters = std::string(entry.read_only ? "r" : "") +
                                    (entry.hidden ? "h" : "") + (entry.system ? "s" : "");
        if (!letters.empty())
            run.attributes[rel] = letters;
    }
    const FreeDosOutcome o = run_under_freedos({run})[0];
    const std::string target = freedos_target(1);
    EXPECT_EQ(o.output,
              dos_text(fill_placeholders(s.dos_output.value_or(s.output), target, kDosExe)));
    EXPECT_EQ(o.status, s.status);
    Tree after;
    for (const auto& [rel, content] : contents(s.dos_after.value_or(s.after)))
        if (rel != "T/")
            after[rel.substr(2)] = content;
    EXPECT_EQ(o.tree, after);
}

class ScenarioTest : public testing::TestWithParam<std::string> {};

TEST_P(ScenarioTest, Runs)
{
    const Scenario s = read_scenario(kScenarios / GetParam());
    const bool bless = std::getenv("VORN_BLESS_SCENARIOS") != nullptr;
    if (s.tiers.contains(Tier::native)) {
        SCOPED_TRACE("the native stub");
        NativeRun run;
        run_native(run, s, false);
        if (bless)
            write_file(s.dir / "output", with_placeholders(run.result.output, run.scene));
        else
            expect_native(run, s);
        if (s.tiers.contains(Tier::apply)) {
            SCOPED_TRACE("the dry run");
            expect_dry_run_agrees(s, run.scene.whole_tree());
        }
    }
    if (s.tiers.contains(Tier::apply)) {
        SCOPED_TRACE("vorn apply");
        NativeRun run;
        run_native(run, s, true);
        expect_native(run, s);
    }
    if (s.tiers.contains(Tier::dos)) {
        SCOPED_TRACE("the DOS stub in DOSBox");
        run_in_dosbox(s);
    }
    if (s.tiers.contains(Tier::freedos)) {
        SCOPED_TRACE("the DOS stub in FreeDOS");
        run_in_freedos(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioTest, testing::ValuesIn(scenario_names(kScenarios)),
                         [](const testing::TestParamInfo<std::string>& test) {
                             return test.param;
                         });

}  // namespace
}  // namespace vorn::test
