// The DOS search (find_first, find_next) over the overlay's view: names in
// ascending byte order, as the native backend gives them, from the view's
// directory as the run has changed it, so that the search goes on
// correctly while files it returned are removed.
#include <string>

#include "common/constants.h"
#include "common/dos_names.h"
#include "common/text.h"
#include "platform/overlay/internal.h"

namespace vorn::overlay {

namespace {

// A search's state in the record, as the native backend keeps it: the
// directory, the pattern's last component, the name returned last.
struct FindState {
    char dir[PATH_BUFFER_SIZE];
    char pattern[FIND_NAME_SIZE];
    char last[FIND_NAME_SIZE];
    unsigned char attributes;
};
static_assert(sizeof(FindState) <= sizeof(FindRecord::state), "FindRecord too small");

// 1 for a file or directory whose attributes are all among those asked for;
// never a device, a dangling link or one that leads out of the tree;
// FIND_DENIED where the disk refuses to say what the entry is.
int entry_wanted(const FindState& search, const std::string& name)
{
    const std::string dir = search.dir;
    const std::string bound = within(dir, view().root) ? view().root : "";
    const Found own = find_entry(dir, name);
    if (own.unseen)
        return FIND_DENIED;
    const Found found = follow(own, bound, 0);
    unsigned attributes = 0;
    if (found.kind == Kind::directory)
        attributes = FA_DIRECTORY | (name == "." || name == ".." ? 0 : attributes_of(found));
    else if (found.kind == Kind::file)
        attributes = attributes_of(found);
    else
        return false;
    return (attributes & ~static_cast<unsigned>(search.attributes)) == 0;
}

}  // namespace

int next_match(FindRecord* record)
{
    FindState* search = reinterpret_cast<FindState*>(record->state);
    const std::set<std::string> names = names_in(search->dir);
    if (directory(search->dir).unlisted)
        return FIND_DENIED;
    for (const std::string& name : names) {
        if (name <= search->last || !dos_name_matches(search->pattern, name.c_str()))
            continue;
        const int wanted = entry_wanted(*search, name);
        if (wanted == FIND_DENIED)
            return FIND_DENIED;
        if (!wanted)
            continue;
        if (text_copy(record->name, sizeof record->name, name.c_str()) != 0)
            return -1;
        text_copy(search->last, sizeof search->last, name.c_str());
        return 0;
    }
    return -1;
}

int start_search(const char* pattern, std::uint16_t attributes, FindRecord* record)
{
    FindState* search = reinterpret_cast<FindState*>(record->state);
    const Resolved r = resolve(pattern);
    if (!r.ok || text_copy(search->dir, sizeof search->dir, r.parent.c_str()) != 0 ||
        text_copy(search->pattern, sizeof search->pattern, r.name.c_str()) != 0)
        return -1;
    search->last[0] = '\0';
    search->attributes = static_cast<unsigned char>(attributes);
    return next_match(record);
}

}  // namespace vorn::overlay
