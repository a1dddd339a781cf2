// The check vorn make runs on every patch executable before it ships it:
// the patcher's whole run over the overlay on OLD must leave NEW's tree
// (content and time of every file) and the stamp the run writes.  The
// files of OLD are seen as vorn make reads them, whatever their mode or DOS
// attributes.  Names compare without regard to case, as on the patcher's
// target; symbolic links, devices and directories are passed over, as the
// builder passes over them.
//
// NEW is read while the run goes on, and the files compared on up to `jobs`
// threads once it is over; the run itself is the patcher's, one thread.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "common/constants.h"
#include "maker/archive_reader.h"
#include "maker/host.h"
#include "platform/overlay/overlay.h"
#include "sim/sim.h"

namespace vorn::sim {

namespace {

namespace fs = std::filesystem;

// A regular file of NEW, as its directory's read gave it.
struct NewFile {
    std::string name;  // relative to NEW, '/' between levels
    fs::path path;
    std::uint64_t size = 0;
    std::int64_t seconds = 0;
};

// NEW's regular files below dir, as the builder reads them: links, devices
// and the like passed over, each entry asked about once.
void read_new(const fs::path& dir, const std::string& prefix, std::vector<NewFile>& files)
{
    std::vector<maker::DirectoryEntry> entries;
    if (const std::error_code error = maker::list_directory(dir, entries))
        throw std::system_error(error, "cannot read " + dir.string());
    for (const maker::DirectoryEntry& entry : entries) {
        const fs::path path = dir / entry.name;
        if (entry.error)
            throw std::system_error(entry.error, "cannot look at " + path.string());
        if (entry.facts.kind == maker::EntryKind::regular)
            files.push_back({prefix + entry.name, path, entry.facts.size, entry.facts.mtime});
        else if (entry.facts.kind == maker::EntryKind::directory)
            read_new(path, prefix + entry.name + "/", files);
    }
}

std::vector<NewFile> new_files(const fs::path& root)
{
    std::vector<NewFile> files;
    read_new(root, "", files);
    std::sort(files.begin(), files.end(),
              [](const NewFile& a, const NewFile& b) { return a.name < b.name; });
    return files;
}

// count bytes of fd from at into data: false when fewer are there.
bool read_fully(int fd, std::uint8_t* data, std::size_t count, std::uint64_t at)
{
    for (std::size_t got = 0; got < count;) {
        const long n = maker::read_at(fd, data + got, count - got, at + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether the view's file holds the bytes of NEW's file (open as fd),
// compared a piece at a time: neither is ever held whole.
bool same_content(const overlay::TreeEntry& entry, int fd, std::uint64_t size)
{
    bool same = true;
    std::uint64_t at = 0;
    std::vector<std::uint8_t> theirs;
    entry.read_content([&](std::span<const std::uint8_t> piece) {
        theirs.resize(piece.size());
        same = same && read_fully(fd, theirs.data(), piece.size(), at) &&
               std::memcmp(theirs.data(), piece.data(), piece.size()) == 0;
        at += piece.size();
    });
    return same && at == size;
}

// Whether two open files hold the same size bytes.
bool same_bytes(int a, int b, std::uint64_t size)
{
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    std::vector<std::uint8_t> x(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece)));
    std::vector<std::uint8_t> y(x.size());
    for (std::uint64_t at = 0; at < size; at += kPiece) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
        if (!read_fully(a, x.data(), count, at) || !read_fully(b, y.data(), count, at) ||
            std::memcmp(x.data(), y.data(), count) != 0)
            return false;
    }
    return true;
}

// A file opened to read, closed when it goes.
class Opened {
public:
    explicit Opened(const fs::path& path) : fd_(maker::open_to_read(path)) {}
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened()
    {
        if (fd_ >= 0)
            maker::close_file(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The release number the archive's header holds.
std::uint16_t patch_number(const std::string& patch)
{
    ArchiveHeader header{};
    std::ifstream in(patch, std::ios::binary);
    in.seekg(ARCHIVE_OFFSET);
    in.read(reinterpret_cast<char*>(&header), sizeof header);
    if (!in)
        throw std::runtime_error(patch + " holds no archive header");
    return header.patch_number;
}

std::string time_text(std::int64_t seconds)
{
    return maker::utc_time(static_cast<std::int32_t>(seconds));
}

// How a file of NEW and the view's file of its name differ: empty when
// they do not.  A file the run left as it lies on disk is looked at here,
// its status from the descriptor it is read through.
std::string difference(const NewFile& file, const overlay::TreeEntry& entry)
{
    const Opened theirs(file.path);
    std::int64_t seconds = entry.seconds;
    bool same = false;
    if (entry.on_disk) {
        const Opened ours(entry.disk);
        struct stat status {};
        if (ours.fd() < 0 || fstat(ours.fd(), &status) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot read " + entry.disk);
        seconds = status.st_mtim.tv_sec;
        same = theirs.fd() >= 0 && static_cast<std::uint64_t>(status.st_size) == file.size &&
               same_bytes(ours.fd(), theirs.fd(), file.size);
    } else {
        same = theirs.fd() >= 0 && entry.size == file.size &&
               same_content(entry, theirs.fd(), file.size);
    }
    if (!same)
        return file.name + ": other content";
    if (seconds != file.seconds)
        return file.name + ": time " + time_text(seconds) + ", not " + time_text(file.seconds);
    return {};
}

}  // namespace

void check(const std::string& old_dir, const std::string& new_dir, const std::string& patch,
           unsigned jobs)
{
    overlay::configure(
        overlay::Options{.keys = {}, .key_after = -1, .record = false, .plain_files = true});
    const std::uint16_t number = patch_number(patch);
    std::vector<NewFile> wanted;
    std::exception_ptr unread;
    std::thread reading;
    const auto read_all = [&] {
        try {
            wanted = new_files(new_dir);
        } catch (...) {
            unread = std::current_exception();
        }
    };
    if (jobs > 1)
        reading = std::thread(read_all);
    run_core(patch, old_dir, [&](int status) {
        if (reading.joinable())
            reading.join();
        else
            read_all();
        if (unread)
            std::rethrow_exception(unread);
        std::vector<std::string> differences;
        if (status != 0)
            differences.push_back("the run exits with status " + std::to_string(status) +
                                  " after printing:\n" + overlay::console_output());

        // The view's files by their names as the patcher compares them (the
        // first of each where two compare alike), each taken once.
        std::vector<overlay::TreeEntry> view;
        if (const auto host = overlay::host_directory(old_dir))
            view = overlay::tree(*host, true);
        std::unordered_map<std::string, std::size_t> by_key;
        by_key.reserve(view.size());
        for (std::size_t k = 0; k < view.size(); k++)
            by_key.emplace(overlay::folded(view[k].name), k);
        std::vector<bool> taken(view.size());
        const auto take = [&](const std::string& key) -> const overlay::TreeEntry* {
            const auto found = by_key.find(key);
            if (found == by_key.end() || taken[found->second])
                return nullptr;
            taken[found->second] = true;
            return &view[found->second];
        };

        const std::vector<std::uint8_t> stamp = {static_cast<std::uint8_t>(number & 0xFF),
                                                 static_cast<std::uint8_t>(number >> 8)};
        if (const overlay::TreeEntry* written = take(STAMP_FILE_NAME); written == nullptr)
            differences.push_back(std::string(STAMP_FILE_NAME) + ": not written");
        else if (written->content() != stamp || written->attributes != FA_HIDDEN)
            differences.push_back(std::string(STAMP_FILE_NAME) + ": not release " +
                                  std::to_string(number) + ", hidden");

        // Each file of NEW, by name, with the view's file of that name,
        // then the two compared on every thread there is.
        std::vector<const overlay::TreeEntry*> found(wanted.size());
        for (std::size_t i = 0; i < wanted.size(); i++) {
            const std::string key = overlay::folded(wanted[i].name);
            if (key != STAMP_FILE_NAME)
                found[i] = take(key);
        }
        overlay::write_out_contents();
        std::vector<std::string> found_different(wanted.size());
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::exception_ptr failure;
        const auto compare = [&] {
            for (std::size_t i; !failed && (i = next.fetch_add(1)) < wanted.size();) {
                if (!found[i])
                    continue;
                try {
                    found_different[i] = difference(wanted[i], *found[i]);
                } catch (...) {
                    if (!failed.exchange(true))
                        failure = std::current_exception();
                }
            }
        };
        {
            std::vector<std::jthread> helpers;
            for (unsigned t = 1; t < std::min<std::size_t>(jobs, wanted.size()); t++)
                helpers.emplace_back(compare);
            compare();
        }
        if (failure)
            std::rethrow_exception(failure);
        for (std::size_t i = 0; i < wanted.size(); i++) {
            if (overlay::folded(wanted[i].name) == STAMP_FILE_NAME)
                continue;
            if (!found[i])
                differences.push_back(wanted[i].name + ": missing");
            else if (!found_different[i].empty())
                differences.push_back(found_different[i]);
        }
        std::vector<std::pair<std::string, std::size_t>> left;
        for (const auto& [key, k] : by_key)
            if (!taken[k])
                left.emplace_back(key, k);
        std::sort(left.begin(), left.end());
        for (const auto& [key, k] : left)
            differences.push_back(view[k].name + ": not in NEW_DIR");

        for (const std::string& line : differences)
            std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        std::exit(differences.empty() ? 0 : 1);
    });
}

}  // namespace vorn::sim
