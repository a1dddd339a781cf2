// Real programs run as child processes: to the end with their output
// collected, or held open to be fed keys as they ask.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

namespace vorn::test {

struct RunResult {
    int status = -1;     // exit status, or 128 + signal number
    std::string output;  // everything written to standard output
};

struct RunOptions {
    std::string_view input = {};  // standard input, then its end
    // Runs in the child, in its working directory, just before the program
    // starts: limits, signals, a directory removed under it.
    std::function<void()> prepare = {};
    // A run that takes longer is killed (SIGKILL: status 137); 0 waits.
    std::chrono::seconds timeout = std::chrono::seconds(0);
};

// Runs argv[0] with the given arguments in working directory cwd, feeding
// input on standard input (then end of input), and waits for it.
RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                      std::string_view input = {});
RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                      const RunOptions& options);

// Runs argv on a terminal of its own (a pseudo-terminal as its standard
// input, output and error) in cwd, and waits for it: the output is all the
// terminal shows, as it gives it.
RunResult run_on_terminal(const std::vector<std::string>& argv, const fs::path& cwd);

// The same, with start in place of an exec of argv, for programs started
// otherwise (fexecve of an open file): start must not return.
RunResult run_child(const fs::path& cwd, const RunOptions& options,
                    const std::function<void()>& start);

// A prepare step: the resource limited for the child (RLIMIT_FSIZE: writes
// past the limit fail as on a full disk, SIGXFSZ ignored so that they come
// back short instead of ending the process; RLIMIT_NOFILE: its table of
// open files).  A child that cannot be limited ends with status 126.
std::function<void()> limited(decltype(RLIMIT_FSIZE) resource, rlim_t limit);

// Runs a Python 3 script (Debian's python3) with input on its standard
// input: JSON that vorn wrote, read by Python's own json module.
RunResult run_python(const std::string& script, std::string_view input);

// A program whose standard input stays open and whose output is read as
// it comes, so that a test can hold it at a question for as long as it
// needs.  Killed, if still running, when the object goes.
class HeldProgram {
public:
    HeldProgram(const std::vector<std::string>& argv, const fs::path& cwd);
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    // Reads until the output so far ends with text; false when the
    // program closed its output first, or a minute passed.
    bool wait_for(std::string_view text);
    const std::string& output() const { return output_; }
    void send(std::string_view keys);
    void kill_now();
    // Ends its input, reads the rest of its output and waits for it.
    RunResult finish();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
};

}  // namespace vorn::test
