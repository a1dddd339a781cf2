// vorn: builds, inspects and applies patch executables.
//
//   vorn make OLD_DIR NEW_DIR -o PATCH --number N [options]
//   vorn list PATCH [--json]
//   vorn apply PATCH [DIR] [--dry-run]
//   vorn help [COMMAND] | vorn --help | vorn --version
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "maker/host.h"
#include "tool/commands.h"

namespace {

using vorn::tool::Command;

constexpr std::string_view version = "vorn 1.0";

// The order here is the order print_usage lists the commands in. Each entry points at the one
// object that the command's own file defines.
const Command* const commands[] = {&vorn::tool::make_command, &vorn::tool::list_command,
                                   &vorn::tool::apply_command};

// The whole name must match, letter case included; null means no such command, which callers turn
// into exit status 2.
const Command* find_command(std::string_view name)
{
    for (const Command* c : commands)
        if (c->name == name)
            return c;
    return nullptr;
}

// A string_view need not end in a NUL, so each text goes out with its length as the precision.
// Names are padded to six columns to line the summaries up.
void print_usage(std::FILE* out)
{
    vorn::maker::write_format(out, "usage: vorn COMMAND [ARGUMENTS]\n\ncommands:\n");
    for (const Command* c : commands)
        vorn::maker::write_format(out, "  %-6.*s %.*s\n", static_cast<int>(c->name.size()),
                                  c->name.data(), static_cast<int>(c->summary.size()),
                                  c->summary.data());
    vorn::maker::write_format(
        out, "\n'vorn help COMMAND' tells more about one; 'vorn --version' the version.\n");
}

int help(std::string_view topic)
{
    const Command* c = find_command(topic);
    if (c == nullptr) {
        vorn::maker::write_format(stderr, "vorn: no command '%.*s'\n",
                                  static_cast<int>(topic.size()), topic.data());
        return 2;
    }
    vorn::maker::write_text(stdout, c->help);
    return 0;
}

// Returns the program's exit status: 2 for a missing or unknown command, otherwise whatever the
// chosen command gives.
int run(const std::vector<std::string_view>& args)
{
    if (args.empty()) {
        print_usage(stderr);
        return 2;
    }
    const std::string_view first = args[0];
    // Only a bare "help" stops here. "help make" goes on to the call below that reads args[1],
    // which is there because the size is then at least 2.
    if (first == "--help" || first == "-h" || (first == "help" && args.size() == 1)) {
        print_usage(stdout);
        return 0;
    }
    if (first == "--version") {
        vorn::maker::write_format(stdout, "%.*s\n", static_cast<int>(version.size()),
                                  version.data());
        // A stub that is missing is shown as such and leaves the status at 0.
        for (const std::string_view kind : vorn::tool::stub_names) {
            const auto path = vorn::tool::stub_path(vorn::tool::stub_file_name(kind));
            vorn::maker::write_format(stdout, "%.*s stub: %s\n", static_cast<int>(kind.size()),
                                      kind.data(),
                                      (path ? path->generic_string()
                                            : "missing (looked in " + vorn::tool::stub_places() +
                                                  ")")
                                          .c_str());
        }
        return 0;
    }
    if (first == "help")
        return help(args[1]);
    const Command* c = find_command(first);
    if (c == nullptr) {
        vorn::maker::write_format(stderr, "vorn: no command '%.*s'\n\n",
                                  static_cast<int>(first.size()), first.data());
        print_usage(stderr);
        return 2;
    }
    const std::vector<std::string_view> rest(args.begin() + 1, args.end());
    // Looked for before the command parses anything, so "vorn make --help" works without the
    // directories make requires. It counts anywhere in the arguments, even where an option's value
    // would stand.
    for (std::string_view a : rest)
        if (a == "--help" || a == "-h")
            return help(c->name);
    return c->run(rest);
}

}  // namespace

#if defined(_WIN32)
// Windows gives a program its arguments in UTF-16; the ANSI ones would
// lose every letter outside the ANSI code page.  The toolkit's text is
// UTF-8 there (maker/host.h).
int wmain(int argc, wchar_t** argv)
{
    // These strings own the converted text; run gets views into them, so they must live until it
    // returns.
    std::vector<std::string> texts;
    for (int i = 1; i < argc; i++)
        texts.push_back(std::filesystem::path(argv[i]).string());
    return run({texts.begin(), texts.end()});
}
#else
int main(int argc, char** argv)
{
    return run({argv + 1, argv + argc});
}
#endif
