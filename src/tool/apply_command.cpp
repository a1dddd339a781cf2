// vorn apply: runs a patch executable's archive with the patcher's own core,
// whatever stub the executable carries, or with --dry-run tells what that
// run would do to the directory without changing anything.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "maker/host.h"
#include "run/entry.h"
#include "tool/commands.h"
#include "tool/simulation.h"

namespace vorn::tool {

namespace {

constexpr std::string_view kUsage = "usage: vorn apply PATCH [DIR] [--dry-run]\n";

// ---- the run itself -------------------------------------------------------

// PATCH and DIR as the patcher's backend reads paths (on Windows, code
// page 437, as the stub reads its command line), or a message and none
// where a letter has no spelling there: the backend would take the path
// for another.
std::optional<std::string> patcher_path(std::string_view path)
{
    std::optional<std::string> text = maker::patcher_text(path);
    if (!text)
        maker::write_format(stderr,
                            "vorn apply: '%.*s' holds a letter outside code page 437, the "
                            "character set the patcher reads names and paths in\n",
                            static_cast<int>(path.size()), path.data());
    return text;
}

// The patcher's own run, as the stub starts it but for the program path:
// PATCH as given, so that the messages name it so.
int apply(std::string_view patch, std::optional<std::string_view> dir)
{
    std::optional<std::string> program = patcher_path(patch);
    std::optional<std::string> directory = patcher_path(dir.value_or(""));
    if (!program || !directory)
        return 2;
    std::vector<char*> argv = {program->data()};
    if (dir)
        argv.push_back(directory->data());
    argv.push_back(nullptr);
    return patcher_entry(static_cast<int>(argv.size() - 1), argv.data());
}

// ---- the dry run ----------------------------------------------------------

// The same run over the overlay backend, in vorn-sim: its report, and 0
// when the run would go through cleanly, 1 otherwise.
int dry_run(std::string_view patch, std::optional<std::string_view> dir)
{
    std::vector<std::string> args = {"dry-run", std::string(patch)};
    if (dir)
        args.emplace_back(*dir);
    try {
        return run_simulator(args);
    } catch (const std::exception& e) {
        maker::write_format(stderr, "vorn apply: %s\n", e.what());
        return 1;
    }
}

int run(Args args)
{
    bool dry = false;
    bool options_done = false;
    std::vector<std::string_view> operands;
    for (std::string_view arg : args) {
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg == "--dry-run") {
            dry = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            maker::write_format(stderr, "vorn apply: unknown option '%.*s'\n%.*s",
                                static_cast<int>(arg.size()), arg.data(),
                                static_cast<int>(kUsage.size()), kUsage.data());
            return 2;
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.empty() || operands.size() > 2) {
        maker::write_format(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
        return 2;
    }
    const std::optional<std::string_view> dir =
        operands.size() == 2 ? std::optional(operands[1]) : std::nullopt;
    return dry ? dry_run(operands[0], dir) : apply(operands[0], dir);
}

}  // namespace

extern const Command apply_command{
    "apply", "apply a patch executable to a directory, or tell what that would do",
    "usage: vorn apply PATCH [DIR] [--dry-run]\n"
    "\n"
    "Applies the patch executable PATCH to DIR (without DIR, to the current\n"
    "directory) natively, whatever stub it carries, a DOS one included: the\n"
    "patcher's own run, with its output, its question and its exit status, the\n"
    "program path in its messages being PATCH as given.  In vorn.exe that is the\n"
    "Windows stub's run: the archive's names, PATCH and DIR are read in code page\n"
    "437, and a PATCH or DIR with a letter outside it is refused, exit status 2,\n"
    "before anything changes.\n"
    "\n"
    "  --dry-run   change nothing; run the patcher's own core over a view of\n"
    "              DIR whose changes stay in memory, every question answered\n"
    "              y, and tell for each entry what the run would do (add,\n"
    "              replace, delete, touch, patch after checking the old length\n"
    "              and the rebuilt file's CRC, or find the file already at its\n"
    "              new content; purge, naming the files), what the stamp says\n"
    "              and whether the patcher would ask, which added files no CRC\n"
    "              checks, then a verdict; exit status 0 when the run would be\n"
    "              clean, 1 otherwise\n",
    run};

}  // namespace vorn::tool
