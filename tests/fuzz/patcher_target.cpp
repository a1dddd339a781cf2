// fuzz_patcher: the patcher's whole run, in this process, on arbitrary
// archive bytes behind a stub, against a small fresh tree.  The seam backend
// turns a fatal stop into a jump back here, and reset_platform closes what a
// stopped run left open.  After every run:
//   - the exit status is 0, 1 (an entry did not take effect) or 21, and a
//     run that returned left no handle
//     open and no work buffer taken;
//   - nothing outside the tree was created, changed or removed;
//   - every directory of the tree is still there, and the read-only file
//     was not touched at all (the patcher never writes, removes or times
//     one);
//   - every file of the tree holds its old content or one the archive can
//     give: an add's data (bytes of the archive right behind a length equal
//     to theirs), a rebuilt file (whose CRC the archive holds behind a patch
//     end code), or the stamp's patch number.  The temporary file is the one
//     exception: a stop inside a patch leaves it half built;
//   - the process holds exactly the descriptors it held before the run,
//     whatever the platform layer's own table says;
//   - an entry the recovery of a left temp file names is one the run's own
//     reading of the archive meets: the same archive run on the tree without
//     the temp file, every question answered y, prints that entry's line.
// The input's length chooses how the run starts, so that the fuzzer takes
// every way: the answer to "Do you wish to continue anyway?" is y when it
// is even and the end of input when odd; the tree is named on the command
// line when its half is even, and otherwise the run is started bare in the
// tree, as the current directory; when its quarter is odd, the tree holds a
// temp file left by an earlier run, whose content is the input's last
// bytes: as many as its last byte says, modulo 64, before that byte.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "common/constants.h"
#include "common/dos_names.h"
#include "common/text.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/quiet_stdout.h"
#include "maker/archive_writer.h"
#include "platform/native_seams.h"
#include "run/entry.h"
#include "support/support.h"

namespace {

using vorn::fuzz::check;
namespace fs = std::filesystem;
using vorn::test::Bytes;
using Tree = std::map<std::string, Bytes>;

// ---- the scratch directory --------------------------------------------

// One per process: the patch file and the tree, beside files the run must
// never touch, among them one named as a file of the tree, where a path
// that lost its target directory would land (the run's current directory).
struct Scratch {
    vorn::test::TempDir dir;
    fs::path patch = dir / "PATCH.EXE";
    fs::path tree = dir / "TREE";

    Scratch()
    {
        vorn::test::write_file(dir / "README.TXT", "not in the tree\n");
        vorn::test::write_file(dir / "OUTSIDE" / "NOTES.TXT", "a neighbour of the tree\n");
    }
};

Scratch& scratch()
{
    static Scratch instance;
    return instance;
}

void lay_out_tree(const fs::path& tree, std::optional<std::span<const std::uint8_t>> temp_file)
{
    fs::remove_all(tree);
    fs::create_directory(tree);
    for (const vorn::fuzz::TreeFile& file : vorn::fuzz::patcher_tree) {
        const fs::path path = tree / file.path;
        vorn::test::write_file(path, file.content);
        if (file.read_only)
            fs::permissions(path,
                            fs::perms::owner_write | fs::perms::group_write |
                                fs::perms::others_write,
                            fs::perm_options::remove);
    }
    if (temp_file)
        vorn::test::write_file(tree / TEMP_FILE_NAME, Bytes(temp_file->begin(), temp_file->end()));
}

// The temp file an input's length and last byte ask for.
std::optional<std::span<const std::uint8_t>> left_temp_file(std::span<const std::uint8_t> input)
{
    if (input.size() / 4 % 2 == 0)
        return std::nullopt;
    const std::size_t length = std::min<std::size_t>(input.back() % 64, input.size() - 1);
    return input.subspan(input.size() - 1 - length, length);
}

// The descriptors the process holds.
std::set<std::string> open_descriptors()
{
    std::set<std::string> held;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        held.insert(entry.path().filename().string());
    return held;
}

// Everything in the scratch directory but the tree, as the file system
// tells it: any write, removal, rename or change of mode shows in the
// times, sizes and modes of the entries, or in which entries there are.
struct EntryStatus {
    mode_t mode;
    off_t size;
    ino_t inode;
    struct timespec modified;
    struct timespec changed;

