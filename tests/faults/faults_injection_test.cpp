// Faults at every point of real runs.  The patcher runs in this process on
// the backend with test seams, which makes the Nth platform call of one
// kind fail (once, or from then on); a fatal stop comes back here through
// the end handler.  For every N up to the last call of that kind, the run
// must end as the patcher's rules say for that failure: status 0 or 21, the
// messages of that failure and no others, every later command still carried
// out (so the archive stayed in step), no handle or buffer left over, each
// file of the tree with its old or its new content as the output tells, and
// the temp file left exactly where a rebuilt file could not be moved into
// place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "maker/archive_writer.h"
#include "platform/native_seams.h"
#include "run/entry.h"
#include "support/support.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Ops = std::vector<PatchOp>;
using Lines = std::vector<std::string>;

constexpr std::uint16_t kPatchNumber = 7;
constexpr std::int32_t kTime = 1700000001;

std::string host_name(const std::string& archive_name)
{
    std::string rel = archive_name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return rel;
}

// ---------------------------------------------------------------- workloads

struct Command {
    enum Kind { Add, Patch, Delete, Touch, Purge } kind;
    std::string name;                      // as in the archive; a pattern for Purge
    Bytes content = {};                    // Add
    Ops ops = {};                          // Patch
    std::vector<std::string> purged = {};  // Purge: the files it removes
};

// What the faulted runs carry out: a tree and the commands of its patch.
struct Workload {
    const char* label;
    Tree old_files;  // by host path
    std::vector<Command> commands;
};

const Bytes kBig = sample(60000, 1);  // three chunks
const Bytes kOldF = sample(40000, 2);
const Bytes kOldG = sample(5000, 3);

const std::vector<Workload>& workloads()
{
    static const std::vector<Workload> all = {
        {"adds",
         {{"KEEP.DAT", bytes_of("kept")}, {"OVER.DAT", sample(70000, 9)}},
         {{Command::Add, "A.DAT", sample(100, 4)},
          // Over an existing file, which must keep its content until all of
          // the new one is there.
          {Command::Add, "OVER.DAT", sample(50000, 10)},
          {Command::Add, "BIG.DAT", kBig},
          {Command::Add, "DIR1\\DIR2\\DEEP.DAT", sample(3000, 5)},
          {Command::Touch, "KEEP.DAT"},
          {Command::Add, "LAST.DAT", bytes_of("last")}}},
        {"patches",
         {{"F.DAT", kOldF},
          {"SUB/G.DAT", kOldG},
          {"SAME.DAT", sample(4000, 12)},
          {"H.DAT", sample(100, 6)}},
         {{Command::Patch,
           "F.DAT",
           {},
           {PatchOp::copy(0, 1000), PatchOp::insert(sample(50, 7)), PatchOp::copy(30000, 10000),
            PatchOp::insert(sample(30000, 8)), PatchOp::copy(1000, 29000),
            PatchOp::insert(bytes_of("!"))}},
          {Command::Patch,
           "SUB\\G.DAT",
           {},
           {PatchOp::insert(bytes_of(">>")), PatchOp::copy(0, 5000)}},
          // A patch that keeps its file's length.
          {Command::Patch,
           "SAME.DAT",
           {},
           {PatchOp::copy(2000, 2000), PatchOp::insert(sample(1000, 11)), PatchOp::copy(0, 1000)}},
          {Command::Add, "AFTER.DAT", bytes_of("after")},
          {Command::Patch,
           "H.DAT",
           {},
           {PatchOp::copy(50, 50), PatchOp::insert(bytes_of("tail"))}}}},
        {"deletes, touches and purges",
         {{"D.DAT", bytes_of("d")},
          {"SUB/E.DAT", bytes_of("e")},
          {"T.DAT", bytes_of("t")},
          {"X1.BAK", bytes_of("1")},
          {"X2.BAK", bytes_of("2")},
          {"KEEP.VOR", bytes_of("spared")},
          {"SUB/Y.TMP", bytes_of("y")},
          {"SUB/Z.TMP", bytes_of("z")}},
         {{Command::Delete, "D.DAT"},
          {Command::Delete, "SUB\\E.DAT"},
          {Command::Touch, "T.DAT"},
          {Command::Purge, "*.BAK", {}, {}, {"X1.BAK", "X2.BAK"}},
          {Command::Purge, "SUB\\*.TMP", {}, {}, {"SUB/Y.TMP", "SUB/Z.TMP"}},
          {Command::Add, "LAST.DAT", bytes_of("last")}}},
    };
    return all;
}

