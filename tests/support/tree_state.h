// The state of a tree as the tests compare it: every entry below a root,
// by its path relative to the root (with '/', a directory's ending in
// '/'), with its kind, its bytes or link text, its modification time, its
// mode and its DOS attributes as the native backend keeps them.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <string>

#include "support/files.h"

namespace vorn::test {

struct EntryState {
    enum class Kind { file, directory, link, other };
    Kind kind = Kind::file;
    Bytes content = {};     // a file's bytes
    std::string link = {};  // a link's text
    // The modification time; kRunTime where it is the moment of the run.
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    unsigned mode = 0;  // st_mode, type bits included
    // The text of user.DOSATTRIB as stored (hidden and system), or empty.
    std::string attributes = {};
    auto operator<=>(const EntryState&) const = default;
};

// The seconds of a time at or after SnapshotOptions::recent.
constexpr std::int64_t kRunTime = -1;

using TreeState = std::map<std::string, EntryState>;

// What a snapshot records beyond each entry's kind, bytes and link text;
// what it leaves out compares equal.
struct SnapshotOptions {
    // Times at or after this are the moment some run wrote the entry,
    // which differs from run to run: they are recorded as kRunTime.
    std::int64_t recent = std::numeric_limits<std::int64_t>::max();
    bool times = true;
    bool modes = true;
    bool attributes = true;
    static const SnapshotOptions contents;  // nothing beyond the contents
};

TreeState state_of(const fs::path& root, const SnapshotOptions& options = {});

// The files' bytes and the directories (a link or anything else there has
// none, and is refused).
Tree contents(const TreeState& state);

// DOS's read-only, hidden and system as "R", "H" and "S", in that order,
// for those an entry has (its mode and attributes recorded).
std::string attribute_letters(const EntryState& entry);

// gtest shows an entry by what it holds.
void PrintTo(const EntryState& entry, std::ostream* out);

}  // namespace vorn::test
