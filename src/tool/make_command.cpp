// vorn make: builds a patch executable from an old and a new tree.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "maker/builder.h"
#include "maker/host.h"
#include "maker/patch_executable.h"
#include "tool/commands.h"
#include "tool/json.h"
#include "tool/simulation.h"

namespace vorn::tool {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Printed under a usage error's message, where the full help text would bury it.
constexpr std::string_view usage_line =
    "usage: vorn make OLD_DIR NEW_DIR -o PATCH --number N [options]\n";

constexpr std::string_view help_text =
    R"(usage: vorn make OLD_DIR NEW_DIR -o PATCH --number N [options]

Writes PATCH, a patch executable: the stub (the patcher program) with an
archive behind it whose run brings a directory equal to OLD_DIR to NEW_DIR.
Files are paired by name without regard to letter case, as on DOS:

  only in NEW_DIR                     added: empty, then patched with its content,
                                      so that the CRC checks it (with --plain-adds,
                                      added with its content, unchecked)
  only in OLD_DIR                     deleted
  in both, other content              patched (sent whole as a patch of one insert
                                      where that is smallest; with --plain-adds,
                                      added whole where that is smaller)
  in both, same content, other time   touched (times count in whole seconds)
  renamed only in letter case         deleted, then added

The archive holds regular files only: symbolic links, devices, FIFOs,
sockets and empty directories are passed over with a warning, and the
patcher neither removes nor renames a directory.  The stamp file
VORNPCH0.VER at the top of either tree is left out: the run writes its own.
A name longer than 127 bytes or holding a '\', two names that differ only in
letter case, a file of 2^31 bytes or more that is added or changed (an
unchanged one never enters the archive): an error naming the file, and
nothing is written.  OLD_DIR and NEW_DIR that hold the same files get a
warning: the patch changes nothing.

The DOS and Windows patchers read the archive's names in code page 437, so
a name beyond ASCII (UTF-8, as the trees give it) names another file there:
with the dos or windows stub, or a --stub FILE with an MZ header, each such
name the archive holds gets a warning that shows the name the patcher will
use.  The archive keeps the name as the trees give it; --dos refuses it.

Options:
  -o, --output PATCH   the patch executable to write (required)
  -n, --number N       the release the patch brings the directory to,
                       1 to 65534 (required)
      --dos            check every name against the DOS 8.3 rules
                       (printable ASCII only) and store the names in upper
                       case
      --purge PATTERN  also delete the files that match a DOS wildcard
                       pattern, such as TEMP\*.BAK, first thing in the run;
                       repeatable; a pattern that matches a file of NEW_DIR
                       is an error, one that matches none of OLD_DIR a
                       warning
      --stub STUB      the patcher the executable carries: native
                       (vornpatch; the default), dos (vornpatch.exe; the
                       default with --dos), windows (vornpatch-win.exe; the
                       default of vorn.exe), all found where vorn is
                       installed ('vorn --version' says where), or a file
                       of exactly 19004 bytes that starts as a program does
                       (an ELF or MZ header)
      --force-stub     take a --stub FILE that does not start as a program
      --plain-adds     send whole files as plain adds, which the patcher
                       writes unchecked; by default a whole file goes as a
                       patch of one insert (a new file as an empty add and
                       such a patch), so that the CRC checks every byte
      --notes          record OLD_DIR and NEW_DIR, as given, in the archive
                       header (cut to 127 bytes each)
  -j, --jobs N         cores to work on (default: all of them)
      --memory SIZE    memory that the deltas made at once may take, with
                       the files they read, in bytes or with a K, M or G
                       (default: half the machine's); a file that needs
                       more even alone gets the bounded-memory matcher,
                       sized to SIZE, and the summary says so; vorn's peak
                       memory stays within SIZE and about 40 MiB more
  -q, --quiet          no progress bar and no summary
      --json           the summary as one JSON object on standard output:
                       added, patched, deleted, touched, purges, unchanged,
                       bounded, unchecked (plain adds with content),
                       archive_bytes, executable_bytes, new_bytes, share
                       (archive bytes over NEW_DIR's bytes), seconds

Before PATCH takes its name, the patcher's whole run of it over OLD_DIR, in
memory, must leave NEW_DIR's files with their contents and times, and the
stamp; where it does not, that is a bug of vorn's: an error naming the
files, and nothing is written.

The progress bar goes to standard error when that is a terminal, the
summary to standard output.  Exit status: 0 when PATCH was written, 1 when
the trees, the stub or the output give no patch, 2 for a usage error.
)";

// The stub of the system vorn itself runs on, unless told otherwise.
#if defined(_WIN32)
constexpr const char* kHostStub = "windows";
#else
constexpr const char* kHostStub = "native";
#endif

// Thrown by parse and its helpers for a bad command line; run_make turns it into exit status 2. It
// does not derive from std::exception, so it needs the handler of its own there.
struct UsageError {
    std::string message;
};

// The command line as parse leaves it: once parse returns, number holds a value, output and stub
// are not empty, and the purge patterns have been through maker::purge_pattern.
struct MakeArgs {
    std::string old_dir;
    std::string new_dir;
    std::string output;
    // Empty until the option is seen, which is also how parse notices that it is given twice.
    std::optional<std::uint16_t> number;
    bool dos = false;
    std::vector<std::string> purges;
    std::string stub;  // empty: the target's own, dos with --dos
    bool force_stub = false;
    bool plain_adds = false;
    bool notes = false;
    // hardware_concurrency may answer 0 when it cannot tell; one job is the least that makes
    // sense.
    unsigned jobs = std::max(std::thread::hardware_concurrency(), 1u);
    // Zero means not given, as parse_memory refuses a zero; parse then fills in the default.
    std::size_t memory = 0;
    bool quiet = false;
    bool json = false;
};

// Half the physical memory, or 1 GiB where the amount cannot be had and comes back as 0.
std::size_t default_memory()
{
    const std::uint64_t physical = maker::physical_memory();
    if (physical == 0)
        return std::size_t{1} << 30;
    return static_cast<std::size_t>(physical / 2);
}

// Takes the text only if all of it is one decimal number that fits the type. from_chars skips no
// blanks and takes no plus sign, and it stops at the first other character: for "12x" the end
// falls short of the text's end, so the result is empty. Too large a number sets ec.
template <class Number>
std::optional<Number> whole_number(std::string_view text)
{
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::uint16_t parse_number(std::string_view text)
{
    // Read in a wider type than the result's, so the range is checked before the cast to 16 bits.
    // 65535 would fit the result but is refused all the same.
    const auto value = whole_number<unsigned long>(text);
    if (!value || *value < 1 || *value > 65534)
        throw UsageError{"--number takes a release number from 1 to 65534, not '" +
                         std::string(text) + "'"};
    return static_cast<std::uint16_t>(*value);
}

unsigned parse_jobs(std::string_view text)
{
    const auto value = whole_number<unsigned>(text);
    if (!value || *value < 1 || *value > 4096)
        throw UsageError{"--jobs takes a count from 1 to 4096, not '" + std::string(text) + "'"};
    return *value;
}

// A size in bytes, with an optional binary suffix in either letter case. "800M" gives the unit
// 2^20 and the digits "800", so 838860800 bytes. A lone "M" leaves no digits and is refused.
std::size_t parse_memory(std::string_view text)
{
    std::size_t unit = 1;
    std::string_view digits = text;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'K':
        case 'k':
            unit = std::size_t{1} << 10;
            break;
        case 'M':
        case 'm':
            unit = std::size_t{1} << 20;
            break;
        case 'G':
        case 'g':
            unit = std::size_t{1} << 30;
            break;
        default:
            break;
        }
        // A unit of 1 means that no suffix was found, so the last character is a digit to keep, or
        // a stray one for whole_number to refuse.
        if (unit != 1)
            digits.remove_suffix(1);
    }
    const auto value = whole_number<std::size_t>(digits);
    // Compared by division, since the product itself could wrap around. With a 64-bit size_t and
    // G, the largest count that passes is 17179869183; one more would make exactly 2^64.
    if (!value || *value == 0 || *value > SIZE_MAX / unit)
        throw UsageError{"--memory takes a size such as 800M or 4G, not '" + std::string(text) +
                         "'"};
    return *value * unit;
}

// Reads options and directories in any order, then checks that what is required is there and fills
// in the defaults that depend on other options. Throws UsageError at the first thing wrong.
MakeArgs parse(Args args)
{
    MakeArgs m;
    std::vector<std::string> positional;
    bool options_end = false;
    bool output_given = false;
    bool stub_given = false;
    bool jobs_given = false;
    bool memory_given = false;
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string_view arg = args[i];
        // A lone "-" is too short to be an option and counts as a directory name. After "--"
        // everything does, which lets a name begin with a dash.
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            positional.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // The option's name, and its value when it is joined to it
        // ("--jobs=4", "-j4").
        std::string name;
        // Kept apart from an empty text: "--output=" has a joined value that is empty, while
        // "--output" has none and takes the next argument.
        std::optional<std::string_view> joined;
        if (arg.starts_with("--")) {
            const auto eq = arg.find('=');
            // Without a "=", eq is npos and substr gives the whole argument. "--memory=4G" splits
            // into "--memory" and "4G".
            name = arg.substr(0, eq);
            if (eq != std::string_view::npos)
                joined = arg.substr(eq + 1);
        } else {
            // A short option is two characters and the rest is its value: "-j4" gives "-j" and
            // "4". Short flags therefore cannot be run together, as "-qn" reads as -q with the
            // value "n" and is refused.
            name = arg.substr(0, 2);
            if (arg.size() > 2)
                joined = arg.substr(2);
        }
        // For options without a value. Giving one twice does no harm, so nothing counts it.
        const auto flag = [&](bool& which) {
            if (joined)
                throw UsageError{name + " takes no value"};
            which = true;
        };
        // The joined value, or else the next argument, which it takes out of the loop by moving i
        // on. Call it once for an option, or a second argument is swallowed. The next argument is
        // taken as it is, even when it begins with a dash.
        const auto value = [&]() -> std::string_view {
            if (joined)
                return *joined;
            if (i + 1 == args.size())
                throw UsageError{name + " needs a value"};
            return args[++i];
        };
        // For options whose second value would silently replace the first. The marks are separate
        // variables because a field's default cannot tell whether the option was seen.
        const auto once = [&](bool& given) {
            if (given)
                throw UsageError{name + " is given twice"};
            given = true;
        };
        if (name == "-o" || name == "--output") {
            once(output_given);
            m.output = value();
            if (m.output.empty())
                throw UsageError{name + " needs a file name"};
        } else if (name == "-n" || name == "--number") {
            if (m.number)
                throw UsageError{name + " is given twice"};
            m.number = parse_number(value());
        } else if (name == "-j" || name == "--jobs") {
            once(jobs_given);
            m.jobs = parse_jobs(value());
        } else if (name == "--memory") {
            once(memory_given);
            m.memory = parse_memory(value());
        } else if (name == "--stub") {
            once(stub_given);
            m.stub = value();
            if (m.stub.empty())
                throw UsageError{"--stub needs native, dos, windows or a file"};
        } else if (name == "--purge") {
            // Repeats add up, in the order given.
            m.purges.emplace_back(value());
        } else if (name == "--dos") {
            flag(m.dos);
        } else if (name == "--notes") {
            flag(m.notes);
        } else if (name == "--force-stub") {
            flag(m.force_stub);
        } else if (name == "--plain-adds") {
            flag(m.plain_adds);
        } else if (name == "-q" || name == "--quiet") {
            flag(m.quiet);
        } else if (name == "--json") {
            flag(m.json);
        } else {
            throw UsageError{"no option " + std::string(arg)};
        }
    }
    // The third name is looked up only when there are more than two, so the index always holds.
    if (positional.size() != 2)
        throw UsageError{positional.size() < 2 ? "OLD_DIR and NEW_DIR are both needed"
                                               : "only OLD_DIR and NEW_DIR go without an option, "
                                                 "not '" +
                                                     positional[2] + "'"};
    m.old_dir = positional[0];
    m.new_dir = positional[1];
    // An empty name was refused when the option was read, so empty here can only mean that -o was
    // not given.
    if (m.output.empty())
        throw UsageError{"-o PATCH is needed: the patch executable to write"};
    if (!m.number)
        throw UsageError{"--number N is needed: the release the patch brings the directory to"};
    // Checked here too, so that a bad pattern is a usage error.
    for (std::string& pattern : m.purges) {
        try {
            // The pattern is replaced by the form that purge_pattern returns. This waits until all
            // options are read because --dos, which it depends on, may come after --purge. When it
            // throws, the assignment has not happened, and the message shows the pattern as typed.
            pattern = maker::purge_pattern(pattern, m.dos);
        } catch (const std::invalid_argument& e) {
            throw UsageError{"--purge '" + pattern + "': " + e.what()};
        }
    }
    if (m.memory == 0)
        m.memory = default_memory();
    // Left until now so that --dos decides the default wherever it stands, while an explicit
    // --stub wins over it.
    if (m.stub.empty())
        m.stub = m.dos ? "dos" : kHostStub;
    return m;
}

