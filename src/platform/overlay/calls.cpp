// platform.h over the overlay's view (internal.h): each procedure of the
// contract as the native backend gives it on Linux, its changes made to
// the view, each call kept in the record the dry run reads (overlay.h,
// Event), and the open files, the console, the keys and the work memory
// the contract hands out.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/console_text.h"
#include "common/constants.h"
#include "common/run_state.h"
#include "common/text.h"
#include "platform/overlay/internal.h"

namespace vorn::overlay {

namespace {

using Bytes = std::vector<std::uint8_t>;

// As under a FILES= limit, and as the native backend allows.
constexpr std::size_t kOpenFiles = 8;

// A file on disk is read where it lies, through a buffer: the archive a
// field at a time, the old file of a patch a copy at a time.  The view
// never writes to the disk, so its length is taken once.
struct OpenFile {
    std::shared_ptr<Content> bytes;  // the content the run made, or
    int descriptor = -1;             // the file on disk
    std::int64_t disk_length = 0;
    Bytes ahead;  // bytes read ahead from the disk, from ahead_at
    std::int64_t ahead_at = 0;
    bool writable = false;
    std::int64_t position = 0;
};

// Reading goes on from the last buffer (the archive): a large one; a copy
// that jumps elsewhere in an old file: a small one; a read that is large
// itself: none.
constexpr std::size_t kAheadSize = 65536;
constexpr std::size_t kJumpAheadSize = 4096;

long read_disk(OpenFile& file, std::uint8_t* buffer, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t ahead_end = file.ahead_at + static_cast<std::int64_t>(file.ahead.size());
        if (file.position >= file.ahead_at && file.position < ahead_end) {
            const std::size_t take =
                std::min(count - done, static_cast<std::size_t>(ahead_end - file.position));
            std::memcpy(buffer + done, file.ahead.data() + (file.position - file.ahead_at), take);
            file.position += static_cast<std::int64_t>(take);
            done += take;
            continue;
        }
        const bool direct = count - done >= kJumpAheadSize * 4;
        std::uint8_t* into = buffer + done;
        std::size_t size = count - done;
        if (!direct) {
            file.ahead.resize(file.position == ahead_end ? kAheadSize : kJumpAheadSize);
            into = file.ahead.data();
            size = file.ahead.size();
        }
        ssize_t n;
        while ((n = pread(file.descriptor, into, size, file.position)) < 0 && errno == EINTR)
            ;
        if (n < 0)
            return -1;
        if (direct) {
            file.position += n;
            return static_cast<long>(done) + n;
        }
        file.ahead.resize(static_cast<std::size_t>(n));
        file.ahead_at = file.position;
        if (n == 0)
            break;
    }
    return static_cast<long>(done);
}

// What the toolkit asked for, the record, the console's output and the
// files the run has open.
struct State {
    Options options;
    EndHandler end_handler = nullptr;
    std::vector<Event> events;
    // In the work file, as a created file's bytes are: a patch prints a
    // progress line for every step, and a large one takes many.
    Content output;
    int lock = -1;
    std::string locked;  // the host path lock is held on
    std::int64_t archive_at = -1;
    std::map<int, OpenFile> files;
    int next_handle = 3;
    std::size_t keys_given = 0;
    bool work_taken = false;
};

State& state()
{
    static State s;
    return s;
}

alignas(16) unsigned char work_memory[WORK_BUFFER_SIZE];

// ---- the record -----------------------------------------------------------

void note(Event event)
{
    State& s = state();
    if (!s.options.record)
        return;
    event.archive_at = s.archive_at;
    event.printed = s.output.size();
    event.patch_outcome = run_state.patch_outcome;
    event.crc_register = run_state.crc_register;
    s.events.push_back(std::move(event));
}

void note(Call call, long result, int handle = -1)
{
    if (!state().options.record)
        return;
    Event event;
    event.call = call;
    event.result = result;
    event.handle = handle;
    note(std::move(event));
}

// A call on a path, with what the path named before it.
Event about(Call call, const char* path, const Found& looked)
{
    Event event;
    event.call = call;
    event.path = path;
    if (state().options.record)
        event.look = look_of(looked);
    return event;
}

// A call that names two paths: what it moves, and where to.
Event about(Call call, const char* path, const Found& looked, const char* other,
            const Found& other_looked)
{
    Event event = about(call, path, looked);
    event.other = other;
    if (state().options.record)
        event.other_look = look_of(other_looked);
    return event;
}

int noted(Event event, int result)
{
    event.result = result;
    note(std::move(event));
    return result;
}

int give_handle(OpenFile file)
{
    State& s = state();
    if (s.files.size() >= kOpenFiles) {
        if (file.descriptor >= 0)
            close(file.descriptor);
        return -1;
    }
    const int handle = s.next_handle++;
    s.files.emplace(handle, std::move(file));
    return handle;
}

OpenFile* open_file(int handle)
{
    const auto found = state().files.find(handle);
    return found == state().files.end() ? nullptr : &found->second;
}

std::int64_t length_of(const OpenFile& file)
{
    return file.bytes ? static_cast<std::int64_t>(file.bytes->size()) : file.disk_length;
}

}  // namespace

