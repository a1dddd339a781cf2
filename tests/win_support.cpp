#include "win_support.h"

#include <sys/xattr.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "common/constants.h"
#include "common/dos_attributes.h"
namespace vorn::test {

namespace {

const fs::path kWine = "/usr/lib/wine/wine64";
const fs::path kPrefix = VORN_WINE_PREFIX;

std::string read_text(const fs::path& path)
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
        // A case run by itself, outside ctest, makes the prefix first.
        if (!fs::exists(kPrefix / ".vorn-ready") && !fs::exists(kPrefix / ".vorn-unavailable"))
            std::system(("bash '" + std::string(VORN_WINE_PREFIX_SCRIPT) + "' '" +
                         kPrefix.string() + "'")
                            .c_str());
        if (fs::exists(kPrefix / ".vorn-ready"))
            return;
        why = fs::exists(kPrefix / ".vorn-unavailable")
                  ? read_text(kPrefix / ".vorn-unavailable")
                  : "the wine prefix " + kPrefix.string() + " could not be made";
    });
    return why;
}

std::string windows_path(const fs::path& path)
{
    // A relative path is resolved against this process's directory; /tmp/a/P.EXE becomes
    // Z:\tmp\a\P.EXE.
    std::string text = "Z:" + fs::absolute(path).string();
    for (char& c : text)
        if (c == '/')
            c = '\\';
    return text;
}

RunResult run_windows(const fs::path& exe, const std::vector<std::string>& args,
                      const fs::path& cwd, std::string_view input)
{
    std::vector<std::string> argv = {kWine.string(), windows_path(exe)};
    // Arguments pass unchanged, so a host path among them needs windows_path first.
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd, input);
}

std::string wine_attributes(const fs::path& path)
{
    std::string letters;
    if ((fs::status(path).permissions() & fs::perms::owner_write) == fs::perms::none)
        letters += 'R';
    char value[DOS_ATTRIBUTE_VALUE_SIZE];
    const ssize_t n = getxattr(path.c_str(), DOS_ATTRIBUTE_NAME, value, sizeof value);
    const int bits = dos_attributes_from_text(value, n);
    if (bits & FA_HIDDEN)
        letters += 'H';
    if (bits & FA_SYSTEM)
        letters += 'S';
    return letters;
}

void set_read_only(const fs::path& path)
{
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

void set_dos_attributes(const fs::path& path, std::string_view hex)
{
    if (setxattr(path.c_str(), DOS_ATTRIBUTE_NAME, hex.data(), hex.size(), 0) != 0)
        throw std::runtime_error("cannot set " DOS_ATTRIBUTE_NAME " on " + path.string());
}

}  // namespace vorn::test
