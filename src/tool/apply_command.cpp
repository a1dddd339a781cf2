// vorn apply: runs a patch executable's archive with the patcher's own core,
// whatever stub the executable carries, or with --dry-run tells what that
// run would do to the directory without changing anything.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive.h"
#include "common/constants.h"
#include "common/text.h"
#include "maker/archive_reader.h"
#include "maker/archive_writer.h"
#include "ops/ops.h"
#include "common/dos_names.h"
#include "platform/native.h"
#include "platform/platform.h"
#include "run/entry.h"
#include "run/stamp.h"
#include "tool/commands.h"

namespace vorn::tool {

namespace {

using maker::Archive;
using maker::ArchiveEntry;
using maker::PatchBody;
using maker::PatchStep;
using maker::counted;
using maker::crc_text;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kUsage = "usage: vorn apply PATCH [DIR] [--dry-run]\n";

// The patcher rebuilds a patched file in TEMP_FILE_NAME, directly in the
// target directory.
constexpr std::string_view kTempName = TEMP_FILE_NAME;

// ---- the run itself -------------------------------------------------------

// The patcher's own run, as the stub starts it but for the program path:
// PATCH as given, so that the messages name it so.
int apply(std::string_view patch, std::optional<std::string_view> dir)
{
    std::string program(patch);
    std::string directory(dir.value_or(""));
    std::vector<char*> argv = {program.data()};
    if (dir)
        argv.push_back(directory.data());
    argv.push_back(nullptr);
    return patcher_entry(static_cast<int>(argv.size() - 1), argv.data());
}

// ---- the imagined run -----------------------------------------------------

// What a file holds at one point of the imagined run: a file on disk, an
// add's content in the archive, or what a patch rebuilds from an earlier
// content.
struct Content {
    std::string host;
    std::span<const std::uint8_t> stored;
    std::shared_ptr<const Content> base;
    const PatchBody* patch = nullptr;
};

// The bytes of a content; file is the patch executable, where stored
// contents and inserted data lie.  Patches are rebuilt only after their
// copies were checked against the old length.
Bytes load(const Content& content, std::span<const std::uint8_t> file)
{
    if (content.patch == nullptr) {
        if (!content.host.empty())
            return maker::read_whole_file(content.host);
        return Bytes(content.stored.begin(), content.stored.end());
    }
    const Bytes old = load(*content.base, file);
    const std::span<const std::uint8_t> from_old(old);
    Bytes rebuilt;
    for (const PatchStep& step : content.patch->steps) {
        const auto piece = step.kind == PatchStep::Kind::copy
                               ? from_old.subspan(step.offset, step.length)
                               : file.subspan(step.offset, step.length);
        rebuilt.insert(rebuilt.end(), piece.begin(), piece.end());
    }
    return rebuilt;
}

struct FileState {
    enum class Kind { absent, file, directory, other };
    Kind kind = Kind::absent;
    bool read_only = false;
    std::uint64_t length = 0;
    std::shared_ptr<const Content> content;
    std::string host;  // where it lies, spelled as on disk or as the run makes it
};

// The target tree as the run would have left it so far: the disk, overlaid
// with what earlier entries did.  The patcher's names are case-blind, so
// the overlay is keyed by host paths with ASCII letters folded.  (Two files
// on disk whose names differ only in case share a key.)
class ImaginedTree {
public:
    // nullopt when the path does not fit the patcher's buffers.
    std::optional<FileState> at(const std::string& dos_path) const
    {
        char host[PATH_BUFFER_SIZE];
        if (resolve_host_path(dos_path.c_str(), host) != 0)
            return std::nullopt;
        if (const auto changed = changed_.find(folded(host)); changed != changed_.end())
            return changed->second;
        FileState state;
        state.host = host;
        struct stat status {};
        if (stat(host, &status) != 0)
            return state;
        if (S_ISDIR(status.st_mode)) {
            state.kind = FileState::Kind::directory;
        } else if (!S_ISREG(status.st_mode)) {
            state.kind = FileState::Kind::other;
        } else {
            state.kind = FileState::Kind::file;
            state.read_only = (status.st_mode & S_IWUSR) == 0;
            state.length = static_cast<std::uint64_t>(status.st_size);
            state.content = std::make_shared<Content>(Content{state.host, {}, nullptr, nullptr});
        }
        return state;
    }

