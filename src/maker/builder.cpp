#include "maker/builder.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/archive.h"
#include "common/constants.h"
#include "common/text.h"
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

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// ---------------------------------------------------------------------------
// Trees.

struct TreeFile {
    std::string name;  // relative, `\` between levels, spelled as on disk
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
    return (root / relative).string();
}

class Scanner {
public:
    Scanner(Tree& tree, const BuildOptions& options, std::vector<std::string>& problems)
        : tree_(tree), options_(options), problems_(problems)
    {
    }

    void scan(const fs::path& dir, const std::string& prefix)
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        if (ec) {
            problems_.push_back(dir.string() + ": cannot be read: " + ec.message());
            return;
        }
        // Byte order, so that the archive does not depend on the order in
        // which the file system lists a directory.
        std::sort(names.begin(), names.end());
        if (names.empty() && !prefix.empty()) {
            warn(dir.string(), "an empty directory; passed over (the archive holds files only)");
            tree_.directories.push_back({prefix, true});
            return;
        }
        if (!prefix.empty())
            tree_.directories.push_back({prefix, false});

        std::vector<std::pair<std::string, std::string>> kept;  // by key, for clashes
        for (const std::string& name : names) {
            const fs::path path = dir / name;
            EntryFacts facts;
            if (const std::error_code error = entry_facts(path, facts)) {
                problems_.push_back(path.string() + ": " + error.message());
                continue;
            }
            const std::string archive_name = prefix.empty() ? name : prefix + "\\" + name;
            const bool regular = facts.kind == EntryKind::regular;
            if (regular || facts.kind == EntryKind::directory) {
                if (name.find('\\') != std::string::npos) {
                    problems_.push_back(path.string() +
                                        ": its name holds a '\\', which the patcher takes for "
                                        "the separator between directory levels");
                    continue;
                }
                kept.emplace_back(upper(name), name);
            }
            if (regular) {
                if (prefix.empty() && upper(name) == STAMP_FILE_NAME)
                    tree_.stamp = path;
                else
                    tree_.files.push_back({archive_name, path, facts.size, facts.mtime});
            } else if (facts.kind == EntryKind::directory) {
                scan(path, archive_name);
            } else {
                warn(path.string(), std::string(kind_of(facts.kind)) +
                                        "; passed over (the archive holds regular files only)");
            }
        }
        std::sort(kept.begin(), kept.end());
        for (std::size_t i = 1; i < kept.size(); i++)
            if (kept[i].first == kept[i - 1].first)
                problems_.push_back((dir / kept[i - 1].second).string() + " and " +
                                    (dir / kept[i].second).string() +
                                    " differ only in letter case; a DOS directory holds only "
                                    "one of them");
    }

private:
    static const char* kind_of(EntryKind kind)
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

    void warn(const std::string& what, const std::string& why)
    {
        if (options_.warn)
            options_.warn(what + ": " + why);
    }

    Tree& tree_;
    const BuildOptions& options_;
    std::vector<std::string>& problems_;
};

