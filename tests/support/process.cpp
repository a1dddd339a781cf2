#include "support/process.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

namespace vorn::test {

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

int status_of(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Execs argv in the child; returns only when that fails.
void exec(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
}

// Forks a child whose standard input and output are pipes to this process
// (in and out), in cwd, which runs prepare and then start.
pid_t start_child(const fs::path& cwd, const std::function<void()>& prepare,
                  const std::function<void()>& start, int& in, int& out)
{
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0)
        fail("pipe");
    // A child may end before it reads its input (a crash point, a fatal
    // stop): the write then fails with EPIPE instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    // What this process has not yet written would be written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            close(fd);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        if (prepare)
            prepare();
        start();
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    return pid;
}

}  // namespace

RunResult run_on_terminal(const std::vector<std::string>& argv, const fs::path& cwd)
{
    std::fflush(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0)
        fail("forkpty");
    if (pid == 0) {
        if (chdir(cwd.c_str()) == 0)
            exec(argv);
        _exit(127);
    }
    RunResult result;
    char buffer[4096];
    ssize_t got;
    // The terminal's reads end in EIO once the program and its children
    // are gone.
    while ((got = read(terminal, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            result.output.append(buffer, static_cast<std::size_t>(got));
    close(terminal);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    result.status = status_of(status);
    return result;
}

namespace {

enum class Read { some, end, late };

// Appends what fd has to output, waiting at most timeout_ms (-1: for as
// long as it takes).
Read read_some(int fd, std::string& output, int timeout_ms)
{
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) == 0)
        return Read::late;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return Read::end;
    output.append(buffer, static_cast<std::size_t>(n));
    return Read::some;
}

}  // namespace

RunResult run_child(const fs::path& cwd, const RunOptions& options,
                    const std::function<void()>& start)
{
    int in = -1;
    int out = -1;
    const pid_t pid = start_child(cwd, options.prepare, start, in, out);
    // The child reads at most a key or two; a pipe buffer holds any input
    // a test gives, so writing it all first cannot deadlock.
    if (!options.input.empty() && write(in, options.input.data(), options.input.size()) < 0 &&
        errno != EPIPE)
        fail("write to child");
    close(in);
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    Read read = Read::some;
    while (read == Read::some) {
        int wait_ms = -1;
        if (options.timeout.count() > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        read = read_some(out, result.output, wait_ms);
    }
    if (read == Read::late) {
        // Out of time: what it started may hold the pipe open, so what is
        // read is what is there now.
        kill(pid, SIGKILL);
        while (read_some(out, result.output, 0) == Read::some)
            ;
    }
    close(out);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = status_of(wstatus);
    return result;
}

RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                      const RunOptions& options)
{
    return run_child(cwd, options, [&] { exec(argv); });
}

RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                      std::string_view input)
{
    return run_program(argv, cwd, RunOptions{.input = input});
}

RunResult run_python(const std::string& script, std::string_view input)
{
    return run_program({"/usr/bin/python3", "-c", script}, ".", input);
}

std::function<void()> limited(decltype(RLIMIT_FSIZE) resource, rlim_t limit)
{
    return [resource, limit] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limits = {limit, limit};
        if (setrlimit(resource, &limits) != 0)
            _exit(126);
    };
}

HeldProgram::HeldProgram(const std::vector<std::string>& argv, const fs::path& cwd)
{
    pid_ = start_child(
        cwd, {}, [&] { exec(argv); }, in_, out_);
}

HeldProgram::~HeldProgram()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        finish();
    }
}

bool HeldProgram::wait_for(std::string_view text)
{
    while (!output_.ends_with(text))
        if (read_some(out_, output_, 60000) != Read::some)
            return false;
    return true;
}

void HeldProgram::send(std::string_view keys)
{
    if (write(in_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        fail("write to child");
}

void HeldProgram::kill_now()
{
    kill(pid_, SIGKILL);
}

RunResult HeldProgram::finish()
{
    close(in_);
    while (read_some(out_, output_, -1) == Read::some)
        ;
    close(out_);
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    return {status_of(wstatus), output_};
}

}  // namespace vorn::test