    void set(FileState state) { changed_[folded(state.host)] = std::move(state); }

    // The host paths of the files the run has made or rewritten in the host
    // directory dir (ending in '/').
    std::vector<std::string> made_in(const std::string& dir) const
    {
        std::vector<std::string> paths;
        const std::string prefix = folded(dir);
        for (const auto& [key, state] : changed_)
            if (state.kind == FileState::Kind::file && key.starts_with(prefix) &&
                key.find('/', prefix.size()) == std::string::npos)
                paths.push_back(state.host);
        return paths;
    }

private:
    // A separator doubled where a target ending in one meets a name (the
    // purge's removal path) names the same place as a single one.
    static std::string folded(std::string_view path)
    {
        std::string key;
        for (const char c : path)
            if (c != '/' || key.empty() || key.back() != '/')
                key += ascii_upper(c);
        return key;
    }

    std::map<std::string, FileState> changed_;
};

struct Outcome {
    bool fails;
    std::string text;
};

Outcome works(std::string text) { return {false, std::move(text)}; }
Outcome fails(std::string text) { return {true, "would fail: " + std::move(text)}; }

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + maker::display_name(name);
    return text;
}

// The entries one after the other, each against the tree the entries
// before it would have left, with the patcher's rule that once a copy or a
// CRC check has failed no patch replaces its file any more.
class DryRun {
public:
    DryRun(std::span<const std::uint8_t> file, std::string target)
        : file_(file), target_(std::move(target))
    {
    }

    Outcome run(const ArchiveEntry& entry)
    {
        if (!entry.complete)
            return fails("the archive is broken inside this entry");
        switch (entry.code) {
        case CMD_ADD:
            return add(entry);
        case CMD_DELETE:
            return remove(entry.name);
        case CMD_PATCH:
            return patch(entry.name, *entry.patch);
        case CMD_TOUCH:
            return touch(entry.name, *entry.time);
        default:
            return purge(entry.name);
        }
    }

private:
    static constexpr auto kAbsent = FileState::Kind::absent;
    static constexpr auto kFile = FileState::Kind::file;
    static constexpr auto kDirectory = FileState::Kind::directory;

    std::optional<std::string> path_of(const std::string& name) const
    {
        char path[PATH_BUFFER_SIZE];
        if (join_path(path, sizeof path, target_.c_str(), name.c_str()) != 0)
            return std::nullopt;
        return std::string(path);
    }

    // The state at the target-relative name, or nullopt when its path is too
    // long for the patcher, which then stops the run.
    std::optional<FileState> state_of(const std::string& name) const
    {
        const auto path = path_of(name);
        return path ? tree_.at(*path) : std::nullopt;
    }

    static Outcome too_long() { return fails("its path is too long; the patcher would stop here"); }

    std::span<const std::uint8_t> bytes(std::uint64_t offset, std::uint64_t length) const
    {
        return file_.subspan(offset, length);
    }

    Outcome add(const ArchiveEntry& entry)
    {
        const auto now = state_of(entry.name);
        if (!now)
            return too_long();
        if (now->kind != kAbsent && now->kind != kFile)
            return fails("something that is no file has that name; the patcher would ask whether "
                         "to go on");
        if (now->kind == kFile && now->read_only)
            return fails("the existing file is read-only; the patcher would ask whether to go on");
        std::string made;
        if (now->kind == kAbsent) {
            // The directories on the name's path, outermost first, made as
            // the patcher makes them when it cannot create the file.
            for (std::size_t i = 1; i < entry.name.size(); i++) {
                if (entry.name[i] != '\\' && entry.name[i] != '/')
                    continue;
                const std::string prefix = entry.name.substr(0, i);
                auto dir = state_of(prefix);
                if (!dir)
                    return too_long();
                if (dir->kind == kDirectory)
                    continue;
                if (dir->kind != kAbsent)
                    return fails(maker::display_name(prefix) +
                                 " is no directory; the patcher would ask whether to go on");
                dir->kind = kDirectory;
                tree_.set(*dir);
                made += ", creating directory " + maker::display_name(prefix);
            }
        }
        FileState added;
        added.kind = kFile;
        added.length = *entry.length;
        added.host = now->host;
        if (now->kind == kAbsent) {
            // A new file takes the archive's spelling, also where the run
            // removed one of another spelling.
            const std::size_t cut = added.host.find_last_of('/') + 1;
            added.host = added.host.substr(0, cut) +
                         entry.name.substr(entry.name.find_last_of("\\/") + 1);
        }
        added.content = std::make_shared<Content>(
            Content{{}, bytes(entry.data_offset, *entry.length), nullptr, nullptr});
        tree_.set(added);
        return works("would be added (" + counted(*entry.length, "byte", "bytes") + ")" +
                     (now->kind == kFile ? ", replacing an existing file" : "") + made);
    }