// ---- the toolkit's side ---------------------------------------------------

const Options& options()
{
    return state().options;
}

void configure(const Options& options)
{
    state().options = options;
}

void set_end_handler(EndHandler handler)
{
    state().end_handler = handler;
}

const std::vector<Event>& record()
{
    return state().events;
}

std::string console_output()
{
    const Content& output = state().output;
    std::string text(output.size(), '\0');
    output.read(0, reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    return text;
}

}  // namespace vorn::overlay

// ---- platform.h -------------------------------------------------------------

using namespace vorn::overlay;

int open_for_reading(const char* path)
{
    const Resolved r = resolve(path);
    Event event = about(Call::open_for_reading, path, r.target);
    int handle = -1;
    if (r.ok && r.target.kind == Kind::file) {
        OpenFile file;
        const Node* node = r.target.node;
        if (node != nullptr && node->bytes)
            file.bytes = node->bytes;
        else
            file.descriptor = open(node != nullptr ? node->disk.c_str() : r.target.host.c_str(),
                                   O_RDONLY | O_CLOEXEC);
        if (file.descriptor >= 0)
            file.disk_length = static_cast<std::int64_t>(length_of(r.target));
        if (file.bytes || file.descriptor >= 0)
            handle = give_handle(std::move(file));
    }
    return noted(std::move(event), handle);
}

int create_file(const char* path, std::uint16_t attributes)
{
    const Resolved r = resolve(path);
    Event event = about(Call::create_file, path, r.own);
    int handle = -1;
    const bool is_new = r.own.kind == Kind::missing || r.own.kind == Kind::link;
    // As open(O_CREAT | O_TRUNC) does before the native backend finds no
    // free slot for it, the file is made even where no handle is left.
    if (r.ok && writable_entry(r.own) && (!is_new || may_change(r.parent))) {
        Node node;
        if (r.own.kind == Kind::file) {
            // Truncated in place, as O_TRUNC keeps the file: it keeps its
            // mode, and what else has it open sees it empty.
            node = node_of(r.own);
            node.disk.clear();
            if (node.bytes)
                node.bytes->clear();
            else
                node.bytes = std::make_shared<Content>();
        } else {
            node.kind = Kind::file;
            node.mode = view().new_mode;
            node.bytes = std::make_shared<Content>();
        }
        node.attributes = attributes & FA_HIDDEN;
        stamp_now(node);
        OpenFile file;
        file.bytes = node.bytes;
        file.writable = true;
        set_node(r.parent, r.name, std::move(node));
        handle = give_handle(std::move(file));
    }
    return noted(std::move(event), handle);
}

int can_create_file(const char* path)
{
    const Resolved r = resolve(path);
    const int result = r.ok && writable_entry(r.own) ? 0 : -1;
    Event event = about(Call::can_create_file, path, r.own);
    return noted(std::move(event), result);
}

int read_block(int handle, void* buffer, std::uint16_t count)
{
    State& s = state();
    OpenFile* file = open_file(handle);
    long moved = -1;
    if (file != nullptr) {
        if (handle == run_state.archive_handle)
            s.archive_at = file->position;
        if (file->bytes) {
            moved = static_cast<long>(file->bytes->read(static_cast<std::uint64_t>(file->position),
                                                        static_cast<std::uint8_t*>(buffer), count));
            file->position += moved;
        } else {
            moved = read_disk(*file, static_cast<std::uint8_t*>(buffer), count);
        }
        if (moved >= 0)
            run_state.transfer_count = static_cast<std::uint16_t>(moved);
    }
    note(Call::read_block, moved, handle);
    return moved < 0 ? -1 : 0;
}

int write_block(int handle, const void* buffer, std::uint16_t count)
{
    OpenFile* file = open_file(handle);
    long moved = -1;
    if (file != nullptr && file->writable) {
        file->bytes->write(static_cast<std::uint64_t>(file->position),
                           static_cast<const std::uint8_t*>(buffer), count);
        file->position += count;
        moved = count;
        run_state.transfer_count = count;
    }
    note(Call::write_block, moved, handle);
    return moved < 0 ? -1 : 0;
}