    bool operator==(const EntryStatus& other) const
    {
        return mode == other.mode && size == other.size && inode == other.inode &&
               same_time(modified, other.modified) && same_time(changed, other.changed);
    }
    static bool same_time(const struct timespec& a, const struct timespec& b)
    {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
};

std::optional<EntryStatus> status_of(const fs::path& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return EntryStatus{status.st_mode, status.st_size, status.st_ino, status.st_mtim,
                       status.st_ctim};
}

std::map<std::string, EntryStatus> outside_of_tree()
{
    std::map<std::string, EntryStatus> entries;
    const fs::path& root = scratch().dir.path();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path() == scratch().tree) {
            it.disable_recursion_pending();
            continue;
        }
        entries.emplace(it->path().lexically_relative(root).string(), *status_of(it->path()));
    }
    return entries;
}

// ---- the run ------------------------------------------------------------

std::jmp_buf stop_point;
int stop_status;

[[noreturn]] void stop_run(int status)
{
    stop_status = status;
    std::longjmp(stop_point, 1);
}

struct Outcome {
    int status;
    bool stopped;  // by a fatal stop, not a return
};

// The patcher entered as the stub enters it, the patch file as the
// program's path.
Outcome enter_patcher(int argc, char** argv)
{
    set_end_handler(stop_run);
    if (setjmp(stop_point) != 0)
        return {stop_status, true};
    const int status = patcher_entry(argc, argv);
    return {status, false};
}

// Standard input holding answer and then its end, for a scope.
class Answer {
public:
    explicit Answer(std::string_view answer)
    {
        int ends[2];
        if (pipe(ends) != 0)
            throw std::runtime_error("pipe");
        if (!answer.empty() && write(ends[1], answer.data(), answer.size()) < 0)
            throw std::runtime_error("write to pipe");
        close(ends[1]);
        saved_ = dup(STDIN_FILENO);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
    }
    ~Answer()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

private:
    int saved_ = -1;
};

// One run on the scratch tree: named on the command line, or started bare
// in the tree; with answer as its input; what it printed into *printed.
Outcome run_patcher(bool named, std::string_view answer, std::string* printed)
{
    Scratch& s = scratch();
    std::string program = s.patch.string();
    std::string target = s.tree.string();
    char* argv[] = {program.data(), named ? target.data() : nullptr, nullptr};
    const fs::path working_directory = fs::current_path();
    vorn::fuzz::CapturedStdout captured;
    Answer input(answer);
    fs::current_path(named ? s.dir.path() : s.tree);
    const Outcome outcome = enter_patcher(named ? 2 : 1, argv);
    fs::current_path(working_directory);
    *printed = captured.text();
    return outcome;
}

// The name behind "Recover: " where the run printed that line: directly
// behind the line that names the target, before any entry's line (whose
// names may hold anything, that text included).  A name that holds a line
// end is cut there.
std::optional<std::string> recovered_name(const std::string& printed)
{
    const std::size_t target_line = printed.find("\nPatching Directory: '");
    if (target_line == std::string::npos)
        return std::nullopt;
    const std::string mark = "Recover: ";
    const std::size_t at = printed.find('\n', target_line + 1) + 1;
    if (at == 0 || printed.compare(at, mark.size(), mark) != 0)
        return std::nullopt;
    const std::size_t start = at + mark.size();
    return printed.substr(start, printed.find('\n', start) - start);
}