    Outcome remove(const std::string& name)
    {
        auto now = state_of(name);
        if (!now)
            return too_long();
        switch (now->kind) {
        case kAbsent:
            return works("not present, nothing to delete");
        case kFile:
            if (now->read_only)
                return fails("present but read-only; the patcher leaves it");
            now->kind = kAbsent;
            tree_.set(*now);
            return works("present, would be deleted");
        default:
            return fails("present but no file; the patcher leaves it");
        }
    }

    Outcome touch(const std::string& name, std::int32_t time)
    {
        const auto now = state_of(name);
        if (!now)
            return too_long();
        if (now->kind != kFile)
            return fails("not present as a file; nothing would be touched");
        if (now->read_only)
            return fails("present but read-only; its time would stay");
        return works("present, would be touched to " + maker::utc_time(time));
    }

    bool holds(const FileState& state, std::uint64_t length, std::uint32_t stored_crc) const
    {
        return state.length == length &&
               maker::stored_crc(load(*state.content, file_)) == stored_crc;
    }

    Outcome patch(const std::string& name, const PatchBody& body)
    {
        const auto now = state_of(name);
        const auto temp = state_of(std::string(kTempName));
        if (!now || !temp)
            return too_long();
        const std::uint32_t stored = *body.stored_crc;
        if (now->kind != kFile)
            return fails("not present as a file; the patcher cannot open it for patching");
        if (now->length != body.old_length) {
            if (holds(*now, body.rebuilt_length, stored))
                return works("already at the new content (" +
                             counted(body.rebuilt_length, "byte", "bytes") +
                             "); the patcher would warn that its size changed and leave it");
            return fails("the old file has " + counted(now->length, "byte", "bytes") +
                         ", the patch expects " + std::to_string(body.old_length));
        }
        if (temp->kind != kAbsent && (temp->kind != kFile || temp->read_only))
            return fails("the temporary file " + std::string(kTempName) +
                         " cannot be made; the patcher would ask whether to go on");

        const std::string old_text = "old file present with the right length (" +
                                     counted(now->length, "byte", "bytes") + ")";
        const Bytes old = load(*now->content, file_);
        uLong crc = crc32_z(0, nullptr, 0);
        for (const PatchStep& step : body.steps) {
            std::span<const std::uint8_t> piece;
            if (step.kind == PatchStep::Kind::insert) {
                piece = bytes(step.offset, step.length);
            } else if (step.length > 0 && step.offset + step.length > old.size()) {
                failed_ = true;
                return fails(old_text + ", but a copy reaches past its end");
            } else if (step.length > 0) {
                piece = std::span<const std::uint8_t>(old).subspan(step.offset, step.length);
            }
            crc = crc32_z(crc, piece.data(), piece.size());
        }
        const auto rebuilt_crc = static_cast<std::uint32_t>(~crc);
        if (rebuilt_crc != stored) {
            failed_ = true;
            return fails(old_text + ", but the rebuilt file's CRC does not check (" +
                         crc_text(rebuilt_crc) + " != " + crc_text(stored) + ")" +
                         (holds(*now, body.rebuilt_length, stored)
                              ? "; the file already holds the new content"
                              : ""));
        }
        const std::string checked = old_text + "; the rebuilt file's CRC checks (" +
                                    counted(body.rebuilt_length, "byte", "bytes") + ")";
        if (failed_)
            return fails(checked +
                         ", but an earlier entry failed, so the patcher keeps the old file");
        FileState rebuilt;
        rebuilt.kind = kFile;
        rebuilt.length = body.rebuilt_length;
        rebuilt.content = std::make_shared<Content>(Content{{}, {}, now->content, &body});
        if (now->read_only) {
            // The old file cannot be removed, so the rebuilt one stays under
            // the temporary name.
            rebuilt.host = temp->host;
            tree_.set(rebuilt);
            return fails(checked + ", but the old file is read-only, so the patcher cannot "
                                   "replace it");
        }
        rebuilt.host = now->host;
        tree_.set(rebuilt);
        return works(checked + "; would be patched");
    }

