// Two runs of the real stub on one directory at once.  The first is held
// where it waits for the answer to the gate's question, which it asks with
// the directory already locked; whatever the second run is given as the
// directory, it must stop with its one line before it changes anything.
// The lock belongs to the first process: it ends with it, also when the
// process is killed, and it keeps out nobody from another directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "maker/archive_writer.h"
#include "support.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;
using Tree = std::map<std::string, Bytes>;

constexpr std::int32_t kTime = 1700000001;
const std::string kQuestion = "\nDo you wish to continue anyway?";

// A process whose standard input stays open and whose output is read as it
// comes, so that a test can hold it at a question for as long as it needs.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& cwd)
    {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        pid_ = fork();
        if (pid_ < 0)
            throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
                close(fd);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            if (chdir(cwd.c_str()) == 0)
                execv(args[0], args.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads until the output so far ends with text; false when the process
    // closed its output first.
    bool wait_for(std::string_view text)
    {
        while (output_.size() < text.size() ||
               output_.compare(output_.size() - text.size(), text.size(), text) != 0)
            if (!read_more())
                return false;
        return true;
    }

    void send(std::string_view keys)
    {
        if (write(in_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            throw std::system_error(errno, std::generic_category(), "write to child");
    }

    void kill_now() { kill(pid_, SIGKILL); }

    // Ends its input, reads the rest of its output and waits for it.
    RunResult finish()
    {
        close(in_);
        while (read_more())
            ;
        close(out_);
        int wstatus = 0;
        waitpid(pid_, &wstatus, 0);
        pid_ = -1;
        return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus), output_};
    }

private:
    // One read of its output; false at the end of it.
    bool read_more()
    {
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
};

// A target T whose stamp says release 3, so that patch 7 asks at the gate,
// and the patch executable beside it.
struct Scene {
    TempDir scratch;
    fs::path root = fs::canonical(scratch.path());
    fs::path target = root / "T";
    fs::path exe;
    Tree new_tree;

    explicit Scene(std::uint16_t number = 7)
    {
        const Bytes old_f = bytes_of("0123456789");
        write_file(target / "F.DAT", old_f);
        write_file(target / stamp_file_name, Bytes {3, 0});
        const std::vector<PatchOp> ops = {PatchOp::copy(5, 5), PatchOp::insert(bytes_of("+"))};
        ArchiveWriter w(number);
        w.add("NEW.DAT", kTime, bytes_of("new")).patch("F.DAT", kTime, old_f, ops).end();
        exe = make_patch_executable(root, w.bytes());
        new_tree = {{"F.DAT", bytes_of("56789+")},
                    {"NEW.DAT", bytes_of("new")},
                    {stamp_file_name, Bytes {static_cast<std::uint8_t>(number), 0}}};
    }

    // A run held at the gate's question, with the directory locked.
    std::unique_ptr<Child> start_held() const
    {
        auto child = std::make_unique<Child>(std::vector<std::string> {exe.string(), target.string()},
                                             root);
        EXPECT_TRUE(child->wait_for(kQuestion));
        return child;
    }
};

std::string refusal(const std::string& directory)
{
    return "*ERROR: Directory '" + directory + "' is being patched by another run\n";
}

TEST(TwoRuns, ASecondRunStopsBeforeItChangesAnythingHoweverItNamesTheDirectory)
{
    Scene s;
    const std::unique_ptr<Child> first = s.start_held();
    const Tree before = snapshot(s.target);

    struct Spelling {
        const char* label;
        std::vector<std::string> args;
        fs::path cwd;
        std::string shown;
    };
    const std::string absolute = s.target.string();
    const std::vector<Spelling> spellings = {
        {"absolute", {absolute}, s.root, absolute},
        {"with a separator behind", {absolute + "\\"}, s.root, absolute + "\\"},
        {"relative", {"T"}, s.root, "T"},
        {"in another case", {s.root.string() + "/t"}, s.root, s.root.string() + "/t"},
        {"the current directory", {}, s.target, absolute},
    };
    for (const Spelling& sp : spellings) {
        SCOPED_TRACE(sp.label);
        std::vector<std::string> argv = {s.exe.string()};
        argv.insert(argv.end(), sp.args.begin(), sp.args.end());
        const RunResult second = run_program(argv, sp.cwd, "y");
        EXPECT_EQ(second.output, refusal(sp.shown));
        EXPECT_EQ(second.status, exit_fatal);
        EXPECT_EQ(snapshot(s.target), before);
    }

    // The first run goes on as if it had been alone.
    first->send("y");
    const RunResult done = first->finish();
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_EQ(done.output.rfind(completion_line), done.output.size() - completion_line.size());
    EXPECT_EQ(snapshot(s.target), s.new_tree);

    // Its lock ended with it: the next release goes through at once.
    const fs::path next = make_patch_executable(s.root, ArchiveWriter(8).touch("F.DAT", kTime).end().bytes(),
                                                "NEXT.EXE");
    const RunResult later = run_program({next.string(), absolute}, s.root);
    EXPECT_EQ(later.output, run_opening(absolute) + "Touch : F.DAT\n" + completion_line);
    EXPECT_EQ(later.status, 0);
}

TEST(TwoRuns, TheLockEndsWithAKilledRunAndKeepsNoOtherDirectoryOut)
{
    Scene s;
    Scene elsewhere;
    const std::unique_ptr<Child> first = s.start_held();

    const RunResult other = run_program({elsewhere.exe.string(), elsewhere.target.string()},
                                        elsewhere.root, "y");
    EXPECT_EQ(other.status, 0) << other.output;
    EXPECT_EQ(snapshot(elsewhere.target), elsewhere.new_tree);

    first->kill_now();
    EXPECT_EQ(first->finish().status, 128 + SIGKILL);
    const RunResult after = run_program({s.exe.string(), s.target.string()}, s.root, "y");
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(snapshot(s.target), s.new_tree);
}

}  // namespace
}  // namespace vorn::test