Tree scan_tree(const fs::path& root, const BuildOptions& options,
               std::vector<std::string>& problems)
{
    Tree tree;
    tree.root = root;
    Scanner(tree, options, problems).scan(root, "");
    return tree;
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
                problems_.push_back(shown(tree_.root, directory) + ": no DOS directory name: " +
                                    problem);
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

// A file's bytes, mapped rather than read, so that the deltas running at
// once hold no copies of their inputs beyond what the page cache keeps.
class MappedFile {
public:
    // Throws BuildError when the file cannot be read or no longer has the
    // size it had when its tree was scanned.
    MappedFile(const fs::path& path, std::uint64_t size) : mapped_(map(path, size)) {}

    std::span<const std::uint8_t> bytes() const { return mapped_->bytes(); }

private:
    static std::unique_ptr<MappedBytes> map(const fs::path& path, std::uint64_t size)
    {
        try {
            return std::make_unique<MappedBytes>(path, size);
        } catch (const std::length_error&) {
            throw BuildError({path.string() + ": changed while vorn was reading its tree"});
        } catch (const std::system_error& error) {
            throw BuildError({path.string() + ": cannot be read: " + error.code().message()});
        }
    }

    std::unique_ptr<MappedBytes> mapped_;
};

// ---------------------------------------------------------------------------
// Deltas.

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

// Runs ops over old_data as the patcher will and checks every piece against
// new_data; returns the stored CRC of what they rebuild.  Anything but
// new_data, byte for byte and by CRC, is vorn's own fault.
std::uint32_t check_delta(std::span<const std::uint8_t> old_data,
                          std::span<const std::uint8_t> new_data, std::span<const PatchOp> ops,
                          const std::string& name)
{
    const auto fail = [&](const std::string& what) {
        throw InternalError("the delta made for " + name + " " + what);
    };
    std::uint64_t at = 0;
    uLong crc = crc32_z(0, nullptr, 0);
    for (const PatchOp& op : ops) {
        std::span<const std::uint8_t> piece;
        if (const auto* copy = std::get_if<PatchOp::Copy>(&op.step)) {
            if (std::uint64_t{copy->offset} + copy->length > old_data.size())
                fail("copies past the end of the old file");
            piece = old_data.subspan(copy->offset, copy->length);
        } else {
            piece = std::get<Bytes>(op.step);
        }
        if (at + piece.size() > new_data.size() ||
            !std::equal(piece.begin(), piece.end(), new_data.begin() + static_cast<long>(at)))
            fail("rebuilds other bytes than the new file's at offset " + std::to_string(at));
        crc = crc32_z(crc, piece.data(), piece.size());
        at += piece.size();
    }
    if (at != new_data.size())
        fail("rebuilds " + std::to_string(at) + " bytes of the new file's " +
             std::to_string(new_data.size()));
    const auto rebuilt_crc = static_cast<std::uint32_t>(~crc);
    if (rebuilt_crc != stored_crc(new_data))
        fail("gives a CRC that is not the new file's");
    return rebuilt_crc;
}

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
    bool bounded = false;
    std::vector<PatchOp> ops;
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
        {
            std::vector<std::jthread> pool;
            for (std::size_t t = 0; t < threads_; t++)
                pool.emplace_back([this] {
                    work_loop();
                    cores_.give_back();
                });
        }
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    static std::uint64_t work(const Job& job)
    {
        return job.old_file->size + job.new_file->size;
    }

    void work_loop()
    {
        for (;;) {
            const std::size_t next = next_.fetch_add(1);
            if (next >= order_.size() || failed_.load())
                return;
            Job& job = jobs_[order_[next]];
            try {
                do_job(job);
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

    void do_job(Job& job)
    {
        const std::uint64_t old_size = job.old_file->size;
        const std::uint64_t new_size = job.new_file->size;
        // The archive cannot state an old length of 2^31 or more: such a
        // file can only be replaced whole.
        if (old_size > longest_file)
            return;
        const MappedFile new_data(job.new_file->path, new_size);
        const MappedFile old_data(job.old_file->path, old_size);
        if (old_size == new_size &&
            std::equal(old_data.bytes().begin(), old_data.bytes().end(),
                       new_data.bytes().begin())) {
            job.same = true;
            return;
        }
        // No patch is smaller than its header and end: a new file that an
        // add stores in fewer bytes, or an empty old file (a patch of it
        // can only insert), is added.
        const std::uint64_t add_bytes = 8 + new_size;
        if (old_size == 0 || add_bytes <= patch_body_size({}))
            return;
        Delta delta;
        {
            const MemoryBudget::Lease lease(
                budget_, std::min(exact_delta_memory(old_size, new_size), budget_.limit()));
            // The ops come out the same whatever the number of cores.
            delta = make_delta(old_data.bytes(), new_data.bytes(), budget_.limit(), cores_);
        }
        job.crc = check_delta(old_data.bytes(), new_data.bytes(), delta.ops, job.name);
        job.bounded = delta.bounded;
        // An add is the code, the name, a time, a length and the content;
        // a patch the code, the name and its body.  Ties go to the add,
        // which does not depend on the old file at all.
        if (patch_body_size(delta.ops) < add_bytes) {
            job.patch = true;
            job.ops = std::move(delta.ops);
        }
    }

    std::vector<Job>& jobs_;
    const BuildOptions& options_;
    MemoryBudget budget_;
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
    std::vector<PatchOp> ops;          // patch
    std::uint32_t crc = 0;             // patch
    bool read_for_delta = false;       // add: its progress was counted with its delta
};

std::string header_note(std::string_view note)
{
    return std::string(note.substr(0, std::min(note.size(), sizeof(ArchiveHeader::first_path) - 1)));
}

std::int32_t archive_time(std::int64_t time) { return static_cast<std::int32_t>(time); }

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
        std::map<std::string, const TreeFile*> old_files;
        for (const TreeFile& f : old_.files)
            old_files.emplace(upper(f.name), &f);
        std::map<std::string, const TreeDirectory*> old_directories;
        for (const TreeDirectory& d : old_.directories)
            old_directories.emplace(upper(d.name), &d);

        NameChecker new_names(new_, options_.dos, problems_);
        for (const TreeFile& f : new_.files) {
            check_new_file(f);
            new_names.check(f);
            const std::string key = upper(f.name);
            if (old_directories.contains(key))
                problems_.push_back(f.path.string() + ": a file where " +
                                    shown(old_.root, old_directories.at(key)->name) +
                                    " is a directory, which the patcher cannot remove");
            const auto found = old_files.find(key);
            if (found == old_files.end()) {
                adds_.push_back(&f);
                continue;
            }
            paired_.insert(found->second);
            // A file renamed only in letter case: a patch or a touch would
            // keep the old spelling, so the old file goes and the new one
            // comes whole.  Directories keep theirs whatever the archive
            // says, so only the last level counts.
            if (stored(last_level(found->second->name)) != stored(last_level(f.name))) {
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
            const MappedFile stamp(new_.stamp, run_writes.size());
            if (std::ranges::equal(stamp.bytes(), run_writes))
                return;
        }
        options_.warn(new_.stamp.string() + ": left out; the patched directory gets the "
                      "patcher's own stamp, holding release " +
                      std::to_string(options_.patch_number));
    }

    std::vector<Job>& jobs() { return jobs_; }

    // Every command, in archive order.
    std::vector<Planned> plan(std::vector<Job>& jobs) const
    {
        std::vector<Planned> planned;
        for (const std::string& pattern : options_.purge_patterns)
            planned.emplace_back(Entry{.action = Action::purge,
                                       .name = purge_pattern(pattern, options_.dos)});
        for (const TreeFile* f : removes_)
            planned.emplace_back(
                Entry{.action = Action::remove, .name = stored(f->name), .old_size = f->size});
        for (const TreeFile* f : adds_)
            planned.push_back(add(*f, false, false));
        for (Job& job : jobs) {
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
                p.ops = std::move(job.ops);
                p.crc = job.crc;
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
                        .bounded = bounded});
        p.source = &f;
        p.read_for_delta = read_for_delta;
        return p;
    }

    void check_new_file(const TreeFile& f)
    {
        const std::string where = f.path.string();
        if (f.size > longest_file)
            problems_.push_back(where + ": " + std::to_string(f.size) +
                                " bytes; the archive holds files of less than 2^31 bytes");
        if (f.time < std::numeric_limits<std::int32_t>::min() ||
            f.time > std::numeric_limits<std::int32_t>::max())
            problems_.push_back(where + ": its modification time is outside the archive's "
                                "32-bit seconds since 1970 (1901 to 2038)");
        if (upper(f.name) == upper(TEMP_FILE_NAME))
            problems_.push_back(where + ": the patcher rebuilds every patched file under this "
                                "name, so a patched directory cannot keep it");
    }

    // A purge runs on the patched directory: it must not take a file that
    // the new tree holds.
    void check_purges()
    {
        for (const std::string& given : options_.purge_patterns) {
            const std::string pattern = purge_pattern(given, options_.dos);
            const std::string directory = upper(parent_level(pattern));
            const std::string last(last_level(pattern));
            for (const TreeFile& f : new_.files) {
                if (upper(parent_level(f.name)) != directory)
                    continue;
                const std::string name(last_level(f.name));
                if (dos_name_matches(last.c_str(), name.c_str()) && !purge_spares(name.c_str()))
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
    std::set<const TreeFile*> paired_;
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
    const auto dot = component.find('.');
    const std::string_view base = component.substr(0, dot);
    const std::string_view extension =
        dot == std::string_view::npos ? std::string_view{} : component.substr(dot + 1);
    if (base.empty())
        return "nothing before its dot";
    if (extension.find('.') != std::string_view::npos)
        return "more than one dot";
    if (dot != std::string_view::npos && extension.empty())
        return "it ends in a dot";
    if (base.size() > 8)
        return "a base of " + std::to_string(base.size()) + " characters; DOS allows 8";
    if (extension.size() > 3)
        return "an extension of " + std::to_string(extension.size()) +
               " characters; DOS allows 3";
    constexpr std::string_view allowed_signs = "!#$%&'()-@^_`{}~";
    for (const char c : component) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '.' || byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
            (c >= 'a' && c <= 'z') || allowed_signs.find(c) != std::string_view::npos)
            continue;
        if (byte >= 0x20 && byte < 0x7F)
            return std::string("the character '") + c + "', which DOS names cannot hold";
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", byte);
        return std::string("the byte ") + code + ", which DOS names cannot hold";
    }
    const std::string device = upper(base);
    static const std::set<std::string, std::less<>> devices = {
        "AUX",  "CLOCK$", "CON",  "NUL",  "PRN",  "COM1", "COM2", "COM3", "COM4",
        "COM5", "COM6",   "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4",
        "LPT5", "LPT6",   "LPT7", "LPT8", "LPT9"};
    if (devices.contains(device))
        return "the name of the DOS device " + device;
    return {};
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
            throw std::invalid_argument(in_quotes(parts[i]) + " is no DOS directory name: " +
                                        dos_name_problem(parts[i]));
    }
    return dos ? upper(pattern) : pattern;
}

BuiltPatch build_patch(const fs::path& old_root, const fs::path& new_root,
                       const BuildOptions& options)
{
    for (const std::string& pattern : options.purge_patterns)
        purge_pattern(pattern, options.dos);

    std::vector<std::string> problems;
    const Tree old_tree = scan_tree(old_root, options, problems);
    const Tree new_tree = scan_tree(new_root, options, problems);
    Planner planner(old_tree, new_tree, options, problems);
    planner.pair();
    if (!problems.empty())
        throw BuildError(std::move(problems));
    planner.warn_about_directories();
    planner.warn_about_stamp();

    std::vector<Job>& jobs = planner.jobs();
    Progress progress;
    progress.files_total = jobs.size() + planner.add_count();
    progress.bytes_total = planner.add_bytes();
    for (const Job& job : jobs)
        progress.bytes_total += job.new_file->size;
    Worker(jobs, options, progress).run();

    BuiltPatch result;
    Summary& summary = result.summary;
    for (const TreeFile& f : new_tree.files)
        summary.new_bytes += f.size;
    for (const Job& job : jobs)
        summary.bounded += job.bounded ? 1 : 0;

    std::vector<Planned> planned = planner.plan(jobs);
    ArchiveWriter archive(options.patch_number, header_note(options.first_note),
                          header_note(options.second_note));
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
            const MappedFile content(p.source->path, p.source->size);
            archive.add(e.name, e.time, content.bytes());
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
            // Written piece by piece with the CRC its check gave, so that
            // the old file is not read again.  The add-or-patch choice
            // counted on patch_body_size; the bytes must agree with it.
            archive.code(CMD_PATCH).counted_name(e.name);
            const std::size_t body_start = archive.bytes().size();
            archive.patch_header(e.time, static_cast<std::int32_t>(e.old_size), e.time);
            for (const PatchOp& op : p.ops) {
                if (const auto* copy = std::get_if<PatchOp::Copy>(&op.step))
                    archive.patch_copy(copy->offset, copy->length);
                else
                    archive.patch_insert(std::get<Bytes>(op.step));
            }
            archive.patch_end(p.crc);
            if (archive.bytes().size() - body_start != patch_body_size(p.ops))
                throw InternalError("the patch of " + e.name + " takes " +
                                    std::to_string(archive.bytes().size() - body_start) +
                                    " bytes, but its delta was counted at " +
                                    std::to_string(patch_body_size(p.ops)));
            summary.patched++;
            break;
        }
        }
        result.entries.push_back(std::move(p.entry));
    }
    archive.end();
    summary.unchanged = new_tree.files.size() - summary.added - summary.patched -
                        summary.touched;
    result.archive = archive.take();
    summary.archive_bytes = result.archive.size();
    return result;
}

}  // namespace vorn::maker