    Outcome purge(const std::string& pattern)
    {
        const auto search = path_of(pattern);
        char host[PATH_BUFFER_SIZE];
        if (!search || resolve_host_path(search->c_str(), host) != 0)
            return too_long();
        const std::size_t cut = pattern.find_last_of("\\/") + 1;  // 0 without a separator
        const std::string subdirectory = pattern.substr(0, cut);
        const std::string host_dir(host, std::string_view(host).find_last_of('/') + 1);

        // What the patcher's search would return: the ordinary files on
        // disk, as far as the run has not removed them, and the files the
        // run has made there, in ascending byte order.
        std::vector<std::string> found;
        FindRecord record;
        if (find_first(search->c_str(), 0, &record) == 0)
            do
                found.emplace_back(record.name);
            while (find_next(&record) == 0);
        for (const std::string& made : tree_.made_in(host_dir)) {
            const std::string name = made.substr(made.find_last_of('/') + 1);
            if (dos_name_matches(pattern.substr(cut).c_str(), name.c_str()))
                found.push_back(name);
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());

        std::vector<std::string> deleted;
        std::vector<std::string> spared;
        std::vector<std::string> left;
        for (const std::string& name : found) {
            // The path the patcher removes: always a `\` behind the target.
            const std::string removal =
                (target_.empty() ? "" : target_ + "\\") + subdirectory + name;
            auto now = tree_.at(removal);
            if (!now)
                return too_long();
            if (now->kind != kFile)
                continue;
            if (purge_spares(name.c_str())) {
                spared.push_back(name);
            } else if (now->read_only) {
                left.push_back(name);
            } else {
                deleted.push_back(name);
                now->kind = kAbsent;
                tree_.set(*now);
            }
        }
        if (deleted.empty() && spared.empty() && left.empty())
            return works("no file matches");
        std::string text;
        if (!deleted.empty())
            text = "would delete " + joined(deleted);
        if (!spared.empty())
            text += (text.empty() ? "" : "; ") + ("would spare " + joined(spared));
        if (left.empty())
            return works(text);
        return fails("the patcher leaves read-only " + joined(left) +
                     (text.empty() ? "" : "; " + text));
    }

