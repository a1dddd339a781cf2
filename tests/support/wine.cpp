#include "support/wine.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace vorn::test {

namespace {

const fs::path kWine = "/usr/lib/wine/wine64";
const fs::path kPrefix = VORN_WINE_PREFIX;

std::string first_line(const fs::path& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

std::string windows_programs_missing()
{
    if (VORN_WITH_WINDOWS)
        return {};
    return "this build tree does not cross-build the Windows programs (VORN_WINDOWS is off): "
           "the Windows tier runs in a tree that does";
}

std::string wine_unavailable()
{
    static std::once_flag once;
    static std::string why;
    std::call_once(once, [] {
        why = windows_programs_missing();
        if (!why.empty())
            return;
        setenv("WINEPREFIX", kPrefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        // Wine reads Unix names and arguments in the locale's character set;
        // the tests' are UTF-8, whatever locale the run was started in.
        setenv("LC_ALL", "C.UTF-8", 1);
        // A case run by itself, outside ctest, makes the prefix first.
        if (!fs::exists(kPrefix / ".vorn-ready") && !fs::exists(kPrefix / ".vorn-unavailable"))
            std::system(
                ("bash '" + std::string(VORN_WINE_PREFIX_SCRIPT) + "' '" + kPrefix.string() + "'")
                    .c_str());
        if (fs::exists(kPrefix / ".vorn-ready"))
            return;
        why = fs::exists(kPrefix / ".vorn-unavailable")
                  ? first_line(kPrefix / ".vorn-unavailable")
                  : "the wine prefix " + kPrefix.string() + " could not be made";
    });
    return why;
}

std::string windows_path(const fs::path& path)
{
    std::string text = "Z:" + fs::absolute(path).string();
    for (char& c : text)
        if (c == '/')
            c = '\\';
    return text;
}

std::vector<std::string> wine_command(const fs::path& exe, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {kWine.string(), windows_path(exe)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string shown_on_terminal(const std::string& output)
{
    std::string text;
    for (std::size_t i = 0; i < output.size(); i++) {
        if (output[i] != '\x1b' || i + 1 == output.size() || output[i + 1] != '[') {
            text += output[i];
            continue;
        }
        std::size_t end = i + 2;
        while (end < output.size() && !std::isalpha(static_cast<unsigned char>(output[end])))
            end++;
        if (end < output.size() && output[end] == 'C')
            text.append(std::size_t(std::atoi(output.c_str() + i + 2)), ' ');
        i = end;
    }
    return text;
}

RunResult run_windows(const fs::path& exe, const std::vector<std::string>& args,
                      const fs::path& cwd, std::string_view input)
{
    return run_program(wine_command(exe, args), cwd, input);
}

}  // namespace vorn::test
