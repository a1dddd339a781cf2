// vorn's side of vorn-sim (src/sim), the patcher's core over the overlay
// backend, which vorn finds beside itself as it finds the stubs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::tool {

// Whether this build has vorn-sim at all (the Linux one does).
bool have_simulator();

// Runs vorn-sim with args and waits for it: its exit status, its standard
// output into *captured where that is given, else to vorn's own.  Throws
// std::runtime_error when it cannot be started.
int run_simulator(const std::vector<std::string>& args, std::string* captured = nullptr);

// The whole run of the patch executable over a tree equal to old_dir, in
// memory: one line for each way the tree it leaves differs from new_dir
// with the stamp the run writes (a file's content or time, a file missing
// or left over, the run's exit status); empty when it does not.  The
// comparison takes up to jobs cores.
std::vector<std::string> check_patch_executable(const std::filesystem::path& old_dir,
                                                const std::filesystem::path& new_dir,
                                                const std::filesystem::path& patch, unsigned jobs);

}  // namespace vorn::tool
