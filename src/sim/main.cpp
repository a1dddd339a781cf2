// vorn-sim's commands:
//
//   vorn-sim run PATCH [DIR] [--keys KEYS] [--tree OUT]
//       the run's output and exit status as the patch executable itself
//       would give them, answering its questions with KEYS and then the end
//       of input; with --tree, the tree it would leave in DIR written to the
//       new directory OUT
//   vorn-sim dry-run PATCH [DIR]      the report of vorn apply --dry-run
//   vorn-sim check OLD NEW PATCH [-j N]
//       what vorn make checks before it ships, on N threads (default one)
//
// Nothing of DIR or OLD is changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/constants.h"
#include "common/dos_attributes.h"
#include "platform/overlay/overlay.h"
#include "run/entry.h"
#include "sim/sim.h"

namespace vorn::sim {

namespace {

namespace fs = std::filesystem;

Finish finishing;

// The end of every run, returned from or a fatal stop.  Nothing may
// unwind from here into the core, which has no unwinding tables.
void end_run(int status)
{
    try {
        finishing(status);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorn-sim: %s\n", e.what());
        std::exit(2);
    }
    std::exit(status);
}

// The view below the host directory dir, written to out as real entries
// with their content, times, modes and DOS attributes.
void write_tree(const std::string& dir, const fs::path& out)
{
    fs::create_directory(out);
    std::vector<std::pair<fs::path, overlay::TreeEntry>> timed;
    for (const overlay::TreeEntry& entry : overlay::tree(dir)) {
        const fs::path path = out / entry.name;
        switch (entry.kind) {
        case overlay::Look::Kind::directory:
            fs::create_directory(path);
            break;
        case overlay::Look::Kind::link:
            fs::create_symlink(entry.link, path);
            continue;
        case overlay::Look::Kind::file: {
            std::ofstream file(path, std::ios::binary);
            entry.read_content([&](std::span<const std::uint8_t> piece) {
                file.write(reinterpret_cast<const char*>(piece.data()),
                           static_cast<std::streamsize>(piece.size()));
            });
            if (!file)
                throw std::system_error(errno, std::generic_category(),
                                        "cannot write " + path.string());
            break;
        }
        default:
            continue;
        }
        if (entry.attributes != 0) {
            char value[DOS_ATTRIBUTE_TEXT_SIZE];
            const std::size_t length = dos_attributes_text(value, entry.attributes);
            setxattr(path.c_str(), DOS_ATTRIBUTE_NAME, value, length, 0);
        }
        timed.emplace_back(path, entry);
    }
    // Deepest first, so that writing a directory's entries moves no time
    // already set.
    for (auto it = timed.rbegin(); it != timed.rend(); ++it) {
        const timespec times[2] = {{it->second.seconds, it->second.nanoseconds},
                                   {it->second.seconds, it->second.nanoseconds}};
        utimensat(AT_FDCWD, it->first.c_str(), times, 0);
        chmod(it->first.c_str(), it->second.mode);
    }
}

int usage()
{
    std::fputs("usage: vorn-sim run PATCH [DIR] [--keys KEYS] [--tree OUT]\n"
               "       vorn-sim dry-run PATCH [DIR]\n"
               "       vorn-sim check OLD_DIR NEW_DIR PATCH [-j N]\n",
               stderr);
    return 2;
}

int run_command(const std::vector<std::string>& args)
{
    std::vector<std::string> operands;
    overlay::Options options;
    std::optional<fs::path> tree_out;
    for (std::size_t i = 0; i < args.size(); i++) {
        if ((args[i] == "--keys" || args[i] == "--tree") && i + 1 < args.size()) {
            if (args[i] == "--keys")
                options.keys = args[++i];
            else
                tree_out = args[++i];
        } else {
            operands.push_back(args[i]);
        }
    }
    if (operands.empty() || operands.size() > 2)
        return usage();
    overlay::configure(options);
    const std::optional<std::string> dir =
        operands.size() == 2 ? std::optional(operands[1]) : std::nullopt;
    run_core(operands[0], dir, [dir, tree_out](int) {
        const std::string& output = overlay::console_output();
        std::fwrite(output.data(), 1, output.size(), stdout);
        std::fflush(stdout);
        if (!tree_out)
            return;
        const auto host = overlay::host_directory(dir.value_or("."));
        if (!host) {
            std::fprintf(stderr, "vorn-sim: the run leaves no directory %s\n",
                         dir.value_or(".").c_str());
            std::exit(2);
        }
        write_tree(*host, *tree_out);
    });
}

}  // namespace

void run_core(const std::string& patch, const std::optional<std::string>& dir, Finish finish)
{
    finishing = std::move(finish);
    overlay::set_end_handler(end_run);
    std::string program = patch;
    std::string directory = dir.value_or("");
    std::vector<char*> argv = {program.data()};
    if (dir)
        argv.push_back(directory.data());
    argv.push_back(nullptr);
    end_run(patcher_entry(static_cast<int>(argv.size() - 1), argv.data()));
    std::abort();
}

}  // namespace vorn::sim

int main(int argc, char** argv)
{
    using namespace vorn::sim;
    if (argc < 2)
        return usage();
    const std::string_view command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "run")
            return run_command(args);
        if (command == "dry-run" && (args.size() == 1 || args.size() == 2))
            dry_run(args[0], args.size() == 2 ? std::optional(args[1]) : std::nullopt);
        if (command == "check" && args.size() == 3)
            check(args[0], args[1], args[2], 1);
        if (command == "check" && args.size() == 5 && args[3] == "-j") {
            unsigned jobs = 0;
            const auto [end, ec] =
                std::from_chars(args[4].data(), args[4].data() + args[4].size(), jobs);
            if (ec == std::errc{} && end == args[4].data() + args[4].size() && jobs > 0)
                check(args[0], args[1], args[2], jobs);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorn-sim: %s\n", e.what());
        return 2;
    }
    return usage();
}
