// vorn-sim: the patcher's core over the overlay backend (platform/overlay),
// a program of its own because a program links one backend.  vorn starts
// it for apply --dry-run and for make's check of a patch executable; the
// tests start it to compare its prediction with the real run.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vorn::sim {

// What is done with the exit status of the run once it has ended, also at
// a fatal stop; it ends the process.
using Finish = std::function<void(int status)>;

// The patcher's run of the patch executable on dir (without one, on the
// current directory), as the stub runs it but for the program path, which
// is patch as given; then finish.
[[noreturn]] void run_core(const std::string& patch, const std::optional<std::string>& dir,
                           Finish finish);

// The dry run's report on standard output; the process ends with 0 when
// the run would go through cleanly, 1 otherwise.
[[noreturn]] void dry_run(const std::string& patch, const std::optional<std::string>& dir);

// Runs the patch executable over old_dir and compares the tree it leaves
// with new_dir and the stamp the run writes: one line for each file that
// differs on standard output, and the process ends with 0 when none does,
// 1 otherwise.  Reading new_dir and comparing the files take up to jobs
// threads.
[[noreturn]] void check(const std::string& old_dir, const std::string& new_dir,
                        const std::string& patch, unsigned jobs);

}  // namespace vorn::sim
