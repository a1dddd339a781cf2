#include "support/tree_state.h"

#include <sys/stat.h>

#include <stdexcept>

#include "common/constants.h"
#include "common/dos_attributes.h"

namespace vorn::test {

const SnapshotOptions SnapshotOptions::contents = {.times = false,
                                                   .modes = false,
                                                   .attributes = false};

TreeState state_of(const fs::path& root, const SnapshotOptions& options)
{
    TreeState state;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        if (lstat(entry.path().c_str(), &status) != 0)
            throw std::runtime_error("cannot stat " + entry.path().string());
        std::string rel = entry.path().lexically_relative(root).generic_string();
        EntryState e;
        if (S_ISREG(status.st_mode)) {
            e.content = read_file(entry.path());
        } else if (S_ISDIR(status.st_mode)) {
            e.kind = EntryState::Kind::directory;
            rel += '/';
        } else if (S_ISLNK(status.st_mode)) {
            e.kind = EntryState::Kind::link;
            e.link = fs::read_symlink(entry.path()).string();
        } else {
            e.kind = EntryState::Kind::other;
        }
        if (options.times) {
            const bool run_time = status.st_mtim.tv_sec >= options.recent;
            e.seconds = run_time ? kRunTime : status.st_mtim.tv_sec;
            e.nanoseconds = run_time ? 0 : status.st_mtim.tv_nsec;
        }
        if (options.modes)
            e.mode = status.st_mode;
        if (options.attributes)
            e.attributes = attribute_text(entry.path()).value_or("");
        state[rel] = std::move(e);
    }
    return state;
}

Tree contents(const TreeState& state)
{
    Tree tree;
    for (const auto& [rel, entry] : state) {
        if (entry.kind != EntryState::Kind::file && entry.kind != EntryState::Kind::directory)
            throw std::runtime_error(rel + " is neither file nor directory: it has no contents");
        tree[rel] = entry.content;
    }
    return tree;
}

std::string attribute_letters(const EntryState& entry)
{
    std::string letters;
    if ((entry.mode & S_IWUSR) == 0)
        letters += 'R';
    const int bits = dos_attributes_from_text(entry.attributes.data(),
                                              static_cast<long>(entry.attributes.size()));
    if (bits & FA_HIDDEN)
        letters += 'H';
    if (bits & FA_SYSTEM)
        letters += 'S';
    return letters;
}

void PrintTo(const EntryState& entry, std::ostream* out)
{
    static const char* const kinds[] = {"file", "directory", "link", "other"};
    *out << kinds[static_cast<int>(entry.kind)];
    if (entry.kind == EntryState::Kind::file)
        *out << " of " << entry.content.size() << " bytes";
    if (entry.kind == EntryState::Kind::link)
        *out << " to " << entry.link;
    *out << ", time " << entry.seconds << "." << entry.nanoseconds << ", mode 0" << std::oct
         << entry.mode << std::dec << ", attributes '" << entry.attributes << "'";
}

}  // namespace vorn::test
