#include "maker/builder.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "archive/archive.h"
#include "common/constants.h"
#include "common/text.h"
#include "maker/code_page.h"
#include "maker/delta.h"
#include "maker/host.h"
#include "ops/ops.h"
#include "common/dos_names.h"

namespace vorn::maker {

namespace fs = std::filesystem;

namespace {

// A name's n counts its zero byte and is at most COUNTED_NAME_SIZE.
constexpr std::size_t longest_name = COUNTED_NAME_SIZE - 1;
// Every length and offset of the archive is a signed 32-bit field.
constexpr std::uint64_t longest_file = std::numeric_limits<std::int32_t>::max();
// TEMP_FILE_NAME is where the patcher builds every patched file, directly
// in the target directory: a file of that name would be overwritten by the
// first patch of a run.

std::string upper(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = ascii_upper(c);
    return result;
}

// The text behind the last `\`, and the text before it (empty without one).
std::string_view last_level(std::string_view name)
{
    const auto cut = name.rfind('\\');
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string_view parent_level(std::string_view name)
{
    const auto cut = name.rfind('\\');
    return cut == std::string_view::npos ? std::string_view{} : name.substr(0, cut);
}

std::vector<std::string_view> levels(std::string_view name)
{
    std::vector<std::string_view> result;
    for (;;) {
        const auto cut = name.find('\\');
        result.push_back(name.substr(0, cut));
        if (cut == std::string_view::npos)
            return result;
        name.remove_prefix(cut + 1);
    }
}

std::string in_quotes(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// ---------------------------------------------------------------------------
// Trees.

struct TreeFile {
    std::string name;  // relative, `\` between levels, spelled as on disk
    std::string key;   // the name in upper case, as the patcher compares names
    fs::path path;     // where it is
    std::uint64_t size = 0;
    std::int64_t time = 0;
};

struct TreeDirectory {
    std::string name;
    bool empty = false;
};

struct Tree {
    fs::path root;
    std::vector<TreeFile> files;
    std::vector<TreeDirectory> directories;
    fs::path stamp;  // the patcher's stamp file at the top, when there is one
};

// Where the entry of a tree with the given name is, for messages.
std::string shown(const fs::path& root, std::string_view name)
{
    std::string relative(name);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return (root / host_path(relative)).string();
}

// Runs tasks, and the tasks they add, on up to `threads` threads (the
// calling one among them) until none is left; rethrows the first failure.
class TaskQueue {
public:
    explicit TaskQueue(unsigned threads) : threads_(std::max(threads, 1u)) {}

    void add(std::function<void()> task)
    {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_one();
    }

    void run()
    {
        {
            std::vector<std::jthread> helpers;
            for (unsigned t = 1; t < threads_; t++)
                helpers.emplace_back([this] { work(); });
            work();
        }
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !tasks_.empty() || running_ == 0; });
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.back());
                tasks_.pop_back();
                running_++;
            }
            try {
                task();
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_)
                    failure_ = std::current_exception();
            }
            bool done = false;
            {
                std::lock_guard lock(mutex_);
                running_--;
                done = running_ == 0 && tasks_.empty();
            }
            if (done)
                changed_.notify_all();
        }
    }

    unsigned threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> tasks_;
    std::size_t running_ = 0;
    std::exception_ptr failure_;
};

// One directory of a tree as it was read: what it gives the tree, in the
// order of a walk of one directory after another, depth first, names in
// byte order (so that neither the archive nor the messages depend on the
// order in which the file system lists a directory).  The directories are
// read on several threads at once; what they give is gathered afterwards,
// on the calling thread.
struct Listing {
    enum class Give : std::uint8_t { file, warning, problem, below };

    fs::path dir;
    std::string prefix;                               // its name in the archive; empty at the top
    std::optional<TreeDirectory> directory;           // its entry among the tree's directories
    fs::path stamp;                                   // the patcher's stamp file, at the top
    std::vector<std::pair<Give, std::size_t>> gives;  // each into the vector of its kind
    std::vector<TreeFile> files;
    std::vector<std::string> texts;  // warnings and problems
    std::vector<std::unique_ptr<Listing>> below;

    void give(Give what, std::string text)
    {
        gives.emplace_back(what, texts.size());
        texts.push_back(std::move(text));
    }
};

const char* kind_of(EntryKind kind)
{
    switch (kind) {
    case EntryKind::link:
        return "a symbolic link";
    case EntryKind::device:
        return "a device";
    case EntryKind::fifo:
        return "a FIFO";
    case EntryKind::socket:
        return "a socket";
    default:
        return "neither a file nor a directory";
    }
}

