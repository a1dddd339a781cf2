/*
 * Runs a patch executable in memory through the separate program vorn-sim and turns its printed
 * output into a list of differences. check_patch_executable starts it through run_simulator, which
 * spawns the child, gathers its standard output through a pipe and returns its exit status. An
 * empty list means that the patch passed. On Windows nothing can be run, so callers ask
 * have_simulator first.
 */
#include "tool/simulation.h"

#include <optional>

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "tool/commands.h"

namespace vorn::tool {

namespace fs = std::filesystem;

#if defined(_WIN32)

// The overlay backend models the Linux layer's answers; vorn.exe has no
// simulator to run.
bool have_simulator()
{
    return false;
}

int run_simulator(const std::vector<std::string>&, std::string*)
{
    // Reached only by a caller that did not ask have_simulator.
    throw std::runtime_error("the patcher's run in memory (vorn-sim) is built for Linux only");
}

#else

extern "C" char** environ;

bool have_simulator()
{
    return true;
}

namespace {

fs::path simulator()
{
    const std::optional<fs::path> path = stub_path("vorn-sim");
    if (!path)
        throw std::runtime_error("the simulator vorn-sim is missing (looked for in " +
                                 stub_places() + "); build it");
    return *path;
}

}  // namespace

int run_simulator(const std::vector<std::string>& args, std::string* captured)
{
    const std::string program = simulator().string();
    // The pointers borrow from program and args, which outlive the spawn; the casts only satisfy
    // its signature.
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int pipe_ends[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With a null captured, the child writes to vorn's own standard output.
    if (captured != nullptr) {
        if (pipe(pipe_ends) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    }
    // Text still buffered here would otherwise come out after the child's.
    std::fflush(stdout);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (captured != nullptr) {
        // While this copy of the write end is open, read would never see the end of the output.
        close(pipe_ends[1]);
        char buffer[65536];
        ssize_t n;
        // Drained before waitpid: a child blocked on a full pipe would never exit.
        while (spawned == 0 &&
               ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0)
                captured->append(buffer, static_cast<std::size_t>(n));
        close(pipe_ends[0]);
    }
    if (spawned != 0)
        throw std::system_error(spawned, std::generic_category(), "cannot start " + program);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    // As shells do it, death by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif

std::vector<std::string> check_patch_executable(const fs::path& old_dir, const fs::path& new_dir,
                                                const fs::path& patch, unsigned jobs)
{
    std::string output;
    const int status = run_simulator({"check", old_dir.string(), new_dir.string(), patch.string(),
                                      "-j", std::to_string(jobs)},
                                     &output);
    std::vector<std::string> differences;
    for (std::size_t at = 0; at < output.size();) {
        // A last line without a newline gives npos, and substr then stops at the text's end.
        const std::size_t end = output.find('\n', at);
        differences.push_back(output.substr(at, end - at));
        at = end == std::string::npos ? output.size() : end + 1;
    }
    // A silent failure needs a line too, since an empty list means success.
    if (status != 0 && differences.empty())
        differences.push_back("the check itself failed (vorn-sim status " + std::to_string(status) +
                              ")");
    return status == 0 ? std::vector<std::string>() : differences;
}

}  // namespace vorn::tool