// A reason, found in the trees, the stub or the output path, why no patch can be made. run_make
// prints it and returns 1. Like UsageError, it is no std::exception.
struct Failure {
    std::string message;
};

// The stub: native, dos and windows name the stubs installed with vorn
// (stub_path);
// anything else is a file that must be exactly as long as the patcher
// expects its own program to be, and start as a program does unless forced.
fs::path find_stub(const std::string& stub, bool forced)
{
    fs::path path = maker::host_path(stub);
    // A stub's name goes before a file of the same name: "--stub dos" means the installed one, and
    // "--stub ./dos" a file in the current directory.
    if (std::ranges::find(stub_names, stub) != std::end(stub_names)) {
        const std::optional<fs::path> found = stub_path(stub_file_name(stub));
        if (!found)
            throw Failure{"the " + stub + " stub is missing (looked for in " + stub_places() +
                          "); build it, or give --stub FILE"};
        path = *found;
    }
    std::error_code ec;
    // A missing file can set the error code too, so the type is asked first; that gives the plain
    // message instead of the system's.
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found)
        throw Failure{"--stub " + stub + ": no such file"};
    if (ec || !fs::is_regular_file(status))
        throw Failure{"--stub " + stub + ": " +
                      (ec ? ec.message() : std::string("not a regular file"))};
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec)
        throw Failure{"--stub " + stub + ": " + ec.message()};
    // The archive is put right behind the stub and looked for at this fixed offset, so a stub of
    // any other length would leave it in the wrong place. --force-stub does not lift this rule.
    if (size != static_cast<std::uintmax_t>(ARCHIVE_OFFSET))
        throw Failure{"--stub " + stub + ": " + path.string() + " is " + std::to_string(size) +
                      " bytes, but a stub is exactly " + std::to_string(ARCHIVE_OFFSET) +
                      " (the patcher looks for its archive there)"};
    // The only check that --force-stub turns off.
    if (!forced && program_header(path) == ProgramHeader::none)
        throw Failure{"--stub " + stub + ": " + path.string() +
                      " does not start as a program does (an ELF or MZ header); "
                      "--force-stub takes it anyway"};
    return path;
}

