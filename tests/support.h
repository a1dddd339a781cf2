// Helpers shared by the test programs: scratch directories, whole files,
// and running a real program as a child process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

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

// What a DOS program's text-mode output makes of text, and the Windows
// patcher's console too: every "\n" goes out as CR LF.
std::string dos_text(std::string_view text);

// The value of a #define in a source header, read at test time so that
// tests repeat no constant of the program.
long constant_from_source(const fs::path& header, std::string_view name);

}  // namespace vorn::test