int seek_to(int handle, std::int32_t offset, int origin)
{
    OpenFile* file = open_file(handle);
    int result = -1;
    if (file != nullptr) {
        const std::int64_t position = (origin == SEEK_FROM_CURRENT ? file->position : 0) + offset;
        if (position >= 0) {
            file->position = position;
            result = 0;
        }
    }
    note(Call::seek_to, result, handle);
    return result;
}

int32_t file_position(int handle)
{
    const OpenFile* file = open_file(handle);
    const std::int32_t result = file == nullptr || file->position > INT32_MAX
                                    ? -1
                                    : static_cast<std::int32_t>(file->position);
    note(Call::file_position, result, handle);
    return result;
}

int32_t file_length(int handle)
{
    const OpenFile* file = open_file(handle);
    const std::int64_t length = file == nullptr ? -1 : length_of(*file);
    const std::int32_t result = length > INT32_MAX ? -1 : static_cast<std::int32_t>(length);
    note(Call::file_length, result, handle);
    return result;
}

int is_at_end(int handle)
{
    const OpenFile* file = open_file(handle);
    const std::int64_t length = file == nullptr ? -1 : length_of(*file);
    const int result = length < 0 || length > INT32_MAX || file->position >= length;
    note(Call::is_at_end, result, handle);
    return result;
}

int close_handle(int handle)
{
    State& s = state();
    int result = handle < 0 ? 0 : -1;
    if (const auto found = s.files.find(handle); found != s.files.end()) {
        if (found->second.descriptor >= 0)
            close(found->second.descriptor);
        s.files.erase(found);
        result = 0;
    }
    note(Call::close_handle, result, handle);
    return result;
}

int remove_file(const char* path)
{
    const Resolved r = resolve(path);
    Event event = about(Call::remove_file, path, r.own);
    int result = -1;
    if (r.ok && (r.own.kind == Kind::file || r.own.kind == Kind::link) && writable_entry(r.own) &&
        may_change(r.parent)) {
        set_node(r.parent, r.name, Node{});
        result = 0;
    }
    return noted(std::move(event), result);
}

// The view's changes never reach the disk.
int flush_changes(void)
{
    return 0;
}

int no_file_at(const char* path)
{
    const Resolved r = resolve(path);
    Event event = about(Call::no_file_at, path, r.own);
    const bool none = r.own.kind == Kind::missing ? !r.blind : r.own.kind == Kind::directory;
    return noted(std::move(event), none ? 1 : 0);
}

// The run renames files only; a directory's name stays (-1), since the view
// would have to carry everything below it to the new name.
int rename_file(const char* old_path, const char* new_path)
{
    const Resolved from = resolve(old_path);
    const Resolved to = resolve(new_path);
    Event event = about(Call::rename_file, old_path, from.own, new_path, to.own);
    int result = -1;
    if (from.ok && to.ok && (from.own.kind == Kind::file || from.own.kind == Kind::link) &&
        to.own.kind == Kind::missing && may_change(from.parent) && may_change(to.parent)) {
        Node moved = node_of(from.own);
        set_node(from.parent, from.name, Node{});
        set_node(to.parent, to.name, std::move(moved));
        result = 0;
    }
    return noted(std::move(event), result);
}

int replace_file(const char* temp_path, const char* target_path)
{
    const Resolved temp = resolve(temp_path);
    const Resolved target = resolve(target_path);
    Event event = about(Call::replace_file, temp_path, temp.own, target_path, target.own);
    int result = -1;
    if (temp.ok && target.ok && temp.own.kind == Kind::file && writable_entry(target.own) &&
        may_change(temp.parent) && may_change(target.parent)) {
        Node moved = node_of(temp.own);
        // The file takes what the old one's entry carried besides its content.
        if (target.own.kind == Kind::file)
            moved.mode = mode_of(target.own);
        set_node(temp.parent, temp.name, Node{});
        set_node(target.parent, target.name, std::move(moved));
        result = 0;
    }
    return noted(std::move(event), result);
}

// A link in the last component keeps its time and its target's (-1).
int set_file_time(const char* path, std::int32_t time)
{
    const Resolved r = resolve(path);
    Event event = about(Call::set_file_time, path, r.own);
    int result = -1;
    if (r.ok && r.own.kind == Kind::file && writable_entry(r.own)) {
        Node node = node_of(r.own);
        node.seconds = time;
        node.nanoseconds = 0;
        set_node(r.parent, r.name, std::move(node));
        result = 0;
    }
    return noted(std::move(event), result);
}

