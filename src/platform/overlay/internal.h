// What the overlay's files share; overlay.h is the toolkit's side.
//
// The view is the disk, overlaid per directory with the names the run has
// changed: a name removed, or made a file, a directory or a link of the
// view's own.  A file keeps its content where it can: a file only re-timed
// or renamed still reads from the disk, a created one holds its bytes (a
// Content, block_store.cpp).  Paths are resolved as the native backend
// resolves them: a component that does not exist as spelled takes the
// spelling of the entry equal to it but for case (the smallest in byte
// order); once the target directory is entered, a path inside it that a
// link leads out of counts as missing.
//
//   block_store.cpp  created files' bytes and the console's, in one work file
//   view.cpp         the view: what the disk holds, asked once; the names
//                    the run changed; paths, the case-blind spelling, links;
//                    what an entry is
//   search.cpp       the DOS search over the view
//   tree.cpp         the view as the toolkit reads it once the run is over
//   calls.cpp        platform.h's procedures over the view, the record of
//                    them, open files
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/overlay/overlay.h"
#include "platform/platform.h"

namespace vorn::overlay {

using Kind = Look::Kind;

// As the toolkit configured the run (calls.cpp).
const Options& options();

// A name of a directory as the run has changed it.
struct Node {
    Kind kind = Kind::missing;       // missing: removed
    std::string disk;                // a file whose content is still that of this disk file
    std::shared_ptr<Content> bytes;  // else its content
    std::string link;                // a link's text
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    unsigned mode = 0;
    unsigned attributes = 0;
};

// What the disk holds under a name, each thing asked once: the view never
// writes to the disk, so an answer stands for the whole run.  The kind
// comes from the directory's read where that names it; the status is asked
// for only once something of it is wanted.
struct DiskEntry {
    Kind kind = Kind::missing;
    bool looked = false;  // status holds the entry's own
    struct stat status {};
    int attributes = -1;  // the DOS attributes kept with it, once read
    int writable = -1;    // whether the process may write to it, once asked
    bool unseen = false;  // the disk refused to say what is there
};

struct Directory {
    bool in_memory = false;  // made by the run: nothing of it is on the disk
    std::map<std::string, Node> changed;
    // The names in changed that are present, by their upper-case spelling.
    std::map<std::string, std::set<std::string>> changed_folded;
    bool listed = false;
    bool unlisted = false;      // the disk refused its listing
    bool listed_whole = false;  // the disk's names were read to their end
    std::set<std::string> disk_names;
    std::map<std::string, std::set<std::string>> disk_folded;
    std::unordered_map<std::string, DiskEntry> disk;  // the names listed or asked about
    int changeable = -1;                              // may_change's answer, once asked
};

// A name of the view: a changed one, or the disk's entry.
struct Found {
    Kind kind = Kind::missing;
    std::string host;  // its path, every directory on it a real one
    const Node* node = nullptr;
    DiskEntry* disk = nullptr;  // the disk's entry, where node is null
    bool unseen = false;        // the disk refused to say what is there
};

// A DOS path in the view.
struct Resolved {
    bool ok = false;     // the path fits, and the directory of its last component is there
    bool blind = false;  // a name on the way may be there, unseen: the disk refused to tell
    std::string parent;  // that directory
    std::string name;    // the last component, as spelled on disk where it matched
    Found own;           // the last component itself, a link as a link
    Found target;        // what it leads to
};

// The view's directories, and where the run stands in them.
struct View {
    std::unordered_map<std::string, Directory> directories;
    std::string cwd;           // the run's current directory, a host path
    std::string target;        // the target directory as the run named it, once entered
    std::string root;          // its host path
    unsigned new_mode = 0666;  // a new file's, the process's umask applied
    unsigned new_directory_mode = 0777;
};

View& view();

// ---- names and paths (view.cpp) -------------------------------------------

std::string child(const std::string& dir, const std::string& name);

// Whether host is bound itself or lies below it; every path lies within an
// empty bound.
bool within(const std::string& host, const std::string& bound);

Directory& directory(const std::string& host);

// Reads the names of the disk's directory host once, with the kind of each
// where the read tells it (a file, a directory, a link).  The read answers
// for its entries only where the directory may be searched: elsewhere each
// name is looked up on its own, as the kernel would refuse it.
void list_disk(Directory& d, const std::string& host);

// The status of every entry of the disk's directory host that the run left
// as it is, where not yet asked for, relative to the open directory: a walk
// of the whole view asks each entry once and walks no path again for it.
void look_at_entries(Directory& d, const std::string& host);

// The name in the host directory dir, as it is spelled.
Found find_entry(const std::string& dir, const std::string& name);

// What a link leads to; missing where it dangles, loops, or leads out of
// bound.  Within a bound, as the native layer's RESOLVE_BENEATH resolves,
// an absolute link is refused and every step must stay inside: a link that
// leaves the tree and comes back into it still counts as missing.
Found follow(Found found, const std::string& bound, int depth);

// The DOS path in the view.  A path inside the entered target directory is
// resolved from it, beneath it.
Resolved resolve(const char* dos_path);

// Every name of the view's directory, "." and ".." as readdir gives them.
std::set<std::string> names_in(const std::string& dir);

// ---- what an entry is (view.cpp) ------------------------------------------

unsigned mode_of(const Found& found);
unsigned attributes_of(const Found& found);
std::uint64_t length_of(const Found& found);
Look look_of(const Found& found);

// A file of the view as a node of its own, for the run to change.
Node node_of(const Found& found);

void set_node(const std::string& dir, const std::string& name, Node node);
void stamp_now(Node& node);

// The host lets the run change the names of dir: a directory the run made,
// or one the process may write to and open, as the native layer opens the
// directory of every entry it changes.
bool may_change(const std::string& dir);

// What DOS refuses to treat as a file to write: a directory or device, a
// read-only file.  A link in the last component is an entry of its own,
// and a missing name passes, for the call to create or to fail on.
bool writable_entry(const Found& own);

// ---- the search (search.cpp) ----------------------------------------------

// find_first and find_next over the view, unrecorded.
int start_search(const char* pattern, std::uint16_t attributes, FindRecord* record);
int next_match(FindRecord* record);

}  // namespace vorn::overlay