// ---- what the archive can put into a file ------------------------------

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at)
{
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

class Evidence {
public:
    explicit Evidence(std::span<const std::uint8_t> archive) : archive_(archive)
    {
        for (std::size_t at = 0; at + 6 <= archive.size(); ++at)
            if (archive[at] == PATCH_END && archive[at + 1] == 0)
                stored_crcs_.insert(u32_at(archive, at + 2));
        // The stamp is written only by a run that got past the header.
        if (archive.size() >= sizeof(ArchiveHeader))
            stamp_ = archive.subspan(offsetof(ArchiveHeader, patch_number), 2);
    }

    bool can_give(std::span<const std::uint8_t> content) const
    {
        if (stamp_ && std::ranges::equal(content, *stamp_))
            return true;
        if (stored_crcs_.contains(vorn::maker::stored_crc(content)))
            return true;
        for (std::size_t at = 4; at + content.size() <= archive_.size(); ++at)
            if (u32_at(archive_, at - 4) == content.size() &&
                std::equal(content.begin(), content.end(), archive_.begin() + at))
                return true;
        return false;
    }

private:
    std::span<const std::uint8_t> archive_;
    std::set<std::uint32_t> stored_crcs_;
    std::optional<std::span<const std::uint8_t>> stamp_;
};

}  // namespace

int fuzz_patcher_one(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> archive(data, size);
    Scratch& s = scratch();
    const auto temp_file = left_temp_file(archive);
    lay_out_tree(s.tree, temp_file);
    Bytes patch(ARCHIVE_OFFSET + size, 0);
    std::ranges::copy(archive, patch.begin() + ARCHIVE_OFFSET);
    vorn::test::write_file(s.patch, patch);

    const auto outside_before = outside_of_tree();
    const Tree tree_before = vorn::test::snapshot(s.tree);
    std::map<std::string, EntryStatus> read_only_before;
    for (const vorn::fuzz::TreeFile& file : vorn::fuzz::patcher_tree)
        if (file.read_only)
            read_only_before.emplace(file.path, *status_of(s.tree / file.path));
    const std::set<std::string> descriptors_before = open_descriptors();

    const bool named = size / 2 % 2 == 0;
    std::string printed;
    const Outcome outcome = run_patcher(named, size % 2 == 0 ? "y" : "", &printed);
    const unsigned left_open = reset_platform();
    check(open_descriptors() == descriptors_before, "the run left a descriptor open");

    check(outcome.status == 0 || outcome.status == EXIT_INCOMPLETE || outcome.status == EXIT_FATAL,
          "exit status " + std::to_string(outcome.status));
    check(outcome.stopped || left_open == 0,
          "a run that returned left " + std::to_string(left_open % 1000) + " handles open" +
              (left_open >= 1000 ? " and the work buffer taken" : ""));
    check(outside_of_tree() == outside_before, "something outside the tree changed");

    const Tree tree_after = vorn::test::snapshot(s.tree);
    for (const auto& [path, content] : tree_before)
        if (path.ends_with('/'))
            check(tree_after.contains(path), "directory " + path + " went");
    for (const auto& [path, before] : read_only_before) {
        const auto after = status_of(s.tree / path);
        check(after && *after == before, "the read-only file " + path + " changed");
    }
    const Evidence evidence(archive);
    for (const auto& [path, content] : tree_after) {
        if (path.ends_with('/') || text_equal_nocase(path.c_str(), TEMP_FILE_NAME) ||
            text_equal_nocase(path.c_str(), STAMP_TEMP_NAME))
            continue;
        const auto before = tree_before.find(path);
        if (before != tree_before.end() && before->second == content)
            continue;
        check(evidence.can_give(content),
              path + " holds " + std::to_string(content.size()) +
                  " bytes that are neither its old content nor any the archive gives");
    }

    if (const auto name = recovered_name(printed)) {
        lay_out_tree(s.tree, std::nullopt);
        std::string reread;
        run_patcher(named, std::string(64, 'y'), &reread);
        reset_platform();
        check(reread.find("Add   : " + *name + "\n") != std::string::npos ||
                  reread.find("Patch : " + *name + "\n") != std::string::npos,
              "the recovery named '" + *name + "', an entry the run never meets");
    }
    return 0;
}