// Reads the directory of listing and works out what it gives, and queues
// the reads of the directories below it.
void read_listing(Listing& listing, TaskQueue& queue)
{
    using Give = Listing::Give;
    const fs::path& dir = listing.dir;
    const std::string& prefix = listing.prefix;
    std::vector<DirectoryEntry> entries;
    if (const std::error_code error = list_directory(dir, entries)) {
        listing.give(Give::problem, dir.string() + ": cannot be read: " + error.message());
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    if (entries.empty() && !prefix.empty()) {
        listing.give(Give::warning, dir.string() + ": an empty directory; passed over (the "
                                                   "archive holds files only)");
        listing.directory = TreeDirectory{prefix, true};
        return;
    }
    if (!prefix.empty())
        listing.directory = TreeDirectory{prefix, false};

    std::vector<std::pair<std::string, std::string>> kept;  // by key, for clashes
    for (const DirectoryEntry& entry : entries) {
        const std::string& name = entry.name;
        fs::path path = dir / host_path(name);
        if (entry.error) {
            listing.give(Give::problem, path.string() + ": " + entry.error.message());
            continue;
        }
        const EntryFacts& facts = entry.facts;
        std::string archive_name = prefix.empty() ? name : prefix + "\\" + name;
        const bool regular = facts.kind == EntryKind::regular;
        if (regular || facts.kind == EntryKind::directory) {
            if (name.find('\\') != std::string::npos) {
                listing.give(Give::problem, path.string() +
                                                ": its name holds a '\\', which the patcher "
                                                "takes for the separator between directory "
                                                "levels");
                continue;
            }
            kept.emplace_back(upper(name), name);
        }
        if (regular) {
            if (prefix.empty() && kept.back().first == STAMP_FILE_NAME) {
                listing.stamp = std::move(path);
                continue;
            }
            listing.gives.emplace_back(Give::file, listing.files.size());
            std::string key = upper(archive_name);
            listing.files.push_back({std::move(archive_name), std::move(key), std::move(path),
                                     facts.size, facts.mtime});
        } else if (facts.kind == EntryKind::directory) {
            listing.gives.emplace_back(Give::below, listing.below.size());
            Listing& below = *listing.below.emplace_back(std::make_unique<Listing>());
            below.dir = std::move(path);
            below.prefix = std::move(archive_name);
            queue.add([&below, &queue] { read_listing(below, queue); });
        } else {
            listing.give(Give::warning, path.string() + ": " + kind_of(facts.kind) +
                                            "; passed over (the archive holds regular files "
                                            "only)");
        }
    }
    std::sort(kept.begin(), kept.end());
    for (std::size_t i = 1; i < kept.size(); i++)
        if (kept[i].first == kept[i - 1].first)
            listing.give(Give::problem, (dir / host_path(kept[i - 1].second)).string() + " and " +
                                            (dir / host_path(kept[i].second)).string() +
                                            " differ only in letter case; a DOS directory "
                                            "holds only one of them");
}

// What listing and those below it give, into tree, problems and the
// warnings, in the order of the walk.
void gather(Listing& listing, Tree& tree, const BuildOptions& options,
            std::vector<std::string>& problems)
{
    if (listing.directory)
        tree.directories.push_back(std::move(*listing.directory));
    if (!listing.stamp.empty())
        tree.stamp = std::move(listing.stamp);
    for (const auto& [what, at] : listing.gives) {
        switch (what) {
        case Listing::Give::file:
            tree.files.push_back(std::move(listing.files[at]));
            break;
        case Listing::Give::warning:
            if (options.warn)
                options.warn(listing.texts[at]);
            break;
        case Listing::Give::problem:
            problems.push_back(std::move(listing.texts[at]));
            break;
        case Listing::Give::below:
            gather(*listing.below[at], tree, options, problems);
            break;
        }
    }
}

// Both trees, their directories read on options.jobs threads at once, each
// entry asked about once.
std::pair<Tree, Tree> scan_trees(const fs::path& old_root, const fs::path& new_root,
                                 const BuildOptions& options, std::vector<std::string>& problems)
{
    Listing old_listing;
    Listing new_listing;
    old_listing.dir = old_root;
    new_listing.dir = new_root;
    TaskQueue queue(options.jobs);
    queue.add([&] { read_listing(old_listing, queue); });
    queue.add([&] { read_listing(new_listing, queue); });
    queue.run();
    std::pair<Tree, Tree> trees;
    trees.first.root = old_root;
    trees.second.root = new_root;
    gather(old_listing, trees.first, options, problems);
    gather(new_listing, trees.second, options, problems);
    return trees;
}

// ---------------------------------------------------------------------------
// Names.

class NameChecker {
public:
    NameChecker(const Tree& tree, bool dos, std::vector<std::string>& problems)
        : tree_(tree), dos_(dos), problems_(problems)
    {
    }

    // The checks every name stored in the archive passes.
    void check(const TreeFile& file)
    {
        const std::string where = file.path.string();
        if (file.name.size() > longest_name)
            problems_.push_back(where + ": its name in the archive, " + in_quotes(file.name) +
                                ", is " + std::to_string(file.name.size()) + " bytes; at most " +
                                std::to_string(longest_name) + " fit");
        else if (!name_stays_inside(file.name.c_str()))
            problems_.push_back(where + ": the patcher would read its name, " +
                                in_quotes(file.name) +
                                ", as a path outside the directory it patches");
        if (!dos_)
            return;
        const std::vector<std::string_view> parts = levels(file.name);
        std::string directory;
        for (std::size_t i = 0; i + 1 < parts.size(); i++) {
            directory += (i == 0 ? "" : "\\") + std::string(parts[i]);
            const std::string problem = dos_name_problem(parts[i]);
            if (!problem.empty() && reported_.insert(directory).second)
                problems_.push_back(shown(tree_.root, directory) +
                                    ": no DOS directory name: " + problem);
        }
        const std::string problem = dos_name_problem(parts.back());
        if (!problem.empty())
            problems_.push_back(where + ": no DOS file name: " + problem);
    }

private:
    const Tree& tree_;
    bool dos_;
    std::vector<std::string>& problems_;
    std::set<std::string> reported_;  // directories already found wanting
};

// ---------------------------------------------------------------------------
// Reading files.

// A file's bytes: a small one read whole with one read, a larger one
// mapped rather than read, so that the deltas running at once hold no
// copies of their inputs beyond what the page cache keeps.
class FileBytes {
public:
    // Throws BuildError when the file cannot be read or no longer has the
    // size it had when its tree was scanned.
    FileBytes(const fs::path& path, std::uint64_t size)
    {
        if (size <= kReadWhole)
            read_ = read(path, size);
        else
            mapped_ = map(path, size);
    }

    std::span<const std::uint8_t> bytes() const
    {
        return mapped_ ? mapped_->bytes() : std::span<const std::uint8_t>(read_);
    }

    // Lets the pages of [first, first + length) of a mapped file go from
    // memory; the mapping reads them from the page cache when they are
    // touched again.
    void forget(std::size_t first, std::size_t length) const
    {
        if (mapped_)
            mapped_->forget(first, length);
    }
    void forget() const { forget(0, bytes().size()); }

private:
    static constexpr std::uint64_t kReadWhole = std::uint64_t{1} << 20;

    [[noreturn]] static void changed(const fs::path& path)
    {
        throw BuildError({path.string() + ": changed while vorn was reading its tree"});
    }
    [[noreturn]] static void unreadable(const fs::path& path, int error)
    {
        throw BuildError({path.string() + ": cannot be read: " + std::strerror(error)});
    }

    // One byte more is asked for than the file should hold, so that one
    // that grew since its tree was scanned shows; a read that stops at the
    // size the scan saw is taken for the file's end.
    static Bytes read(const fs::path& path, std::uint64_t size)
    {
        const int fd = open_to_read(path);
        if (fd < 0)
            unreadable(path, errno);
        const std::unique_ptr<const int, void (*)(const int*)> closing(&fd, [](const int* open_fd) {
            close_file(*open_fd);
        });
        Bytes bytes(static_cast<std::size_t>(size) + 1);
        std::size_t got = 0;
        while (got < bytes.size()) {
            const long n = read_at(fd, bytes.data() + got, bytes.size() - got, got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                unreadable(path, errno);
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
            if (got == size)
                break;
        }
        if (got != size)
            changed(path);
        bytes.pop_back();
        return bytes;
    }

    static std::unique_ptr<MappedBytes> map(const fs::path& path, std::uint64_t size)
    {
        try {
            return std::make_unique<MappedBytes>(path, size);
        } catch (const std::length_error&) {
            changed(path);
        } catch (const std::system_error& error) {
            throw BuildError({path.string() + ": cannot be read: " + error.code().message()});
        }
    }

    Bytes read_;
    std::unique_ptr<MappedBytes> mapped_;
};

// Whether two files hold the same bytes, compared a piece at a time and
// each piece let go once compared, so that files of any size can be.
bool same_content(const FileBytes& a, const FileBytes& b)
{
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    const std::span<const std::uint8_t> x = a.bytes();
    const std::span<const std::uint8_t> y = b.bytes();
    if (x.size() != y.size())
        return false;
    for (std::size_t at = 0; at < x.size(); at += kPiece) {
        const std::size_t length = std::min(kPiece, x.size() - at);
        const bool same = std::memcmp(x.data() + at, y.data() + at, length) == 0;
        a.forget(at, length);
        b.forget(at, length);
        if (!same)
            return false;
    }
    return true;
}

// A file of its own for each working thread, unnamed, into which the patch
// bodies it makes go as they are made, until the archive is put together:
// no body is ever held whole in memory.
class SpillFile {
public:
    explicit SpillFile(const fs::path& directory) : fd_(open_work_file(directory))
    {
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot make a work file in " + directory.string());
    }
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile() { close_file(fd_); }

    void write(std::span<const std::uint8_t> data)
    {
        while (!data.empty()) {
            const long n = write_at(fd_, data.data(), data.size(), size_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw std::system_error(errno, std::generic_category(), "cannot write a work file");
            size_ += static_cast<std::uint64_t>(n);
            data = data.subspan(static_cast<std::size_t>(n));
        }
    }
    // Gives back the bytes from size on, for a body that is not used.
    void cut(std::uint64_t size) { size_ = size; }
    std::uint64_t size() const { return size_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Deltas.

std::int32_t archive_time(std::int64_t time)
{
    return static_cast<std::int32_t>(time);
}

// The bytes that the deltas being made at once may take together.  A job
// waits until its share is free; no share exceeds the whole.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

    class Lease {
    public:
        Lease(MemoryBudget& budget, std::size_t bytes) : budget_(budget), bytes_(bytes)
        {
            std::unique_lock lock(budget_.mutex_);
            budget_.freed_.wait(lock, [&] { return budget_.used_ + bytes_ <= budget_.limit_; });
            budget_.used_ += bytes_;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease()
        {
            {
                std::lock_guard lock(budget_.mutex_);
                budget_.used_ -= bytes_;
            }
            budget_.freed_.notify_all();
        }

    private:
        MemoryBudget& budget_;
        std::size_t bytes_;
    };

    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::size_t used_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

// Writes a patch body into a spill file as the delta hands its steps on,
// and checks each step against the new file as the patcher will run it:
// anything but the new file's bytes, in order and whole, is vorn's own
// fault.  The CRC the body ends with is that of the bytes the steps give.
class BodyWriter {
public:
    BodyWriter(SpillFile& spill, const FileBytes& old_file, const FileBytes& new_file,
               InputPages& pages, const std::string& name)
        : spill_(spill),
          old_(old_file.bytes()),
          new_(new_file.bytes()),
          pages_(pages),
          name_(name),
          start_(spill.size()),
          pieces_(ArchiveWriter::pieces())
    {
    }

    void header(std::int32_t time, std::uint32_t old_length)
    {
        pieces_.patch_header(time, static_cast<std::int32_t>(old_length), time);
        counted_ += empty_body_size() - 6;  // the end and its CRC come last
    }

    void steps(std::span<const Step> steps)
    {
        for (const Step& step : steps) {
            if (step.length == 0)
                fail("holds an empty step");
            if (std::uint64_t{at_} + step.length > new_.size())
                fail("rebuilds more bytes than the new file's " + std::to_string(new_.size()));
            const std::span<const std::uint8_t> expected = new_.subspan(at_, step.length);
            if (step.insert) {
                if (step.offset != at_)
                    fail("inserts the new file's bytes from " + std::to_string(step.offset) +
                         " at offset " + std::to_string(at_));
                pieces_.patch_insert_length(step.length);
                // Most inserts are a few bytes between two copies: they wait
                // with the fields for one write; a long one goes straight on.
                const bool held = step.length < kFlushAt;
                if (!held)
                    flush();
                for (std::uint64_t done = 0; done < step.length; done += kCheckPiece) {
                    const std::span<const std::uint8_t> piece =
                        expected.subspan(done,
                                         std::min<std::uint64_t>(kCheckPiece, step.length - done));
                    pages_.read(piece.data(), piece.size());
                    if (held)
                        pieces_.raw(piece);
                    else
                        spill_.write(piece);
                    crc_ = crc32_z(crc_, piece.data(), piece.size());
                }
            } else {
                if (std::uint64_t{step.offset} + step.length > old_.size())
                    fail("copies past the end of the old file");
                // A piece at a time: a copy may span most of a file.
                for (std::uint64_t done = 0; done < step.length; done += kCheckPiece) {
                    const auto length = static_cast<std::size_t>(
                        std::min<std::uint64_t>(kCheckPiece, step.length - done));
                    const std::uint8_t* from = old_.data() + step.offset + done;
                    const std::uint8_t* to = expected.data() + done;
                    pages_.read(from, length);
                    pages_.read(to, length);
                    if (std::memcmp(from, to, length) != 0)
                        fail("rebuilds other bytes than the new file's at offset " +
                             std::to_string(at_ + done));
                    crc_ = crc32_z(crc_, from, length);
                }
                pieces_.patch_copy(step.offset, step.length);
            }
            counted_ += step_size(step);
            at_ += step.length;
            if (pieces_.bytes().size() >= kFlushAt)
                flush();
        }
    }

    // Ends the body; returns its CRC.
    std::uint32_t finish()
    {
        if (at_ != new_.size())
            fail("rebuilds " + std::to_string(at_) + " bytes of the new file's " +
                 std::to_string(new_.size()));
        const auto crc = static_cast<std::uint32_t>(~crc_);
        pieces_.patch_end(crc);
        counted_ += 6;
        flush();
        if (size() != counted_)
            throw InternalError("the patch of " + name_ + " takes " + std::to_string(size()) +
                                " bytes, but its steps were counted at " +
                                std::to_string(counted_));
        return crc;
    }

    std::uint64_t start() const { return start_; }
    std::uint64_t size() const { return spill_.size() - start_; }

private:
    static constexpr std::size_t kFlushAt = std::size_t{1} << 16;
    static constexpr std::size_t kCheckPiece = std::size_t{1} << 20;

    [[noreturn]] void fail(const std::string& what) const
    {
        throw InternalError("the delta made for " + name_ + " " + what);
    }

    void flush()
    {
        spill_.write(pieces_.bytes());
        pieces_.take();
    }

    SpillFile& spill_;
    std::span<const std::uint8_t> old_;
    std::span<const std::uint8_t> new_;
    InputPages& pages_;
    const std::string& name_;
    std::uint64_t start_;
    ArchiveWriter pieces_;
    std::uint64_t at_ = 0;
    std::uint64_t counted_ = 0;
    uLong crc_ = crc32_z(0, nullptr, 0);
};

// One file in both trees, under the same spelling: unchanged, touched,
// patched or added whole, as its content and the delta decide.
struct Job {
    Job(const TreeFile& old_f, const TreeFile& new_f, std::string stored_name)
        : old_file(&old_f), new_file(&new_f), name(std::move(stored_name))
    {
    }
    const TreeFile* old_file;
    const TreeFile* new_file;
    std::string name;  // as stored
    bool same = false;
    bool patch = false;
    bool replace = false;  // the old file is too large for a patch: deleted, the new one added
    bool bounded = false;
    // patch: its body, in the spill file of the thread that made it
    std::size_t spill = 0;
    std::uint64_t body_start = 0;
    std::uint64_t body_size = 0;
    std::uint32_t crc = 0;
};

class Worker {
public:
    Worker(std::vector<Job>& jobs, const BuildOptions& options, Progress& progress)
        : jobs_(jobs),
          options_(options),
          budget_(options.memory),
          threads_(std::min<std::size_t>(std::max(options.jobs, 1u), jobs.size())),
          cores_(std::max(options.jobs, 1u) - threads_),
          progress_(progress)
    {
    }

    // Works through the jobs, the largest first so that the last ones to
    // finish are short, on up to options.jobs threads.
    void run()
    {
        order_.resize(jobs_.size());
        for (std::size_t i = 0; i < order_.size(); i++)
            order_[i] = i;
        std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
            return work(jobs_[a]) > work(jobs_[b]);
        });
        for (std::size_t t = 0; t < threads_; t++)
            spills_.push_back(std::make_unique<SpillFile>(options_.spill_directory.empty()
                                                              ? fs::temp_directory_path()
                                                              : options_.spill_directory));
        {
            std::vector<std::jthread> pool;
            for (std::size_t t = 0; t < threads_; t++)
                pool.emplace_back([this, t] {
                    work_loop(*spills_[t]);
                    cores_.give_back();
                });
        }
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    static std::uint64_t work(const Job& job) { return job.old_file->size + job.new_file->size; }

    void work_loop(SpillFile& spill)
    {
        for (;;) {
            const std::size_t next = next_.fetch_add(1);
            if (next >= order_.size() || failed_.load())
                return;
            Job& job = jobs_[order_[next]];
            try {
                do_job(job, spill);
            } catch (...) {
                std::lock_guard lock(failure_mutex_);
                if (!failure_)
                    failure_ = std::current_exception();
                failed_.store(true);
                return;
            }
            std::lock_guard lock(progress_mutex_);
            progress_.files_done++;
            progress_.bytes_done += job.new_file->size;
            if (options_.progress)
                options_.progress(progress_);
        }
    }

    void do_job(Job& job, SpillFile& spill)
    {
        const std::uint64_t old_size = job.old_file->size;
        const std::uint64_t new_size = job.new_file->size;
        const bool checked = !options_.plain_adds;
        // Both files mapped, and compared, within the share of memory their
        // delta takes; a file too large for any delta is compared a piece at
        // a time and never resident whole.
        const MemoryBudget::Lease lease(budget_, std::min(exact_delta_memory(old_size, new_size),
                                                          budget_.limit()));
        const FileBytes new_data(job.new_file->path, new_size);
        const FileBytes old_data(job.old_file->path, old_size);
        if (same_content(old_data, new_data)) {
            job.same = true;
            return;
        }
        // Files of 2^31 bytes or more that differ: the archive cannot hold
        // the new one, nor state the old one's length for a patch.
        if (new_size > longest_file)
            throw BuildError({job.new_file->path.string() + ": " + std::to_string(new_size) +
                              " bytes, and not the same as in the old tree; the archive holds "
                              "files of less than 2^31 bytes"});
        if (old_size > longest_file) {
            job.replace = true;
            return;
        }
        // An add is the code, the name, a time, a length and the content;
        // a patch the code, the name and its body.  Plain adds: no patch is
        // smaller than its header and end, so a new file that an add
        // stores in fewer bytes, or an empty old file (a patch of it can
        // only insert), is added.  Checked: every byte goes in a patch,
        // but for an empty new file, whose add holds none.
        const std::uint64_t add_bytes = 8 + new_size;
        if (checked ? new_size == 0 : old_size == 0 || add_bytes <= empty_body_size())
            return;
        InputPages pages(
            old_data.bytes(), new_data.bytes(),
            [&] {
                old_data.forget();
                new_data.forget();
            },
            [&](std::size_t first, std::size_t length) { new_data.forget(first, length); });
        BodyWriter body(spill, old_data, new_data, pages, job.name);
        body.header(archive_time(job.new_file->time), static_cast<std::uint32_t>(old_size));
        // The steps come out the same whatever the number of cores.
        job.bounded = Matcher::bounded ==
                      stream_delta(old_data.bytes(), new_data.bytes(), budget_.limit(), cores_,
                                   pages, [&](std::span<const Step> steps) { body.steps(steps); });
        job.crc = body.finish();
        // Ties go to the add, which does not depend on the old file at all.
        if (!checked && body.size() >= add_bytes) {
            spill.cut(body.start());
            return;
        }
        job.patch = true;
        job.spill = spill_index(spill);
        job.body_start = body.start();
        job.body_size = body.size();
    }

    std::size_t spill_index(const SpillFile& spill) const
    {
        for (std::size_t k = 0; k < spills_.size(); k++)
            if (spills_[k].get() == &spill)
                return k;
        throw InternalError("a work file that no thread owns");
    }

public:
    const SpillFile& spill(std::size_t k) const { return *spills_[k]; }

private:
    std::vector<Job>& jobs_;
    const BuildOptions& options_;
    MemoryBudget budget_;
    std::vector<std::unique_ptr<SpillFile>> spills_;
    std::vector<std::size_t> order_;
    std::size_t threads_;  // workers, each holding a core
    // The cores no worker holds, and each worker's once it finds no job
    // left: the deltas still being made share them out among their pieces.
    Cores cores_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
    std::mutex progress_mutex_;
    Progress& progress_;
};

// ---------------------------------------------------------------------------
// The change set.

// An entry with what writing it takes.
struct Planned {
    explicit Planned(Entry e) : entry(std::move(e)) {}
    Entry entry;
    const TreeFile* source = nullptr;  // add: the new file
    const Job* job = nullptr;          // patch: the job that made its body
    bool read_for_delta = false;       // add: its progress was counted with its delta
};

std::string header_note(std::string_view note)
{
    return std::string(
        note.substr(0, std::min(note.size(), sizeof(ArchiveHeader::first_path) - 1)));
}


class Planner {
public:
    Planner(const Tree& old_tree, const Tree& new_tree, const BuildOptions& options,
            std::vector<std::string>& problems)
        : old_(old_tree), new_(new_tree), options_(options), problems_(problems)
    {
    }

    std::string stored(std::string_view name) const
    {
        return options_.dos ? upper(name) : std::string(name);
    }

    // Pairs the files of both trees by name without regard to case, and
    // checks what the archive will have to hold.
    void pair()
    {
        std::unordered_map<std::string, const TreeFile*> old_files;
        for (const TreeFile& f : old_.files)
            old_files.emplace(f.key, &f);
        std::unordered_map<std::string, const TreeDirectory*> old_directories;
        for (const TreeDirectory& d : old_.directories)
            old_directories.emplace(upper(d.name), &d);

        NameChecker new_names(new_, options_.dos, problems_);
        for (const TreeFile& f : new_.files) {
            check_new_file(f);
            new_names.check(f);
            const std::string& key = f.key;
            if (old_directories.contains(key))
                problems_.push_back(f.path.string() + ": a file where " +
                                    shown(old_.root, old_directories.at(key)->name) +
                                    " is a directory, which the patcher cannot remove");
            const auto found = old_files.find(key);
            if (found == old_files.end()) {
                check_added_file(f);
                adds_.push_back(&f);
                continue;
            }
            paired_.insert(found->second);
            // A file renamed only in letter case: a patch or a touch would
            // keep the old spelling, so the old file goes and the new one
            // comes whole.  Directories keep theirs whatever the archive
            // says, so only the last level counts.
            if (stored(last_level(found->second->name)) != stored(last_level(f.name))) {
                check_added_file(f);
                removes_.push_back(found->second);
                adds_.push_back(&f);
            } else {
                jobs_.emplace_back(*found->second, f, stored(f.name));
            }
        }
        NameChecker old_names(old_, options_.dos, problems_);
        for (const TreeFile& f : old_.files)
            if (!paired_.contains(&f))
                removes_.push_back(&f);
        for (const TreeFile* f : removes_)
            old_names.check(*f);
        check_purges();
    }

    // What the archive cannot express about the directories, said once.
    void warn_about_directories() const
    {
        if (!options_.warn)
            return;
        std::map<std::string, const TreeDirectory*> new_directories;
        for (const TreeDirectory& d : new_.directories)
            new_directories.emplace(upper(d.name), &d);
        for (const TreeDirectory& d : old_.directories) {
            const std::string key = upper(d.name);
            const auto found = new_directories.find(key);
            if (found != new_directories.end()) {
                const std::string_view old_spelling = last_level(d.name);
                if (stored(old_spelling) != stored(last_level(found->second->name)))
                    options_.warn(shown(new_.root, found->second->name) + ": spelt " +
                                  in_quotes(old_spelling) + " in " + old_.root.string() +
                                  "; the patcher renames no directory, so that spelling stays");
                continue;
            }
            const std::string parent = upper(parent_level(d.name));
            const bool parent_stays = parent.empty() || new_directories.contains(parent);
            if (!d.empty && parent_stays)
                options_.warn(shown(old_.root, d.name) + ": not in " + new_.root.string() +
                              "; the patcher removes no directory, so it stays, emptied of "
                              "the files it had");
        }
    }

    void warn_about_stamp() const
    {
        if (new_.stamp.empty() || !options_.warn)
            return;
        const Bytes run_writes = {static_cast<std::uint8_t>(options_.patch_number),
                                  static_cast<std::uint8_t>(options_.patch_number >> 8)};
        std::error_code ec;
        if (fs::file_size(new_.stamp, ec) == run_writes.size()) {
            const FileBytes stamp(new_.stamp, run_writes.size());
            if (std::ranges::equal(stamp.bytes(), run_writes))
                return;
        }
        options_.warn(new_.stamp.string() +
                      ": left out; the patched directory gets the "
                      "patcher's own stamp, holding release " +
                      std::to_string(options_.patch_number));
    }

    // A purge pattern that takes no file of the old tree is likely a
    // mistake; the patched directory may still hold such files, so it
    // stays.
    void warn_about_purges() const
    {
        if (!options_.warn)
            return;
        for (const std::string& given : options_.purge_patterns) {
            const std::string pattern = purge_pattern(given, options_.dos);
            if (!std::ranges::any_of(old_.files,
                                     [&](const TreeFile& f) { return purges(pattern, f); }))
                options_.warn("--purge " + in_quotes(pattern) + " matches no file of " +
                              old_.root.string());
        }
    }

    std::vector<Job>& jobs() { return jobs_; }

    // Every command, in archive order.
    std::vector<Planned> plan(const std::vector<Job>& jobs) const
    {
        std::vector<Planned> planned;
        for (const std::string& pattern : options_.purge_patterns)
            planned.emplace_back(
                Entry{.action = Action::purge, .name = purge_pattern(pattern, options_.dos)});
        for (const TreeFile* f : removes_)
            planned.emplace_back(
                Entry{.action = Action::remove, .name = stored(f->name), .old_size = f->size});
        for (const TreeFile* f : adds_)
            planned.push_back(add(*f, false, false));
        for (const Job& job : jobs) {
            const TreeFile& f = *job.new_file;
            if (job.same) {
                if (job.old_file->time != f.time)
                    planned.emplace_back(Entry{.action = Action::touch,
                                               .name = job.name,
                                               .time = archive_time(f.time)});
            } else if (job.patch) {
                Planned& p = planned.emplace_back(Entry{.action = Action::patch,
                                                        .name = job.name,
                                                        .old_size = job.old_file->size,
                                                        .new_size = f.size,
                                                        .time = archive_time(f.time),
                                                        .bounded = job.bounded});
                p.job = &job;
            } else if (job.replace) {
                planned.emplace_back(Entry{.action = Action::remove,
                                           .name = stored(job.old_file->name),
                                           .old_size = job.old_file->size});
                planned.push_back(add(f, false, true));
            } else {
                planned.push_back(add(f, job.bounded, true));
            }
        }
        std::stable_sort(planned.begin(), planned.end(), [](const Planned& a, const Planned& b) {
            return archive_order(a.entry, b.entry);
        });
        return planned;
    }

    std::size_t add_count() const { return adds_.size(); }
    std::uint64_t add_bytes() const
    {
        std::uint64_t total = 0;
        for (const TreeFile* f : adds_)
            total += f->size;
        return total;
    }

private:
    Planned add(const TreeFile& f, bool bounded, bool read_for_delta) const
    {
        Planned p(Entry{.action = Action::add,
                        .name = stored(f.name),
                        .new_size = f.size,
                        .time = archive_time(f.time),
                        .bounded = bounded,
                        .checked = !options_.plain_adds && f.size > 0});
        p.source = &f;
        p.read_for_delta = read_for_delta;
        return p;
    }

    // A file the archive must hold whole.
    void check_added_file(const TreeFile& f)
    {
        if (f.size > longest_file)
            problems_.push_back(f.path.string() + ": " + std::to_string(f.size) +
                                " bytes; the archive holds files of less than 2^31 bytes");
    }

    void check_new_file(const TreeFile& f)
    {
        const std::string where = f.path.string();
        if (f.time < std::numeric_limits<std::int32_t>::min() ||
            f.time > std::numeric_limits<std::int32_t>::max())
            problems_.push_back(where + ": its modification time is outside the archive's "
                                        "32-bit seconds since 1970 (1901 to 2038)");
        static const std::string temp_key = upper(TEMP_FILE_NAME);
        if (f.key == temp_key)
            problems_.push_back(where + ": the patcher rebuilds every patched file under this "
                                        "name, so a patched directory cannot keep it");
    }

    // Whether the purge of pattern (as stored) removes f.
    static bool purges(const std::string& pattern, const TreeFile& f)
    {
        if (upper(parent_level(f.name)) != upper(parent_level(pattern)))
            return false;
        const std::string last(last_level(pattern));
        const std::string name(last_level(f.name));
        return dos_name_matches(last.c_str(), name.c_str()) && !purge_spares(name.c_str());
    }

    // A purge runs on the patched directory: it must not take a file that
    // the new tree holds.
    void check_purges()
    {
        for (const std::string& given : options_.purge_patterns) {
            const std::string pattern = purge_pattern(given, options_.dos);
            for (const TreeFile& f : new_.files) {
                if (purges(pattern, f))
                    problems_.push_back(f.path.string() + ": matches --purge " +
                                        in_quotes(pattern) +
                                        ", which would remove it from the patched directory");
            }
        }
    }

    const Tree& old_;
    const Tree& new_;
    const BuildOptions& options_;
    std::vector<std::string>& problems_;
    std::unordered_set<const TreeFile*> paired_;
    std::vector<const TreeFile*> removes_;
    std::vector<const TreeFile*> adds_;
    std::vector<Job> jobs_;
};

}  // namespace

// ---------------------------------------------------------------------------

BuildError::BuildError(std::vector<std::string> problems)
    : std::runtime_error(problems.empty() ? "no patch" : problems.front()),
      problems_(std::move(problems))
{
}

bool archive_order(const Entry& a, const Entry& b)
{
    const auto rank = [](const Entry& e) {
        switch (e.action) {
        case Action::purge:
            return 0;
        case Action::remove:
            return 1;
        case Action::patch:
            return e.new_size <= e.old_size ? 2 : 3;
        case Action::add:
            return 4;
        case Action::touch:
            return 5;
        }
        return 6;
    };
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb)
        return ra < rb;
    if (ra == 0)
        return false;  // purges stay in the order given
    if (ra == 2 && a.new_size != b.new_size)
        return a.new_size < b.new_size;
    if (ra == 3 && a.old_size != b.old_size)
        return a.old_size > b.old_size;
    return a.name < b.name;
}

std::string dos_name_problem(std::string_view component)
{
    std::size_t detail = 0;
    switch (dos_name_check(component.data(), component.size(), &detail)) {
    case DOS_NAME_OK:
        return {};
    case DOS_NAME_NO_BASE:
        return "nothing before its dot";
    case DOS_NAME_TWO_DOTS:
        return "more than one dot";
    case DOS_NAME_ENDS_IN_DOT:
        return "it ends in a dot";
    case DOS_NAME_LONG_BASE:
        return "a base of " + std::to_string(detail) + " characters; DOS allows 8";
    case DOS_NAME_LONG_EXTENSION:
        return "an extension of " + std::to_string(detail) + " characters; DOS allows 3";
    case DOS_NAME_BAD_BYTE: {
        const char c = component[detail];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F)
            return std::string("the character '") + c + "', which DOS names cannot hold";
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", byte);
        if (byte >= 0x80)
            return std::string("the byte ") + code +
                   ", outside printable ASCII: DOS would show it in its own code page, "
                   "not as this system does";
        return std::string("the byte ") + code + ", which DOS names cannot hold";
    }
    default:
        return "the name of the DOS device " + upper(component.substr(0, component.find('.')));
    }
}

std::string purge_pattern(std::string_view given, bool dos)
{
    std::string pattern(given);
    std::replace(pattern.begin(), pattern.end(), '/', '\\');
    if (pattern.empty())
        throw std::invalid_argument("an empty pattern");
    if (pattern.find('\0') != std::string::npos)
        throw std::invalid_argument("a NUL byte in the pattern");
    if (pattern.size() > longest_name)
        throw std::invalid_argument(std::to_string(pattern.size()) + " bytes; at most " +
                                    std::to_string(longest_name) + " fit");
    if (!name_stays_inside(pattern.c_str()))
        throw std::invalid_argument(
            "it must stay inside the patched directory: no leading '\\', drive or '..'");
    const std::vector<std::string_view> parts = levels(pattern);
    for (std::size_t i = 0; i < parts.size(); i++) {
        if (parts[i].empty())
            throw std::invalid_argument("an empty level; its last level must name the files");
        if (i + 1 == parts.size())
            break;
        if (parts[i].find_first_of("*?") != std::string_view::npos)
            throw std::invalid_argument("wildcards may stand in its last level only");
        if (dos && parts[i] != "." && !dos_name_problem(parts[i]).empty())
            throw std::invalid_argument(in_quotes(parts[i]) +
                                        " is no DOS directory name: " + dos_name_problem(parts[i]));
    }
    return dos ? upper(pattern) : pattern;
}

// A name beyond ASCII, UTF-8 as the trees give it, is another name in code
// page 437: a patcher that reads it so adds a file of that name, and finds
// none of it to patch, touch or delete.  The archive keeps the bytes, so that a
// tree gives the same patch wherever it is made; the warning says what the
// patcher will make of each such name, once.
void warn_about_code_page(const std::vector<Planned>& planned, const fs::path& old_root,
                          const fs::path& new_root, const BuildOptions& options)
{
    std::set<std::string> warned;
    for (const Planned& p : planned) {
        const Entry& e = p.entry;
        const std::string read = code_page_437_text(e.name);
        if (e.action == Action::purge || read == e.name || !warned.insert(e.name).second)
            continue;
        options.warn(shown(e.action == Action::remove ? old_root : new_root, e.name) + ": " +
                     options.code_page_437_reader +
                     " reads names in code page 437, so it names this file " + in_quotes(read));
    }
}

BuiltPatch build_patch(const fs::path& old_root, const fs::path& new_root,
                       const BuildOptions& options, ArchiveSink& sink)
{
    for (const std::string& pattern : options.purge_patterns)
        purge_pattern(pattern, options.dos);

    std::vector<std::string> problems;
    const auto [old_tree, new_tree] = scan_trees(old_root, new_root, options, problems);
    Planner planner(old_tree, new_tree, options, problems);
    planner.pair();
    if (!problems.empty())
        throw BuildError(std::move(problems));
    planner.warn_about_directories();
    planner.warn_about_stamp();
    planner.warn_about_purges();

    std::vector<Job>& jobs = planner.jobs();
    Progress progress;
    progress.files_total = jobs.size() + planner.add_count();
    progress.bytes_total = planner.add_bytes();
    for (const Job& job : jobs)
        progress.bytes_total += job.new_file->size;
    Worker worker(jobs, options, progress);
    worker.run();

    BuiltPatch result;
    Summary& summary = result.summary;
    for (const TreeFile& f : new_tree.files)
        summary.new_bytes += f.size;
    for (const Job& job : jobs)
        summary.bounded += job.bounded ? 1 : 0;

    std::vector<Planned> planned = planner.plan(jobs);
    if (options.warn && std::ranges::all_of(planned, [](const Planned& p) {
            return p.entry.action == Action::purge;
        })) {
        std::error_code ec;
        options.warn(fs::equivalent(old_root, new_root, ec)
                         ? "OLD_DIR and NEW_DIR are the same directory; the patch changes no file"
                         : "OLD_DIR and NEW_DIR hold the same files, with the same content and "
                           "times; the patch changes no file");
    }
    if (options.warn && !options.code_page_437_reader.empty())
        warn_about_code_page(planned, old_root, new_root, options);
    const std::uint64_t start = sink.written();
    ArchiveWriter archive(options.patch_number, header_note(options.first_note),
                          header_note(options.second_note));
    // The commands' fields gather, with the bytes of small files and
    // bodies, until a MiB waits, so that a tree of many small files goes out
    // in a few large writes; a large file or body goes straight from its
    // file to the sink.
    constexpr std::size_t kGather = std::size_t{1} << 20;
    const auto flush = [&] {
        if (!archive.bytes().empty())
            sink.write(archive.bytes());
        archive.take();
    };
    const auto gathered = [&] {
        if (archive.bytes().size() >= kGather)
            flush();
    };
    for (Planned& p : planned) {
        const Entry& e = p.entry;
        switch (e.action) {
        case Action::purge:
            archive.purge(e.name);
            summary.purges++;
            break;
        case Action::remove:
            archive.remove(e.name);
            summary.deleted++;
            break;
        case Action::touch:
            archive.touch(e.name, e.time);
            summary.touched++;
            break;
        case Action::add: {
            if (e.new_size > longest_file)
                throw InternalError("an add of " + e.name + " of " + std::to_string(e.new_size) +
                                    " bytes");
            const auto length = static_cast<std::uint32_t>(e.new_size);
            const int fd = open_to_read(p.source->path);
            if (fd < 0)
                throw BuildError(
                    {p.source->path.string() + ": cannot be read: " + std::strerror(errno)});
            const std::unique_ptr<const int, void (*)(const int*)> closing(&fd,
                                                                           [](const int* open_fd) {
                                                                               close_file(*open_fd);
                                                                           });
            // A failure to read the file names it; one to write the patch
            // goes on as it is.
            const auto stream =
                [&](const std::function<void(std::span<const std::uint8_t>)>& also) {
                    bool writing = false;
                    try {
                        if (length >= kGather)
                            flush();
                        read_file_bytes(fd, 0, length, [&](std::span<const std::uint8_t> piece) {
                            also(piece);
                            writing = true;
                            if (length >= kGather) {
                                sink.write(piece);
                            } else {
                                archive.raw(piece);
                                gathered();
                            }
                            writing = false;
                        });
                    } catch (const std::exception& failure) {
                        if (writing)
                            throw;
                        throw BuildError({p.source->path.string() +
                                          ": changed or unreadable while "
                                          "vorn was writing the patch: " +
                                          failure.what()});
                    }
                };
            if (e.checked) {
                // An empty file, then a patch of it whose one insert is the
                // content: the patcher checks every byte by the CRC.
                archive.add(e.name, e.time, {});
                archive.code(CMD_PATCH).counted_name(e.name).patch_header(e.time, 0, e.time);
                archive.patch_insert_length(length);
                uLong crc = crc32_z(0, nullptr, 0);
                stream([&](std::span<const std::uint8_t> piece) {
                    crc = crc32_z(crc, piece.data(), piece.size());
                });
                archive.patch_end(static_cast<std::uint32_t>(~crc));
            } else {
                archive.code(CMD_ADD).counted_name(e.name).i32(e.time).i32(
                    static_cast<std::int32_t>(length));
                stream([](std::span<const std::uint8_t>) {});
                summary.unchecked += length > 0 ? 1 : 0;
            }
            summary.added++;
            if (p.read_for_delta)
                break;
            progress.files_done++;
            progress.bytes_done += e.new_size;
            if (options.progress)
                options.progress(progress);
            break;
        }
        case Action::patch: {
            archive.code(CMD_PATCH).counted_name(e.name);
            const int spill = worker.spill(p.job->spill).fd();
            if (p.job->body_size >= kGather) {
                flush();
                sink.copy(spill, p.job->body_start, p.job->body_size);
            } else {
                read_file_bytes(spill, p.job->body_start, p.job->body_size,
                                [&](std::span<const std::uint8_t> piece) { archive.raw(piece); });
            }
            summary.patched++;
            break;
        }
        }
        gathered();
        result.entries.push_back(std::move(p.entry));
    }
    archive.end();
    flush();
    summary.unchanged = new_tree.files.size() - summary.added - summary.patched - summary.touched;
    summary.archive_bytes = sink.written() - start;
    return result;
}

BuiltPatch build_patch(const fs::path& old_root, const fs::path& new_root,
                       const BuildOptions& options)
{
    MemorySink sink;
    BuiltPatch result = build_patch(old_root, new_root, options, sink);
    result.archive = sink.take();
    return result;
}

}  // namespace vorn::maker