int make_directory(const char* path)
{
    const Resolved r = resolve(path);
    Event event = about(Call::make_directory, path, r.own);
    int result = -1;
    if (r.ok && r.own.kind == Kind::missing && may_change(r.parent)) {
        Node node;
        node.kind = Kind::directory;
        node.mode = view().new_directory_mode;
        stamp_now(node);
        const std::string host = child(r.parent, r.name);
        set_node(r.parent, r.name, std::move(node));
        Directory& made = directory(host);
        made = Directory{};
        made.in_memory = true;
        result = 0;
    }
    return noted(std::move(event), result);
}

int change_directory(const char* path)
{
    const Resolved r = resolve(path);
    Event event = about(Call::change_directory, path, r.target);
    int result = -1;
    if (r.ok && r.target.kind == Kind::directory) {
        view().cwd = r.target.host;
        result = 0;
    }
    return noted(std::move(event), result);
}

int current_directory(char* buffer)
{
    const int result = text_copy(buffer, PATH_BUFFER_SIZE, view().cwd.c_str());
    note(Call::current_directory, result);
    return result;
}

int directory_exists(const char* dir)
{
    char pattern[PATH_BUFFER_SIZE];
    FindRecord record;
    const int result = search_all_pattern(pattern, sizeof pattern, dir) == 0 &&
                       start_search(pattern, FA_HIDDEN | FA_SYSTEM | FA_DIRECTORY, &record) == 0;
    Event event;
    event.call = Call::directory_exists;
    event.path = dir;
    return noted(std::move(event), result);
}

int enter_target_directory(const char* dir)
{
    State& s = state();
    const Resolved r = resolve(dir);
    int result = 0;
    if (r.ok && r.target.kind == Kind::directory) {
        const std::string host = r.target.host;
        if (s.lock < 0 || s.locked != host) {
            const int handle = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (handle >= 0 && flock(handle, LOCK_EX | LOCK_NB) != 0) {
                result = errno == EWOULDBLOCK ? -1 : 0;
                close(handle);
            } else if (handle >= 0) {
                if (s.lock >= 0)
                    close(s.lock);
                s.lock = handle;
                s.locked = host;
            }
        }
        if (result == 0) {
            view().target = dir;
            view().root = host;
        }
    }
    Event event;
    event.call = Call::enter_target_directory;
    event.path = dir;
    return noted(std::move(event), result);
}

int find_first(const char* pattern, std::uint16_t attributes, FindRecord* record)
{
    const int result = start_search(pattern, attributes, record);
    Event event;
    event.call = Call::find_first;
    event.other = pattern;
    if (result == 0)
        event.path = record->name;
    return noted(std::move(event), result);
}

int find_next(FindRecord* record)
{
    const int result = next_match(record);
    Event event;
    event.call = Call::find_next;
    if (result == 0)
        event.path = record->name;
    return noted(std::move(event), result);
}

void console_print(const char* format, ...)
{
    // A message of the core holds at most one path.
    char line[PATH_BUFFER_SIZE + 256];
    va_list arguments;
    va_start(arguments, format);
    const std::size_t length =
        format_console_text(line, sizeof line, format, arguments, LINE_FEEDS);
    va_end(arguments);
    Content& output = state().output;
    output.write(output.size(), reinterpret_cast<const std::uint8_t*>(line), length);
    note(Call::console_print, 0);
}

void console_flush(void)
{
    note(Call::console_flush, 0);
}

int read_key(void)
{
    State& s = state();
    const int key = s.keys_given < s.options.keys.size()
                        ? static_cast<unsigned char>(s.options.keys[s.keys_given++])
                        : s.options.key_after;
    note(Call::read_key, key);
    return key;
}

void* allocate_work_buffer(void)
{
    State& s = state();
    void* buffer = s.work_taken ? nullptr : work_memory;
    s.work_taken = true;
    note(Call::allocate_work_buffer, buffer != nullptr ? 0 : -1);
    return buffer;
}

void release_work_buffer(void* buffer)
{
    if (buffer == work_memory)
        state().work_taken = false;
    note(Call::release_work_buffer, 0);
}

void end_process(int status)
{
    note(Call::end_process, status);
    if (state().end_handler != nullptr)
        state().end_handler(status);
    std::exit(status);
}

const char* program_path(const char* word0)
{
    note(Call::program_path, 0);
    return word0;
}