    std::span<const std::uint8_t> file_;
    std::string target_;
    ImaginedTree tree_;
    bool failed_ = false;  // the run's failure flag
};

// Prints the report; 0 when the run would go through cleanly, 1 otherwise.
int dry_run(std::string_view patch, std::optional<std::string_view> dir)
{
    std::string target;
    if (dir) {
        target = *dir;
    } else {
        char cwd[PATH_BUFFER_SIZE];
        if (current_directory(cwd) == 0)
            target = cwd;
    }
    std::string out = "dry run of " + std::string(patch) + " on '" + target +
                      "'; nothing is changed\n";
    const auto stop = [&](const std::string& reason) {
        out += "verdict: would stop before any entry: " + reason + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 1;
    };

    Bytes file;
    try {
        file = maker::read_whole_file(std::string(patch));
    } catch (const std::system_error& error) {
        out += std::string("archive: ") + error.what() + "\n";
        return stop("the patcher cannot open " + std::string(patch));
    }
    const Archive archive = maker::read_archive(file);
    if (!archive.has_stub()) {
        out += "archive: a bare archive, without a stub\n";
        return stop("the patcher finds its archive only behind a stub");
    }
    if (!archive.first_path) {
        out += "archive: broken at offset " + std::to_string(archive.problem->offset) + ": " +
               archive.problem->what + "\n";
        return stop(std::string(patch) + " holds no patch archive");
    }
    std::size_t entries = 0;
    for (const ArchiveEntry& entry : archive.entries)
        entries += entry.code != CMD_END;
    out += "archive: patch " + std::to_string(*archive.patch_number) + ", " +
           counted(entries, "entry", "entries") + "\n";

    const std::int16_t stamp = read_patch_number(target.c_str());
    if (stamp == -1) {
        out += "stamp: the directory cannot be listed\n";
        return stop("Cannot find directory '" + target + "'");
    }
    const auto stamped = static_cast<std::uint16_t>(stamp);
    const auto next = static_cast<std::uint16_t>(stamped + 1);
    const bool asks = stamp != 0 && next != *archive.patch_number;
    if (stamp == 0) {
        out += "stamp: none; any patch number is accepted\n";
    } else if (!asks) {
        out += "stamp: " + std::to_string(stamped) + "; patch " +
               std::to_string(*archive.patch_number) + " follows it\n";
    } else {
        char question[96];
        std::snprintf(question, sizeof question,
                      "Directory already patched, next patch will be xxxxx%03d", next);
        out += "stamp: " + std::to_string(stamped) + "; the patcher would ask whether to go on: " +
               question + "\n";
    }

    DryRun run(file, target);
    std::size_t failures = 0;
    for (const ArchiveEntry& entry : archive.entries) {
        if (entry.code == CMD_END)
            continue;
        const Outcome outcome = run.run(entry);
        failures += outcome.fails;
        std::string kind(maker::command_name(entry.code));
        kind.resize(6, ' ');
        out += kind + " " + maker::display_name(entry.name) + ": " + outcome.text + "\n";
    }
    if (archive.problem)
        out += "broken at offset " + std::to_string(archive.problem->offset) + ": " +
               archive.problem->what + "\n";

    const bool clean = !asks && failures == 0 && !archive.problem;
    if (clean) {
        out += "verdict: would apply cleanly\n";
    } else {
        out += "verdict: ";
        if (asks)
            out += "the patcher would ask before the first entry; ";
        out += std::to_string(failures) + " of " + counted(entries, "entry", "entries") +
               " would fail";
        if (archive.problem)
            out += "; the archive is broken at offset " + std::to_string(archive.problem->offset);
        out += "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return clean ? 0 : 1;
}

int run(Args args)
{
    bool dry = false;
    bool options_done = false;
    std::vector<std::string_view> operands;
    for (std::string_view arg : args) {
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg == "--dry-run") {
            dry = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "vorn apply: unknown option '%.*s'\n%.*s",
                         static_cast<int>(arg.size()), arg.data(),
                         static_cast<int>(kUsage.size()), kUsage.data());
            return 2;
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.empty() || operands.size() > 2) {
        std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
        return 2;
    }
    const std::optional<std::string_view> dir =
        operands.size() == 2 ? std::optional(operands[1]) : std::nullopt;
    return dry ? dry_run(operands[0], dir) : apply(operands[0], dir);
}

}  // namespace

extern const Command apply_command{
    "apply",
    "apply a patch executable to a directory, or tell what that would do",
    "usage: vorn apply PATCH [DIR] [--dry-run]\n"
    "\n"
    "Applies the patch executable PATCH to DIR (without DIR, to the current\n"
    "directory) natively, whatever stub it carries, a DOS one included: the\n"
    "patcher's own run, with its output, its question and its exit status, the\n"
    "program path in its messages being PATCH as given.\n"
    "\n"
    "  --dry-run   change nothing; tell for each entry what the run would do\n"
    "              (add, replace, delete, touch, patch after checking the old\n"
    "              length and the rebuilt file's CRC outside the tree, or find\n"
    "              the file already at its new content; purge, naming the\n"
    "              files), what the stamp says and whether the patcher would\n"
    "              ask, then a verdict; exit status 0 when the run would be\n"
    "              clean, 1 otherwise\n",
    run};

}  // namespace vorn::tool
