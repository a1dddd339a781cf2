// The patch builder: from an old and a new directory tree, the archive whose
// run brings a directory equal to the old tree to the new one.  It scans
// both trees, pairs their files by name without regard to case (the target
// is a DOS directory), makes the deltas of changed files on several threads
// within a memory budget, checks each delta against the new file before it
// is used, and writes the commands in the order that is safe on a
// case-blind file system and frees space early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "maker/archive_writer.h"

namespace vorn::maker {

// What one command of the archive does.
enum class Action { purge, remove, patch, add, touch };

// One command of the archive, as the builder planned it.
struct Entry {
    Action action = Action::add;
    // As stored: the wildcard pattern of a purge, otherwise the file's name
    // relative to the target directory, with `\` between levels.
    std::string name;
    std::uint64_t old_size = 0;  // remove, patch: the file the command replaces or removes
    std::uint64_t new_size = 0;  // patch, add: the file the command makes
    std::int32_t time = 0;       // add, patch, touch: the new file's modification time
    bool bounded = false;        // patch, add: its delta came from the bounded-memory matcher
    // add: written as an add of no bytes and a patch of it whose one insert
    // is the content, so that the patcher checks every byte by the CRC.
    bool checked = false;
};

// The order of the commands in the archive, a strict weak order:
//   1. purges, in the order given: they remove only files the new tree does
//      not hold (the builder refuses patterns that would match one);
//   2. deletes, so that their space is free before anything is written, and
//      so that a file renamed only in letter case is gone before the add of
//      its new spelling, which would otherwise reopen the old file;
//   3. patches that do not grow their file, the smallest new file first (a
//      patch holds the old file and the rebuilt one at once);
//   4. patches that grow their file, the largest old file first (the one
//      that gives back the most once done goes first);
//   5. adds, which only take space;
//   6. touches, which take none.
// Names break ties (byte order).  Purges compare equal among themselves, so
// sort with std::stable_sort to keep them as given.
bool archive_order(const Entry& a, const Entry& b);

// Why component (one level of a path) is no DOS 8.3 name: a base of 1 to 8
// characters, optionally a dot and an extension of 1 to 3, of ASCII
// letters, digits and the characters ! # $ % & ' ( ) - @ ^ _ ` { } ~, and
// not the name of a DOS device.  Empty when it is one.  (Bytes from 128 up
// are refused: DOS shows them in its own code page, so a UTF-8 name would
// arrive garbled.)
std::string dos_name_problem(std::string_view component);

// A --purge pattern as the archive stores it: `/` becomes `\`, and with dos
// the letters are upper case.  Throws std::invalid_argument, saying why,
// for a pattern that is empty, absolute, holds a drive or a `..` level,
// wildcards before its last level, or does not fit a name's 127 bytes.
std::string purge_pattern(std::string_view given, bool dos);

// How far the working threads have got: files compared or delta'd, and
// added files read, with the new tree's bytes of those files.
struct Progress {
    std::size_t files_done = 0;
    std::size_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
};

struct BuildOptions {
    std::uint16_t patch_number = 1;
    bool dos = false;                              // 8.3 names, stored in upper case
    std::vector<std::string> purge_patterns = {};  // as purge_pattern() takes them
    // The header's two path fields; longer texts are cut to the 127 bytes
    // that fit with the NUL.
    std::string first_note = {};
    std::string second_note = {};
    unsigned jobs = 1;  // files worked on at once
    // Bytes that the deltas being made at once may take together, as the
    // delta's exact_delta_memory counts them.  A file whose exact delta
    // needs more even alone gets the bounded-memory matcher.
    std::size_t memory = std::size_t{1} << 30;
    // Whole files go as plain adds, which the patcher cannot check, rather
    // than as patches of one insert (see Entry::checked).
    bool plain_adds = false;
    // Where the patch bodies wait, in unnamed files, until the archive is
    // put together; empty: the system's temporary directory.
    std::filesystem::path spill_directory = {};
    // The patcher that will read the archive's names, where it reads them
    // in code page 437 ("the DOS patcher", "the Windows patcher"); empty
    // where it takes them as the bytes they are.  Each name beyond ASCII
    // then gets a warning of what it names there.
    std::string code_page_437_reader = {};
    // Each warning, one line without its end; called on the calling thread.
    std::function<void(const std::string&)> warn = {};
    // Called from the working threads, one call at a time.
    std::function<void(const Progress&)> progress = {};
};

struct Summary {
    std::size_t added = 0;  // adds, whole new files
    std::size_t patched = 0;
    std::size_t deleted = 0;
    std::size_t touched = 0;
    std::size_t purges = 0;     // purge patterns
    std::size_t unchanged = 0;  // files of the new tree the archive leaves alone
    std::size_t bounded = 0;    // files whose delta came from the bounded-memory matcher
    std::size_t unchecked = 0;  // plain adds with content, which no CRC checks
    std::uint64_t archive_bytes = 0;
    std::uint64_t new_bytes = 0;  // all the new tree's files together
};

struct BuiltPatch {
    Bytes archive;
    std::vector<Entry> entries;  // the archive's commands in order, CMD_END left out
    Summary summary;
};

// Raised with every problem found when the trees give no patch: names the
// archive cannot hold or that clash on a case-blind file system, files too
// large (2^31 bytes or more, added or changed; an unchanged one passes),
// files that cannot be read.  Each problem names its file.
class BuildError : public std::runtime_error {
public:
    explicit BuildError(std::vector<std::string> problems);
    const std::vector<std::string>& problems() const { return problems_; }

private:
    std::vector<std::string> problems_;
};

// Raised when a delta fails its check against the new file: a fault of
// vorn's own, never to be written into a patch.
class InternalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The archive that brings a directory equal to old_root to new_root,
// written to sink as it is made (BuiltPatch::archive left empty); the
// overload below holds it in memory.  Peak memory stays within
// options.memory and a margin that does not grow with the files' sizes.
// Regular files only: symbolic links, devices, FIFOs, sockets and empty
// directories are passed over with a warning each.  The patcher's stamp
// file at the top of either tree is left out, since the run writes its own.
// The same trees and options give the same bytes, whatever the number of
// jobs.  Throws BuildError or InternalError, std::invalid_argument for a bad
// purge pattern.
BuiltPatch build_patch(const std::filesystem::path& old_root, const std::filesystem::path& new_root,
                       const BuildOptions& options, ArchiveSink& sink);
BuiltPatch build_patch(const std::filesystem::path& old_root, const std::filesystem::path& new_root,
                       const BuildOptions& options);

}  // namespace vorn::maker
