// Helpers shared by the test programs: scratch directories, whole files,
// and running a real program as a child process.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maker/archive_writer.h"

namespace vorn::test {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;
using Tree = std::map<std::string, Bytes>;

// A fresh directory under the system's temporary directory, removed (with
// everything in it, read-only files included) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

Bytes bytes_of(std::string_view text);

// n deterministic bytes without a short period (so that a misplaced chunk
// or copy shows), different for each seed.
Bytes sample(std::size_t n, std::uint32_t seed = 1);
Bytes read_file(const fs::path& path);
void write_file(const fs::path& path, const Bytes& content);
void write_file(const fs::path& path, std::string_view content);

// Every regular file below root, by its path relative to root (with '/'),
// with its content.  Directories show as entries ending in '/' with no
// content, so that made directories are compared too.
std::map<std::string, Bytes> snapshot(const fs::path& root);

// Makes target anew, holding exactly files (paths relative to it, with
// '/'), in the form snapshot() gives.
void put_tree(const fs::path& target, const std::map<std::string, Bytes>& files);

struct RunResult {
    int status = -1;        // exit status, or 128 + signal number
    std::string output;     // everything written to standard output
};

// Runs argv[0] with the given arguments in working directory cwd, feeding
// input on standard input (then end of input), and waits for it.
RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                      std::string_view input = {});

// Writes archive behind the built stub as a runnable patch executable
// dir/name and returns its path.
fs::path make_patch_executable(const fs::path& dir, const Bytes& archive,
                               std::string_view name = "PATCH.EXE");

// The lines every run that passes the gate starts with, for target as the
// patcher was given it, and the line a completed run ends with.
std::string run_opening(std::string_view target);
extern const std::string completion_line;

// The progress line of one chunk, and the sequence that wipes it.
std::string progress(long figure);
extern const std::string progress_wipe;

// What a copy that moves its bytes in one chunk prints; the lines of an
// added file of one chunk; the question after an error message.
std::string one_chunk(long origin);
std::string added(const std::string& name);
std::string question(const std::string& message);

// The stamp's two bytes for a patch number.
Bytes stamp_of(std::uint16_t number);

// Data that reads as the code 22 wherever it is taken for a code, so that a
// patcher which read passed-over data instead of moving past it stops with
// an illegal-code message.
Bytes decoy(std::size_t n);

// What a DOS program's text-mode output makes of text, and the Windows
// patcher's console too: every "\n" goes out as CR LF.
std::string dos_text(std::string_view text);

// The value of a #define in a source header, read at test time so that
// tests repeat no constant of the program: a number, or a string's text.
long constant_from_source(const fs::path& header, std::string_view name);
std::string text_constant_from_source(const fs::path& header, std::string_view name);

// The patcher's exit statuses and file names, from common/constants.h.  They
// are set as the program starts: read them in tests, not in other globals.
extern const int exit_fatal;       // a fatal stop
extern const int exit_incomplete;  // completed, but an entry did not take effect
extern const std::string stamp_file_name;
extern const std::string stamp_temp_name;
extern const std::string temp_file_name;  // where a patch builds its file

// What every file a Scene puts down carries, so that "unchanged" shows.
constexpr std::int64_t kOldTime = 1000000000;

void set_mtime(const fs::path& path, std::int64_t seconds);

// Writes past the limit fail as they do on a full disk: the patcher inherits
// the limit, and with SIGXFSZ ignored a write beyond it comes back short or
// failed instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_ {};
    void (*previous_)(int) = nullptr;
};

// A target directory T in a scratch directory, and the patch executable in
// a directory of its own, so that a snapshot of the scratch shows
// everything a run did in or near the target and nothing else.
class Scene {
public:
    Scene();

    const fs::path& root() const { return root_; }  // the scratch, canonical
    const fs::path& dir() const { return dir_; }    // T
    const fs::path& bin() const { return bin_.path(); }
    fs::path file(std::string_view rel) const { return dir_ / rel; }
    std::string target() const { return dir_.string(); }
    // A path in T as the patcher builds it for its messages.
    std::string at(std::string_view name) const { return target() + "\\" + std::string(name); }
    // The patch executable of the last run, canonical.
    const fs::path& exe() const { return exe_; }

    // Files and directories in T (rel with '/'), with the time kOldTime.
    void put(std::string_view rel, const Bytes& content) const;
    void put(std::string_view rel, std::string_view text) const;
    void put_read_only(std::string_view rel, const Bytes& content) const;
    // attributes: the text of user.DOSATTRIB, e.g. "0x2" for hidden.
    void put_with_attributes(std::string_view rel, const Bytes& content,
                             std::string_view attributes) const;
    void make_dir(std::string_view rel) const;

    // Writes archive behind the stub into bin() and returns its path.
    const fs::path& write_patch(const Bytes& archive);

    // Runs the patch with the target directory as its one argument, from
    // the scratch directory.
    RunResult run(const Bytes& archive, std::string_view keys = {},
                  std::optional<rlim_t> file_size_limit = {});
    RunResult run(const maker::ArchiveWriter& archive, std::string_view keys = {},
                  std::optional<rlim_t> file_size_limit = {});
    // Runs it with args behind the program path, in cwd (the scratch
    // directory when empty).
    RunResult run_as(const Bytes& archive, const std::vector<std::string>& args,
                     const fs::path& cwd = {}, std::string_view keys = {},
                     std::optional<rlim_t> file_size_limit = {});

    Tree tree() const;         // T without the stamp every completed run writes
    Tree target_tree() const;  // T
    Tree whole_tree() const;   // the scratch directory
    std::optional<Bytes> stamp() const;

private:
    TempDir bin_;
    TempDir scratch_;
    fs::path root_;
    fs::path dir_;
    fs::path exe_;
};

// DOS's attribute bits as the native backend keeps them in user.DOSATTRIB
// (0 where a file has none), and whether the owner may write the file.
unsigned dos_attributes(const fs::path& path);
bool owner_can_write(const fs::path& path);

}  // namespace vorn::test