// The patcher of the stub, where it reads the archive's names in code page
// 437: the DOS and the Windows stubs; of a --stub FILE, one with an MZ
// header, which is a DOS or a Windows program.
std::string code_page_437_reader(const std::string& stub, const fs::path& path)
{
    // The two names answer without a look at the file, and "native" is ruled out by name as well;
    // only a file given by the user has its header read. The text returned names the reader in
    // warnings, and empty means that no such reader is involved.
    if (stub == "dos")
        return "the DOS patcher";
    if (stub == "windows")
        return "the Windows patcher";
    if (stub != "native" && program_header(path) == ProgramHeader::mz)
        return "a DOS or Windows patcher";
    return {};
}

// Throws Failure unless dir is a directory. The error_code form keeps a directory that cannot be
// examined from throwing a filesystem error in place of this message.
void check_directory(const std::string& dir, std::string_view which)
{
    std::error_code ec;
    if (!fs::is_directory(maker::host_path(dir), ec))
        throw Failure{
            // For a path that does not exist the sentence says enough; another cause, such as a
            // denied permission, is added to it.
            std::string(which) + " '" + dir + "' is not a directory" +
            (ec && ec != std::errc::no_such_file_or_directory ? ": " + ec.message() : "")};
}

// A patch written into one of its own trees would be taken for a file of
// the release by the next make from them.
void check_outside(const std::string& output, const std::string& dir, std::string_view which)
{
    std::error_code ec;
    // The output need not exist yet, so weakly_canonical resolves the part that does and tidies
    // the rest. The tree must exist, so canonical will do. With links and ".." resolved on both
    // sides, the two can be compared.
    const fs::path out = fs::weakly_canonical(fs::absolute(maker::host_path(output)), ec);
    const fs::path root = ec ? fs::path() : fs::canonical(maker::host_path(dir), ec);
    if (ec)
        return;
    // Compared by path component, not by letters: with the root /a/new, /a/new/p.exe uses up the
    // whole root and lies inside, while /a/newer/p.exe differs at the second name and does not.
    if (std::mismatch(root.begin(), root.end(), out.begin(), out.end()).first == root.end())
        throw Failure{"-o " + output + " lies inside " + std::string(which) + " '" + dir +
                      "'; a later make from the trees would take it for a file of theirs"};
}

