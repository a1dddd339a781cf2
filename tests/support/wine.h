// The Windows tier's harness: Windows programs run under Debian's wine64 on
// a prefix made once per test run (wine_prefix.sh beside this file), host
// paths named through wine's drive Z:.  Wine keeps a file's attributes on
// Linux as the native backend does (read-only as the owner's write bit,
// hidden and system in user.DOSATTRIB: files.h sets and reads them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/support.h"

namespace vorn::test {

// Why this tree has no Windows programs to test (it does not cross-build
// them), or empty when it has them.
std::string windows_programs_missing();

// Why Windows programs cannot run here (none built, or no wine), or empty
// when wine is ready.
std::string wine_unavailable();

// Skips the case, saying why, where why is a reason.
#define VORN_SKIP_FOR(reason)                               \
    do {                                                    \
        if (const std::string why = (reason); !why.empty()) \
            GTEST_SKIP() << why;                            \
    } while (false)
#define VORN_REQUIRE_WINDOWS_PROGRAMS() VORN_SKIP_FOR(windows_programs_missing())
#define VORN_REQUIRE_WINE() VORN_SKIP_FOR(wine_unavailable())

// The Windows path of a host path: Z: and backslashes.
std::string windows_path(const fs::path& path);

// The command line that runs the Windows program exe under wine with the
// given arguments; and its run from cwd, with input on its standard input.
std::vector<std::string> wine_command(const fs::path& exe, const std::vector<std::string>& args);

// What a terminal shows of a Windows program's output under wine, which
// draws its console there with escape sequences: those left out, a move of
// the cursor to the right as the spaces it passes.
std::string shown_on_terminal(const std::string& output);
RunResult run_windows(const fs::path& exe, const std::vector<std::string>& args,
                      const fs::path& cwd, std::string_view input = {});

}  // namespace vorn::test
