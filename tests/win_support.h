// The Windows tier's harness: Windows programs run under Debian's wine64 on
// a prefix made once per test run (tests/wine_prefix.sh), host paths named
// through wine's drive Z:, and the attributes as wine keeps them on Linux
// (read-only as the owner's write bit, hidden and system in
// user.DOSATTRIB).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace vorn::test {

// Why this tree has no Windows programs to test (it does not cross-build
// them), or empty when it has them.
std::string windows_programs_missing();

// Why Windows programs cannot run here (none built, or no wine), or empty
// when wine is ready.
std::string wine_unavailable();

// Skips the case, saying why, where why is a reason.
#define VORN_SKIP_FOR(reason)                                      \
    do {                                                           \
        if (const std::string why = (reason); !why.empty())        \
            GTEST_SKIP() << why;                                   \
    } while (false)
#define VORN_REQUIRE_WINDOWS_PROGRAMS() VORN_SKIP_FOR(windows_programs_missing())
#define VORN_REQUIRE_WINE() VORN_SKIP_FOR(wine_unavailable())

// The Windows path of a host path: Z: and backslashes.
std::string windows_path(const fs::path& path);

// Runs the Windows program exe under wine with the given arguments, from
// cwd, with input on its standard input.
RunResult run_windows(const fs::path& exe, const std::vector<std::string>& args,
                      const fs::path& cwd, std::string_view input = {});

// DOS attributes of a file as wine keeps them: "R", "H", "S" in that
// order, for those it has.
std::string wine_attributes(const fs::path& path);
void set_read_only(const fs::path& path);
void set_dos_attributes(const fs::path& path, std::string_view hex);

}  // namespace vorn::test