// One decimal and no unit: 1572864 bytes give "1.5".
std::string mebibytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// The bar on standard error: files and bytes done, the rate, the time left.
class ProgressBar {
public:
    // Redraws the line in place. Calls may come as often as they like, since those too close
    // together are dropped.
    void update(const maker::Progress& p)
    {
        const auto now = Clock::now();
        const bool finished = p.files_done == p.files_total;
        // At most ten draws a second, but the first call and the one that finishes the files
        // always get through, so the bar does not stop short of its end.
        if (drawn_ && !finished && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // The average since the bar was made, not the speed of the moment, which keeps the time
        // left from jumping about.
        const double rate = seconds > 0 ? static_cast<double>(p.bytes_done) / seconds : 0;
        // With no bytes to count, the share of files stands in; the max keeps an empty job from
        // dividing by zero.
        const double share =
            p.bytes_total > 0
                ? static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total)
                : static_cast<double>(p.files_done) /
                      static_cast<double>(std::max<std::size_t>(p.files_total, 1));
        constexpr int width = 24;
        // Cut down, not rounded: a share of 0.99 gives 23 of 24 marks, so the bar is full only
        // when the work is.
        const int filled = static_cast<int>(share * width);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(width, '.');
        std::string left = "--:--";
        // The first half second says too little about the rate to base a time on, so the dashes
        // stay until then.
        if (rate > 0 && seconds >= 0.5) {
            // Whole seconds, shown as minutes and seconds: 30 MiB left at 0.4 MiB/s are 75
            // seconds, shown as 1:15.
            const auto rest =
                static_cast<long>(static_cast<double>(p.bytes_total - p.bytes_done) / rate);
            char text[32];
            std::snprintf(text, sizeof text, "%ld:%02ld", rest / 60, rest % 60);
            left = text;
        }
        // The carriage return goes back over the old line, and the escape at the end erases what a
        // longer one left behind.
        maker::write_format(stderr, "\r[%s] %zu/%zu files  %s/%s MiB  %s MiB/s  %s left\033[K",
                            bar.c_str(), p.files_done, p.files_total,
                            mebibytes(p.bytes_done).c_str(), mebibytes(p.bytes_total).c_str(),
                            mebibytes(static_cast<std::uint64_t>(rate)).c_str(), left.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }

    // Takes the bar off the line so that other text can stand there. The next update draws at
    // once, without the wait. If nothing was drawn nothing is written, which keeps escape codes
    // out of a standard error that is no terminal.
    void clear()
    {
        if (drawn_)
            maker::write_text(stderr, "\r\033[K");
        drawn_ = false;
    }

private:
    Clock::time_point start_ = Clock::now();
    // Has no meaning until the first draw; drawn_ is tested before it is read.
    Clock::time_point last_;
    bool drawn_ = false;
};

// Writes the outcome to standard output, either as JSON or as one line of text.
void print_summary(const MakeArgs& m, const maker::Summary& s, double seconds)
{
    const std::uint64_t executable = static_cast<std::uint64_t>(ARCHIVE_OFFSET) + s.archive_bytes;
    // Zero only stands in when the new tree has no bytes: the JSON then gives null and the text
    // leaves the percentage out.
    const double share =
        s.new_bytes > 0 ? static_cast<double>(s.archive_bytes) / static_cast<double>(s.new_bytes)
                        : 0;
    // Handled before quiet is looked at, so --json with -q still prints the object.
    if (m.json) {
        // places is a power of ten, not a count of digits: 0.1234567 with 1e6 becomes 123457 and
        // then 0.123457.
        const auto rounded = [](double value, double places) {
            return std::round(value * places) / places;
        };
        print_json(Json{{"added", s.added},
                        {"patched", s.patched},
                        {"deleted", s.deleted},
                        {"touched", s.touched},
                        {"purges", s.purges},
                        {"unchanged", s.unchanged},
                        {"bounded", s.bounded},
                        {"unchecked", s.unchecked},
                        {"archive_bytes", s.archive_bytes},
                        {"executable_bytes", executable},
                        {"new_bytes", s.new_bytes},
                        {"share", s.new_bytes > 0 ? Json(rounded(share, 1e6)) : Json(nullptr)},
                        {"seconds", rounded(seconds, 1e3)}});
        return;
    }
    if (m.quiet)
        return;
    std::string line = m.output + ": " + std::to_string(s.added) + " added, " +
                       std::to_string(s.patched) + " patched, " + std::to_string(s.deleted) +
                       " deleted, " + std::to_string(s.touched) + " touched";
    // From here on, a count that is zero is left out, so the line mentions purges, bounded files
    // and unchecked adds only when there are some.
    if (s.purges > 0)
        line += ", " + std::to_string(s.purges) + (s.purges == 1 ? " purge" : " purges");
    line += "; archive " + std::to_string(s.archive_bytes) + " bytes";
    if (s.new_bytes > 0) {
        char text[64];
        std::snprintf(text, sizeof text, ", %.2f%% of the new tree's ", share * 100);
        line += text + std::to_string(s.new_bytes) + " bytes";
    }
    if (s.bounded > 0)
        line += "; " + std::to_string(s.bounded) + (s.bounded == 1 ? " file" : " files") +
                " by the bounded-memory matcher";
    if (s.unchecked > 0)
        line += "; " + std::to_string(s.unchecked) +
                (s.unchecked == 1 ? " plain add" : " plain adds") + " unchecked";
    char time[32];
    std::snprintf(time, sizeof time, "; %.2f s", seconds);
    maker::write_format(stdout, "%s%s\n", line.c_str(), time);
}

// The patch executable takes the output's name only once the patcher's
// whole run of it over OLD_DIR, in memory, has left NEW_DIR's tree: a patch
// that does not is a fault of vorn's, never shipped.
void check_written(const fs::path& written, const MakeArgs& m)
{
    // Returning without an exception is what lets the executable take its name. On a system
    // without the simulator that happens with no run made.
    if (!have_simulator())
        return;
    // Run on the file at the path it was written to, since it does not have the output's name yet.
    const std::vector<std::string> differences =
        check_patch_executable(maker::host_path(m.old_dir), maker::host_path(m.new_dir), written,
                               m.jobs);
    if (differences.empty())
        return;
    std::string text = "the patch executable does not bring OLD_DIR to NEW_DIR:";
    for (const std::string& line : differences)
        text += "\n  " + line;
    // Thrown as an internal error, not a Failure, because the user's input is not to blame;
    // run_make words its message accordingly.
    throw maker::InternalError(text);
}

// Parses, checks the paths and the stub, builds, has the result checked, and reports. Errors of
// the kinds caught below become messages and an exit status here.
int run_make(Args args)
{
    // Taken before parsing, so the seconds in the summary include the check run as well as the
    // build.
    const auto start = Clock::now();
    MakeArgs m;
    try {
        m = parse(args);
    } catch (const UsageError& e) {
        maker::write_format(stderr, "vorn make: %s\n%.*s('vorn help make' tells more)\n",
                            e.message.c_str(), static_cast<int>(usage_line.size()),
                            usage_line.data());
        return 2;
    }
    try {
        // Both trees must be known to exist before check_outside resolves their paths.
        check_directory(m.old_dir, "OLD_DIR");
        check_directory(m.new_dir, "NEW_DIR");
        check_outside(m.output, m.old_dir, "OLD_DIR");
        check_outside(m.output, m.new_dir, "NEW_DIR");
        const fs::path stub = find_stub(m.stub, m.force_stub);

        maker::BuildOptions options;
        // Safe to dereference: parse does not return without a number.
        options.patch_number = *m.number;
        options.dos = m.dos;
        options.purge_patterns = m.purges;
        if (m.notes) {
            options.first_note = m.old_dir;
            options.second_note = m.new_dir;
        }
        options.jobs = m.jobs;
        options.memory = m.memory;
        options.plain_adds = m.plain_adds;
        // The path is made absolute first because a bare file name such as "p.exe" has an empty
        // parent path.
        options.spill_directory = fs::absolute(maker::host_path(m.output)).parent_path();
        options.code_page_437_reader = code_page_437_reader(m.stub, stub);
        // The bar goes first: a warning after it would stand on its line.
        ProgressBar bar;
        options.warn = [&bar](const std::string& w) {
            bar.clear();
            maker::write_format(stderr, "vorn make: warning: %s\n", w.c_str());
        };
        if (!m.quiet && maker::standard_error_is_terminal())
            options.progress = [&bar](const maker::Progress& p) { bar.update(p); };

        // Lives outside the inner try so that its entries and summary are still there for the
        // report.
        maker::BuiltPatch patch;
        try {
            // The archive goes straight into the executable as it is made.
            maker::PatchExecutableFile out(stub, maker::host_path(m.output));
            patch = maker::build_patch(maker::host_path(m.old_dir), maker::host_path(m.new_dir),
                                       options, out);
            // Comes after build_patch has put the whole archive into the file. An exception from
            // check_written leaves through the same catch block as one from the build.
            out.place([&m](const fs::path& written) { check_written(written, m); });
        } catch (...) {
            // Done before the exception goes on, so that the message of the handler below starts
            // on a clean line.
            bar.clear();
            throw;
        }
        bar.clear();
        // These notes go to standard error, which leaves standard output to the summary or the
        // JSON object alone.
        if (!m.quiet)
            for (const maker::Entry& e : patch.entries)
                if (e.bounded)
                    maker::write_format(stderr,
                                        "vorn make: %s: its exact delta needs more than --memory; "
                                        "made by the bounded-memory matcher\n",
                                        e.name.c_str());
        print_summary(m, patch.summary,
                      std::chrono::duration<double>(Clock::now() - start).count());
        return 0;
    } catch (const Failure& e) {
        // The particular handlers stand before the one for std::exception, which would otherwise
        // take any type derived from it and lose the wording made for it.
        maker::write_format(stderr, "vorn make: %s\n", e.message.c_str());
    } catch (const maker::BuildError& e) {
        // A build can fail for several reasons at once; each gets its own line.
        for (const std::string& problem : e.problems())
            maker::write_format(stderr, "vorn make: %s\n", problem.c_str());
        maker::write_format(stderr, "vorn make: nothing written\n");
    } catch (const maker::InternalError& e) {
        maker::write_format(
            stderr,
            "vorn make: internal error: %s\nThis is a bug in vorn; please report it, "
            "with the two trees if you can.  Nothing was written.\n",
            e.what());
    } catch (const std::exception& e) {
        maker::write_format(stderr, "vorn make: %s\n", e.what());
    }
    // Every handler that prints a failure ends up here; a usage error has already returned 2.
    return 1;
}

}  // namespace

// What the command table in main reaches; run_make gets the arguments after the command's name.
const Command make_command{"make", "build a patch executable from an old and a new tree", help_text,
                           run_make};

}  // namespace vorn::tool
