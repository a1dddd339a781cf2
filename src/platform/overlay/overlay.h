// The overlay backend: the platform contract over a view of the real file
// system in which every read falls through to the disk and every change
// (a file created, written, removed, renamed or put in another's place, a
// time, an attribute, a directory) stays in this process's memory.  The
// unchanged core runs over it to tell what a run would do (vorn apply
// --dry-run) and to check a patch before it is shipped (vorn make); it
// gives the answers the native backend gives on Linux (the README's table
// of DOS notions, and the rules for links at the top of platform.h), so
// that what it predicts is what the real run does.
//
// The core and the backend it runs on are plain global functions over one
// global RunState, so a program links one backend: the overlay lives in a
// program of its own, vorn-sim.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::overlay {

// What a path named in the view when a call looked at it.  Calls that
// follow a link in the last component (open_for_reading, the search,
// change_directory) see what it leads to; calls on the entry itself
// (create, remove, replace, time, directory) see the link.
struct Look {
    enum class Kind : std::uint8_t { missing, file, directory, link, other };
    Kind kind = Kind::missing;
    bool read_only = false;
    std::uint64_t length = 0;  // a file's
};

enum class Call : std::uint8_t {
    open_for_reading,
    create_file,
    can_create_file,
    read_block,
    write_block,
    seek_to,
    file_position,
    is_at_end,
    file_length,
    close_handle,
    remove_file,
    no_file_at,
    rename_file,
    replace_file,
    set_file_time,
    make_directory,
    change_directory,
    current_directory,
    directory_exists,
    enter_target_directory,
    find_first,
    find_next,
    console_print,
    console_flush,
    read_key,
    allocate_work_buffer,
    release_work_buffer,
    end_process,
    program_path
};

// One platform call, as the core made it.
struct Event {
    Call call = Call::console_print;
    // What the call returned: 0 / -1, a handle, a length; read_block and
    // write_block the count moved; read_key the key it gave; end_process the
    // status.
    long result = 0;
    int handle = -1;
    // Where the last read of the archive (run_state.archive_handle) began
    // when the call was made, -1 before the first: which entry the call
    // belongs to.
    std::int64_t archive_at = -1;
    // The path handed in; for a search that found a name, that name.
    std::string path;
    // replace_file's and rename_file's second path; find_first's pattern.
    std::string other;
    Look look;        // what path named just before the call
    Look other_look;  // what other named
    // The console output's length when the call returned.
    std::size_t printed = 0;
    // What the last Patch had come to (run_state.patch_outcome), and the
    // CRC register, when the call was made.
    std::uint8_t patch_outcome = 0;
    std::uint32_t crc_register = 0;
};

struct Options {
    // The keys read_key gives, one a call, and what it gives once they are
    // used up: -1 is the end of input, which the core takes as "not y".
    std::string keys;
    int key_after = -1;
    // Keep every call in the record (a check that needs only the tree after
    // the run leaves it off and keeps its memory for the files).
    bool record = true;
    // Files on disk are seen as the toolkit reads a tree: writable and
    // without the hidden and system attributes, their directories open to
    // changes.  Off, they are seen as the run on that disk would see them.
    bool plain_files = false;
};

void configure(const Options& options);

// A name's key where names compare as the patcher compares them, without
// regard to the case of ASCII letters.
std::string folded(std::string_view name);

// What end_process does once it has recorded itself; it must not return.
// Without one it ends the process with the status.
using EndHandler = void (*)(int status);
void set_end_handler(EndHandler handler);

const std::vector<Event>& record();

// A created file's bytes.  They lie in one work file on disk that every
// Content of the process shares, a block of 64 KiB at a time, so that a
// run that adds or rebuilds files of any size holds no more of them in
// memory than their blocks' places and a few blocks' worth of the bytes
// written last, which wait to go out together (the page cache keeps what it
// likes): the simulator runs inside vorn make, whose memory --memory bounds
// (block_store.cpp).  A small file's bytes stay in memory instead, a few
// MiB of them in all, as a release of many small files would otherwise
// cost a write to the work file for each.
class Content {
public:
    Content() = default;
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;
    ~Content();

    std::uint64_t size() const { return size_; }
    // Empties it; what it held is not read again.
    void clear();
    // Up to count bytes from at into out: the count, fewer at the end.
    std::size_t read(std::uint64_t at, std::uint8_t* out, std::size_t count) const;
    // Writes count bytes at at, the content growing to hold them (what lies
    // between its old end and at reads as zeros).  Throws std::system_error
    // when the work file cannot take them.
    void write(std::uint64_t at, const std::uint8_t* in, std::size_t count);

private:
    void write_blocks(std::uint64_t at, const std::uint8_t* in, std::size_t count);
    // Where the bytes held in memory no longer may be: into the work file.
    void move_to_blocks();

    std::vector<std::uint8_t> small_;    // the bytes, while in memory
    bool in_blocks_ = false;             // else in small_
    std::vector<std::uint64_t> blocks_;  // where each block lies in the work file
    std::uint64_t size_ = 0;
};

// Everything the core printed, byte for byte (kept as a created file's
// bytes are, in the work file once it passes 16 KiB, until asked for).
std::string console_output();

// One entry of the view below a directory.
struct TreeEntry {
    std::string name;  // relative to the directory walked, '/' between levels
    Look::Kind kind = Look::Kind::missing;
    std::uint64_t size = 0;    // a file's length
    std::int64_t seconds = 0;  // modification time
    long nanoseconds = 0;
    unsigned mode = 0;        // permission bits
    unsigned attributes = 0;  // FA_HIDDEN, FA_SYSTEM
    std::string link;         // a link's text
    // A file's content: that of the file on disk at `disk`, or else `bytes`.
    std::string disk;
    std::shared_ptr<const Content> bytes;
    // From a walk of the files only: a file the run left as it lies on
    // disk, at `disk`, whose size, times, mode and attributes are the
    // disk's own, not asked for.
    bool on_disk = false;

    // The content, a piece at a time, read from the disk where it lies
    // there; throws std::system_error when it cannot be read.
    void read_content(const std::function<void(std::span<const std::uint8_t>)>& take) const;
    // All of it: for the small files only (the stamp).
    std::vector<std::uint8_t> content() const;
};

// Writes out the bytes of the files the run made that wait to go out
// together; once the run is over, the contents of the view may then be read
// on several threads at once.
void write_out_contents();

// The host path of the directory a DOS path names in the view, links
// followed; nullopt when it names no directory.
std::optional<std::string> host_directory(const std::string& dos_path);

// Every entry of the view below the host directory dir, each directory
// before what it holds, names in byte order; links are listed, not
// followed.  With files_only, the files alone, and nothing asked of the
// disk about the directories or about the files the run left as they are
// (TreeEntry::on_disk), which a caller may then look at on threads of its
// own.
std::vector<TreeEntry> tree(const std::string& dir, bool files_only = false);

}  // namespace vorn::overlay
