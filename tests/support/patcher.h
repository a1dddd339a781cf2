// The patcher as the tests see it from outside: its constants, read from
// its own header at test time so that no test repeats one; patch
// executables behind the built stub; and the texts its runs print.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/files.h"

namespace vorn::test {

// The value of a #define in a source header: a number, or a string's text.
long constant_from_source(const fs::path& header, std::string_view name);
std::string text_constant_from_source(const fs::path& header, std::string_view name);

// The patcher's exit statuses and file names, from common/constants.h.  They
// are set as the program starts: read them in tests, not in other globals.
extern const int exit_fatal;       // a fatal stop
extern const int exit_incomplete;  // completed, but an entry did not take effect
extern const std::string stamp_file_name;
extern const std::string stamp_temp_name;
extern const std::string temp_file_name;  // where a patch builds its file

// The time every file a test puts down carries unless it says otherwise,
// so that "unchanged" shows.
constexpr std::int64_t kOldTime = 1000000000;

// Writes archive behind the stub (the native one unless given) as a
// runnable patch executable dir/name and returns its path.
fs::path make_patch_executable(const fs::path& dir, const Bytes& archive,
                               std::string_view name = "PATCH.EXE",
                               const fs::path& stub = VORN_STUB);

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

// What a DOS program's text-mode output makes of text, and the Windows
// patcher's console too: every "\n" goes out as CR LF.
std::string dos_text(std::string_view text);

}  // namespace vorn::test