// gtest names each run by its workload.
void PrintTo(const Workload& s, std::ostream* out)
{
    *out << s.label;
}

Bytes archive_of(const Workload& s)
{
    ArchiveWriter w(kPatchNumber);
    for (const Command& c : s.commands) {
        switch (c.kind) {
        case Command::Add:
            w.add(c.name, kTime, c.content);
            break;
        case Command::Patch:
            w.patch(c.name, kTime, s.old_files.at(host_name(c.name)), c.ops);
            break;
        case Command::Delete:
            w.remove(c.name);
            break;
        case Command::Touch:
            w.touch(c.name, kTime);
            break;
        case Command::Purge:
            w.purge(c.name);
            break;
        }
    }
    return w.end().take();
}

Bytes new_content(const Workload& s, const Command& c)
{
    if (c.kind == Command::Add)
        return c.content;
    return maker::rebuild(s.old_files.at(host_name(c.name)), c.ops);
}

// ------------------------------------------------------------ the output

// The output as lines: progress figures and their wipes taken out (a failed
// copy leaves its figure unwiped, and its message starts over it), and the
// question put on a line of its own, since the output after a y goes on
// behind it.
Lines lines_of(const std::string& output)
{
    std::string text = std::regex_replace(output, std::regex("Writing\\.\\.\\.[ 0-9-]+\r"), "");
    for (std::size_t at; (at = text.find(progress_wipe)) != text.npos;)
        text.erase(at, progress_wipe.size());
    const std::string question = "Do you wish to continue anyway?";
    for (std::size_t at = 0; (at = text.find(question, at)) != text.npos; at += question.size() + 1)
        text.insert(at + question.size(), "\n");
    Lines lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != text.npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

bool starts_with(const std::string& line, const std::string& prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0;
}

bool is_entry_line(const std::string& line)
{
    return starts_with(line, "Add   : ") || starts_with(line, "Patch : ") ||
           starts_with(line, "Touch : ");
}

bool is_command_line(const std::string& line)
{
    return is_entry_line(line) || starts_with(line, "Delete: ");
}

bool has_line(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines each Add, Patch and Touch printed behind its own line, in
// order, up to the next command's line or the end of the run.
std::vector<Lines> entry_blocks(const Lines& lines)
{
    std::vector<Lines> blocks;
    bool open = false;
    for (const std::string& line : lines) {
        if (is_entry_line(line)) {
            blocks.push_back({});
            open = true;
        } else if (is_command_line(line) || starts_with(line, "VORN Self Extraction Complete.")) {
            open = false;
        } else if (open) {
            blocks.back().push_back(line);
        }
    }
    return blocks;
}

Lines entry_lines(const Lines& lines, bool with_deletes)
{
    Lines chosen;
    for (const std::string& line : lines)
        if (with_deletes ? is_command_line(line) : is_entry_line(line))
            chosen.push_back(line);
    return chosen;
}

bool raises_run_failed(const Lines& block)
{
    return std::any_of(block.begin(), block.end(), [](const std::string& line) {
        return starts_with(line, "!!!") || starts_with(line, "Crc Check Failed");
    });
}

// ------------------------------------------------------- one run in process

std::jmp_buf end_jump;
int end_status;

[[noreturn]] void come_back(int status)
{
    end_status = status;
    std::longjmp(end_jump, 1);
}

struct Outcome {
    int status = -1;
    bool returned = false;  // patcher_entry returned, no fatal stop
    std::string output;
    unsigned calls = 0;      // calls of the faulted kind
    unsigned left_over = 0;  // what reset_platform found still taken
};

// Standard output goes to a file and standard input comes from one full of
// y, so that every question is answered and the run goes on behind it.
Outcome run_in_process(const fs::path& exe, const fs::path& target, const fs::path& scratch,
                       FaultKind kind, unsigned nth, bool persistent)
{
    const fs::path output_file = scratch / "output";
    const fs::path answers_file = scratch / "answers";
    write_file(answers_file, std::string(64, 'y'));
    const fs::path cwd = fs::current_path();
    std::fflush(stdout);
    const int saved_out = dup(1);
    const int saved_in = dup(0);
    const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open(answers_file.c_str(), O_RDONLY);
    dup2(out, 1);
    dup2(in, 0);
    close(out);
    close(in);

    std::string program = exe.string();
    std::string directory = target.string();
    char* argv[] = {program.data(), directory.data(), nullptr};
    reset_platform();
    set_fault(kind, nth, persistent ? 1 : 0);
    set_end_handler(come_back);
    Outcome outcome;
    volatile int status = 0;
    volatile bool returned = false;
    if (setjmp(end_jump) == 0) {
        status = patcher_entry(2, argv);
        returned = true;
    } else {
        status = end_status;
    }
    outcome.status = status;
    outcome.returned = returned;
    outcome.calls = fault_calls(kind);
    outcome.left_over = reset_platform();

    std::fflush(stdout);
    dup2(saved_out, 1);
    dup2(saved_in, 0);
    close(saved_out);
    close(saved_in);
    fs::current_path(cwd);
    const Bytes printed = read_file(output_file);
    outcome.output.assign(printed.begin(), printed.end());
    return outcome;
}

// ------------------------------------------------------------- the oracle

struct KindCase {
    const char* label;
    FaultKind kind;
    bool always_shows;  // every point of this kind prints something
};

const KindCase kKinds[] = {
    {"read", FAULT_READ, false},         {"write", FAULT_WRITE, false},
    {"create", FAULT_CREATE, false},     {"open", FAULT_OPEN, false},
    {"remove", FAULT_REMOVE, false},     {"rename", FAULT_RENAME, false},
    {"set time", FAULT_SET_TIME, false}, {"allocate", FAULT_ALLOCATE, true},
};

// The files in which two trees differ, for a failure message that can be
// read.
std::string differences(const Tree& got, const Tree& want)
{
    std::string text = "files that differ:";
    for (const auto& [rel, content] : got)
        if (!want.count(rel) || want.at(rel) != content)
            text += " " + rel + (want.count(rel) ? " (content)" : " (not expected)");
    for (const auto& [rel, content] : want)
        if (!got.count(rel))
            text += " " + rel + " (missing)";
    return text;
}

class Judge {
public:
    Judge(const Workload& s, const fs::path& exe, const fs::path& target, Tree before, Lines clean)
        : s_(s),
          exe_(exe.string()),
          target_(target.string()),
          before_(std::move(before)),
          clean_(std::move(clean))
    {
    }

    std::string at(const std::string& name) const { return target_ + "\\" + name; }

    // The lines a failure of this kind makes the patcher print, for every
    // file of the workload it could name.
    std::set<std::string> failure_lines(FaultKind kind) const
    {
        std::set<std::string> lines;
        const std::string question = "Do you wish to continue anyway?";
        for (const Command& c : s_.commands) {
            switch (kind) {
            case FAULT_WRITE:
                if (c.kind == Command::Add)
                    lines.insert("!!! Error writing to file: " + at(c.name));
                break;
            case FAULT_CREATE:
                if (c.kind == Command::Add)
                    lines.insert("*ERROR: Cannot create file '" + at(c.name) + "'");
                break;
            case FAULT_OPEN:
                if (c.kind == Command::Patch)
                    lines.insert("Cannot open '" + at(c.name) + "' for patching");
                break;
            case FAULT_RENAME:
                if (c.kind == Command::Patch)
                    lines.insert("*WARNING (477): Cannot delete '" + at(c.name) + "'");
                if (c.kind == Command::Add)
                    lines.insert("!!! Error writing to file: " + at(c.name));
                break;
            default:
                break;
            }
            // Any failure of the run keeps a later verified patch from its
            // place.
            if (c.kind == Command::Patch)
                lines.insert("!!! '" + at(c.name) + "' not replaced, as an earlier entry failed");
        }
        switch (kind) {
        case FAULT_READ:
            lines.insert({"!!! Error reading patch file",
                          "!!! Patch list cut short by the end of the archive",
                          "*ERROR: Patch archive '" + exe_ + "' ends inside an entry",
                          "*ERROR: File '" + exe_ + "' NOT a VORN Database"});
            break;
        case FAULT_WRITE:
            lines.insert("!!! Error writing to file: " + at(temp_file_name));
            break;
        case FAULT_CREATE:
            lines.insert(
                {"*ERROR: Cannot create temp file '" + at(temp_file_name) + "'", "", question});
            break;
        case FAULT_OPEN:
            lines.insert("*ERROR (497): Cannot open database '" + exe_ + "'");
            break;
        case FAULT_ALLOCATE:
            lines.insert({"*ERROR: Cannot allocate 28672 bytes",
                          "*ERROR: Cannot allocate 28 kbytes for patching"});
            break;
        default:
            break;
        }
        return lines;
    }

    // What the output says the run left.  A command whose lines are as in
    // the clean run took effect (a patch only while nothing had failed
    // before it); one whose lines differ, or that was never reached, left
    // its file as it was.  A file is gone exactly when its Delete line was
    // printed; a directory exists when it was there or was made.  The temp
    // file holds the rebuilt file of the last patch that could not be moved
    // into place, until a later patch builds anew in it.
    //
    // After a fatal stop the entry whose lines hold the stop is open: the
    // command loop stops in the same words when the read of the next
    // command fails, so the entry may have taken effect (and then its temp
    // file is gone) or not (and then a patch may have left its temp file
    // half-written).
    struct Expectation {
        Tree tree;
        std::optional<std::pair<std::string, Bytes>> or_new = {};
        enum { Absent, Rebuilt, Either } temp = Absent;
        Bytes temp_content = {};
    };
    Expectation expect(const Lines& lines, bool stopped) const
    {
        Expectation e{before_};
        const std::vector<Lines> faulted = entry_blocks(lines);
        const std::vector<Lines> clean = entry_blocks(clean_);
        bool failed_before = false;
        std::size_t k = 0;
        for (const Command& c : s_.commands) {
            const std::string rel = host_name(c.name);
            if (c.kind == Command::Delete) {
                if (has_line(lines, "Delete: " + c.name))
                    e.tree.erase(rel);
                continue;
            }
            if (c.kind == Command::Purge) {
                for (const std::string& file : c.purged)
                    if (has_line(lines, "Delete: " + fs::path(file).filename().string()))
                        e.tree.erase(file);
                continue;
            }
            if (k >= faulted.size())
                break;
            const Lines& block = faulted[k];
            const bool as_clean = block == clean[k];
            const bool last_of_stop = stopped && k + 1 == faulted.size();
            k++;
            const bool replaces =
                c.kind == Command::Add || (c.kind == Command::Patch && !failed_before);
            if (replaces && as_clean)
                e.tree[rel] = new_content(s_, c);
            else if (replaces && last_of_stop)
                e.or_new = {rel, new_content(s_, c)};
            failed_before = failed_before || raises_run_failed(block);
            const auto shows = [&](const std::string& prefix) {
                return std::any_of(block.begin(), block.end(), [&](const std::string& line) {
                    return starts_with(line, prefix);
                });
            };
            // An Add writes to the temp file too, and takes it away again,
            // unless the temp file could not be made at all.
            if (c.kind == Command::Add && !shows("*ERROR: Cannot create temp file"))
                e.temp = last_of_stop ? Expectation::Either : Expectation::Absent;
            if (c.kind != Command::Patch)
                continue;
            if (shows("*WARNING (477)")) {
                e.temp = Expectation::Rebuilt;
                e.temp_content = new_content(s_, c);
            } else if (last_of_stop) {
                e.temp = Expectation::Either;
            } else if (!(shows("Cannot open '") || shows("*WARNING: Can't patch") ||
                         shows("*ERROR: Cannot create temp file"))) {
                e.temp = Expectation::Absent;
            }
        }
        const std::string made = "Creating Directory: '" + target_ + "\\";
        for (const std::string& line : lines)
            if (starts_with(line, made))
                e.tree[host_name(line.substr(made.size(), line.size() - made.size() - 1)) + "/"] =
                    {};
        return e;
    }

    void check(const KindCase& kc, unsigned nth, bool persistent, const Outcome& o,
               const fs::path& target) const
    {
        const Lines lines = lines_of(o.output);
        ASSERT_TRUE(o.status == 0 || o.status == exit_incomplete || o.status == exit_fatal)
            << o.status;
        EXPECT_EQ(o.returned, o.status != exit_fatal);
        if (o.returned) {
            EXPECT_EQ(o.left_over, 0u) << "handles + 1000 * work buffer left taken";
        }
        // A run that says anything of a failure is no clean one.
        if (o.returned && lines != clean_) {
            EXPECT_EQ(o.status, exit_incomplete) << o.output;
        }

        const std::set<std::string> allowed = failure_lines(kc.kind);
        for (const std::string& line : lines)
            EXPECT_TRUE(has_line(clean_, line) || allowed.count(line) > 0)
                << "unexpected line: " << line << "\n"
                << o.output;
        if (kc.always_shows) {
            EXPECT_NE(lines, clean_) << "the fault left no trace";
        }

        // Every command after the fault still ran: the entries are those of
        // the clean run, all of them or, after a fatal stop, the first ones.
        // Only a failed removal may leave out a Delete line.
        const bool deletes_may_fail = kc.kind == FAULT_REMOVE;
        const Lines ran = entry_lines(lines, !deletes_may_fail);
        Lines planned = entry_lines(clean_, !deletes_may_fail);
        if (o.status == exit_fatal)
            planned.resize(std::min(planned.size(), ran.size()));
        EXPECT_EQ(ran, planned) << o.output;

        Tree tree = snapshot(target);
        const std::optional<Bytes> stamp = tree.count(stamp_file_name)
                                               ? std::optional<Bytes>(tree[stamp_file_name])
                                               : std::nullopt;
        const std::optional<Bytes> temp =
            tree.count(temp_file_name) ? std::optional<Bytes>(tree[temp_file_name]) : std::nullopt;
        EXPECT_EQ(tree.count(stamp_temp_name), 0u) << o.output;
        tree.erase(stamp_file_name);
        tree.erase(temp_file_name);
        const Expectation want = expect(lines, o.status == exit_fatal);
        if (o.status == 0) {
            EXPECT_TRUE(tree == expect(clean_, false).tree) << o.output;
        }
        Tree took_effect = want.tree;
        if (want.or_new)
            took_effect[want.or_new->first] = want.or_new->second;
        const bool did_take = want.or_new && tree == took_effect;
        EXPECT_TRUE(tree == want.tree || did_take) << differences(tree, want.tree) << "\n"
                                                   << o.output;
        switch (did_take ? Expectation::Absent : want.temp) {
        case Expectation::Absent:
            EXPECT_FALSE(temp) << o.output;
            break;
        case Expectation::Rebuilt:
            EXPECT_TRUE(temp && *temp == want.temp_content) << o.output;
            break;
        case Expectation::Either:
            break;
        }

        // The stamp is written at the end of a completed run; only a failed
        // create, write or replace of the stamp itself, the last of its
        // kind, keeps it from holding the number, and then there is none:
        // it is never left half-written.
        const Bytes number = {kPatchNumber & 0xFF, kPatchNumber >> 8};
        const bool stamp_hit =
            (kc.kind == FAULT_CREATE || kc.kind == FAULT_WRITE || kc.kind == FAULT_RENAME) &&
            (persistent || o.calls == nth);
        if (o.status == exit_fatal)
            EXPECT_EQ(stamp, std::nullopt);
        else if (stamp_hit)
            EXPECT_TRUE(!stamp || *stamp == number);
        else
            EXPECT_EQ(stamp, number);
    }

private:
    const Workload& s_;
    std::string exe_;
    std::string target_;
    Tree before_;
    Lines clean_;
};

class FaultInjection : public testing::TestWithParam<Workload> {};

TEST_P(FaultInjection, EveryPointOfEveryKindEndsAsThePatcherPromises)
{
    const Workload& s = GetParam();
    TempDir scratch;
    const fs::path exe = make_patch_executable(scratch.path(), archive_of(s));
    const fs::path target = scratch / "T";
    put_tree(target, s.old_files);
    const Tree before = snapshot(target);

    // A fault at call 0 never fires.
    const Outcome clean = run_in_process(exe, target, scratch.path(), FAULT_READ, 0, false);
    ASSERT_EQ(clean.status, 0) << clean.output;
    const Judge judge(s, exe, target, before, lines_of(clean.output));
    {
        SCOPED_TRACE("clean run");
        judge.check(kKinds[0], 0, false, clean, target);
    }
    Tree final_tree = snapshot(target);
    final_tree.erase(stamp_file_name);

    std::string tried;
    for (const KindCase& kc : kKinds) {
        for (const bool persistent : {false, true}) {
            unsigned points = 0;
            for (unsigned nth = 1;; nth++) {
                put_tree(target, s.old_files);
                const Outcome o =
                    run_in_process(exe, target, scratch.path(), kc.kind, nth, persistent);
                if (o.calls < nth)
                    break;
                points++;
                SCOPED_TRACE(std::string(kc.label) + (persistent ? " from call " : " at call ") +
                             std::to_string(nth));
                judge.check(kc, nth, persistent, o, target);
                // Once the fault is gone, a second run brings the tree to
                // the new release.
                const Outcome again =
                    run_in_process(exe, target, scratch.path(), FAULT_READ, 0, false);
                EXPECT_TRUE(again.status == 0) << again.output;
                Tree done = snapshot(target);
                done.erase(stamp_file_name);
                EXPECT_EQ(done, final_tree) << again.output;
                if (HasFailure())
                    return;
            }
            tried += " " + std::string(kc.label) + (persistent ? "+" : "") + ":" +
                     std::to_string(points);
        }
    }
    RecordProperty("points", tried);
    std::printf("fault points of '%s':%s\n", s.label, tried.c_str());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection, testing::ValuesIn(workloads()),
                         [](const testing::TestParamInfo<Workload>& test) {
                             std::string name = test.param.label;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

}  // namespace
}  // namespace vorn::test
