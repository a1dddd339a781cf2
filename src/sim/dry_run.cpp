// The dry run: the patcher's own run over the overlay, every question
// answered y so that each entry is seen, then a report made from what the
// run did.  The record is cut into entries by where the run read the
// archive: a call belongs to the entry whose command the run read last.
#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "archive/archive.h"
#include "common/constants.h"
#include "common/text.h"
#include "maker/archive_reader.h"
#include "ops/ops.h"
#include "platform/overlay/overlay.h"
#include "platform/platform.h"
#include "run/stamp.h"
#include "sim/sim.h"

namespace vorn::sim {

namespace {

using maker::Archive;
using maker::ArchiveEntry;
using maker::counted;
using maker::display_name;
using overlay::Call;
using overlay::Event;
using Kind = overlay::Look::Kind;

// What the run did while it stood at one entry, or before the first.
struct Segment {
    // Borrowed pointers into overlay::record(), in recorded order; the record must not change
    // while a Segment is in use.
    std::vector<const Event*> events;
    std::string output;  // what it printed meanwhile

    // Without a path the first event of that call matches, whatever it names; nullptr when the
    // segment has none, which callers read as "the run never did this here".
    const Event* first(Call call, const std::string& path = {}) const
    {
        for (const Event* e : events)
            if (e->call == call && (path.empty() || e->path == path))
                return e;
        return nullptr;
    }
    // Searches from the end, so that where the run made the same call more than once its final
    // answer is the one judged.
    const Event* last(Call call, const std::string& path = {}) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if ((*it)->call == call && (path.empty() || (*it)->path == path))
                return *it;
        return nullptr;
    }
    // replace_file's events by the path put in place.
    const Event* last_put(const std::string& target) const
    {
        // For replace_file the destination is in other, not in path, so last() cannot be used to
        // find it.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if ((*it)->call == Call::replace_file && (*it)->other == target)
                return *it;
        return nullptr;
    }
    bool printed(std::string_view text) const { return output.find(text) != std::string::npos; }
    // One key read is enough to know that the patcher put a question; the answer itself is not
    // looked at.
    bool asked() const { return first(Call::read_key) != nullptr; }
    bool stopped() const { return first(Call::end_process) != nullptr; }
    bool empty() const { return events.empty(); }
};

// The text of the last error the patcher printed, without its "*ERROR: "
// (or "*ERROR (n): ") and its line end.
std::string error_message(const std::string& output)
{
    // Searching from the end picks the latest error, since a segment's output may hold several.
    const std::size_t at = output.rfind("*ERROR");
    if (at == std::string::npos)
        return "the patcher stops";
    // The colon is sought from the marker on, which steps over a number in brackets as well.
    const std::size_t start = output.find(": ", at);
    const std::size_t end = output.find('\n', start);
    // For "*ERROR: full\n" at 0, start is 6 and end 12, so 12 - 6 - 2 = 4 characters, "full", are
    // taken. Without a line end the npos count takes all the rest.
    return output.substr(start + 2, end == std::string::npos ? end : end - start - 2);
}

// The judgement on one entry: fails feeds the report's count of failures, text is what follows the
// entry's name on its line.
struct Outcome {
    bool fails;
    std::string text;
};

Outcome works(std::string text)
{
    return {false, std::move(text)};
}
// The prefix is added here, so callers hand over the bare reason.
Outcome fails(std::string text)
{
    return {true, "would fail: " + std::move(text)};
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + display_name(name);
    return text;
}

// Turns one entry and its segment into an Outcome, from the recorded events alone. Events are
// found by exact path, so each method first spells the entry's name as a full path with path_of.
class Judge {
public:
    explicit Judge(std::string target) : target_(std::move(target)) {}

    Outcome judge(const ArchiveEntry& entry, const Segment& s) const
    {
        // This test must stay first: the methods below dereference the entry's length, time or
        // patch without asking whether it is there, and an incomplete entry may come with no
        // events at all.
        if (!entry.complete)
            return fails("the archive is broken inside this entry");
        // Comes before the look at the command because a run that ended inside the entry leaves
        // its calls unfinished, and the printed error tells more than they do.
        if (s.stopped())
            return fails("the patcher would stop here: " + error_message(s.output));
        switch (entry.code) {
        case CMD_ADD:
            return add(entry, s);
        case CMD_DELETE:
            return remove(entry.name, s);
        case CMD_PATCH:
            return patch(entry, s);
        case CMD_TOUCH:
            return touch(entry, s);
        default:
            // What is left is taken for a purge; report has already passed over CMD_END, so it
            // does not arrive here.
            return purge(s);
        }
    }

private:
    std::string path_of(const std::string& name) const
    {
        char path[PATH_BUFFER_SIZE];
        // When the joined path does not fit the buffer, the bare name stands in for it.
        return join_path(path, sizeof path, target_.c_str(), name.c_str()) == 0 ? path : name;
    }

    // A directory the run made on the way to name, as the archive spells it.
    std::string made_directory(const std::string& made, const std::string& name) const
    {
        // The length of what path_of puts before the name. If "a/b.txt" becomes "/g/a/b.txt",
        // start is 10 - 7 = 3, and the made directory "/g/a" is shown as "a".
        const std::size_t start = path_of(name).size() - name.size();
        // A directory no longer than that prefix is not below the target, so it is shown whole.
        return made.size() > start ? made.substr(start) : made;
    }

    Outcome add(const ArchiveEntry& entry, const Segment& s) const
    {
        const std::string path = path_of(entry.name);
        // A file with content comes from the temp file; an empty one is
        // made in its place.
        const Event* put = s.last_put(path);
        // Only a zero length looks for create_file on the target itself; for any other length made
        // stays null and the replace decides.
        const Event* made = *entry.length == 0 ? s.first(Call::create_file, path) : nullptr;
        // The two calls report success differently: create_file by any result not below 0,
        // replace_file by exactly 0.
        const bool placed =
            made != nullptr ? made->result >= 0 : put != nullptr && put->result == 0;
        if (placed) {
            std::string text = "would be added (" + counted(*entry.length, "byte", "bytes") + ")";
            // The look tells what stood at the name when the call was made; for a replace that is
            // other_look, the look at the destination.
            if ((made != nullptr ? made->look.kind : put->other_look.kind) == Kind::file)
                text += ", replacing an existing file";
            for (const Event* e : s.events)
                if (e->call == Call::make_directory && e->result == 0)
                    text +=
                        ", creating directory " + display_name(made_directory(e->path, entry.name));
            return works(text);
        }
        const std::string asks = "; the patcher would ask whether to go on";
        // From here on the entry has failed, and the reasons are tried from the target file
        // outwards: the file, the directories on its way, then the temp file.
        if (const Event* can = s.last(Call::can_create_file, path);
            can != nullptr && can->result != 0) {
            if (can->look.kind == Kind::file)
                return fails("the existing file is read-only" + asks);
            // A missing file or a link does not explain the refusal by itself, so those two go on
            // to the directories.
            if (can->look.kind != Kind::missing && can->look.kind != Kind::link)
                return fails("something that is no file has that name" + asks);
            // A make_directory that failed although something stands at its path means a thing
            // other than a directory blocks the way, and that name is the one worth reporting.
            for (const Event* e : s.events)
                if (e->call == Call::make_directory && e->result != 0 &&
                    e->look.kind != Kind::missing)
                    return fails(display_name(made_directory(e->path, entry.name)) +
                                 " is no directory" + asks);
            return fails("its directory cannot be made" + asks);
        }
        if (const Event* temp = s.first(Call::create_file, path_of(TEMP_FILE_NAME));
            temp != nullptr && temp->result < 0)
            return fails(temp_refused() + asks);
        return fails("its content does not reach the file");
    }

    std::string temp_refused() const
    {
        return "the temporary file " + std::string(TEMP_FILE_NAME) + " cannot be made";
    }

    Outcome remove(const std::string& name, const Segment& s) const
    {
        const std::string path = path_of(name);
        const Event* removed = s.first(Call::remove_file, path);
        if (removed != nullptr && removed->result == 0)
            return works("present, would be deleted");
        // Asked when the removal did not succeed: a result other than 0 means no file is there,
        // which is all a delete wants, so it counts as working.
        const Event* left = s.first(Call::no_file_at, path);
        if (left == nullptr || left->result != 0) {
            // The failed removal's own look separates a name that is absent from one held by
            // something that is no file, such as a directory.
            if (removed == nullptr || removed->look.kind == Kind::missing)
                return works("not present, nothing to delete");
            return works("present but no file; the patcher leaves it");
        }
        // The call could not confirm that the file is absent, yet the look sees nothing: the path
        // itself could not be searched.
        if (left->look.kind == Kind::missing)
            return fails("a directory on its way cannot be looked into; the patcher cannot tell");
        if (left->look.kind == Kind::other)
            return fails("present but neither file nor directory; the patcher leaves it");
        if (left->look.read_only)
            return fails("present but read-only; the patcher leaves it");
        return fails("present, but the patcher cannot delete it");
    }

    Outcome touch(const ArchiveEntry& entry, const Segment& s) const
    {
        const Event* timed = s.first(Call::set_file_time, path_of(entry.name));
        if (timed != nullptr && timed->result == 0)
            return works("present, would be touched to " + maker::utc_time(*entry.time));
        // No such call in the segment is treated like a missing file.
        const Kind kind = timed != nullptr ? timed->look.kind : Kind::missing;
        if (kind == Kind::link)
            return fails("a symbolic link; the patcher leaves its time");
        if (kind != Kind::file)
            return fails("not present as a file; nothing would be touched");
        // timed cannot be null here: without an event kind is missing, and the test above has
        // returned.
        if (timed->look.read_only)
            return fails("present but read-only; its time would stay");
        return fails("present, but its time cannot be set");
    }

    // By what the run says the Patch came to (the outcome the core leaves
    // in run_state, as the entry's last call saw it), and what the calls
    // found on the way.
    Outcome patch(const ArchiveEntry& entry, const Segment& s) const
    {
        const maker::PatchBody& body = *entry.patch;
        const std::string path = path_of(entry.name);
        const Event* opened = s.first(Call::open_for_reading, path);
        // Stays 0 when the run made no such call; the texts built from it below are used only for
        // outcomes that the switch selects.
        const std::uint64_t length = opened != nullptr ? opened->look.length : 0;
        const std::string old_text =
            "old file present with the right length (" + counted(length, "byte", "bytes") + ")";
        const std::string checked = old_text + "; the rebuilt file's CRC checks (" +
                                    counted(body.rebuilt_length, "byte", "bytes") + ")";
        const std::string up_to_date =
            "already at the new content (" + counted(length, "byte", "bytes") + ")";
        // Needs a segment with at least one event. report passes an empty one only for an
        // incomplete entry, and judge turns that away before coming here.
        const Event& last = *s.events.back();
        switch (last.patch_outcome) {
        case OUTCOME_PATCHED:
            return works(checked + "; would be patched");
        case OUTCOME_UP_TO_DATE:
            return works(up_to_date + "; the patcher would only set its time");
        case OUTCOME_UNTIMED:
            return fails(up_to_date + ", but its time cannot be set");
        case OUTCOME_NOT_OPENED:
            return fails("not present as a file; the patcher cannot open it for patching");
        case OUTCOME_SIZE_CHANGED:
            return fails("the old file has " + counted(length, "byte", "bytes") +
                         ", the patch expects " + std::to_string(body.old_length));
        case OUTCOME_TEMP_REFUSED:
            return fails(temp_refused() + "; the patcher would ask whether to go on");
        case OUTCOME_READ_FAILED:
            return fails(old_text + ", but a copy reaches past its end");
        case OUTCOME_CRC_FAILED:
            return fails(old_text + ", but the rebuilt file's CRC does not check (" +
                         maker::crc_text(last.crc_register) +
                         " != " + maker::crc_text(body.stored_crc.value_or(0)) + ")");
        case OUTCOME_WRITE_FAILED:
            return fails(old_text + ", but the rebuilt file cannot be written");
        case OUTCOME_CUT_SHORT:
            return fails(old_text + ", but the patch list is cut short");
        case OUTCOME_KEPT:
            return fails(checked +
                         ", but an earlier entry failed, so the patcher keeps the old file");
        // The remaining outcomes mean that the rebuilt file was good but did not take the old
        // one's place; the look at the destination tells whether its read-only mark is the reason.
        default:
            if (const Event* put = s.last_put(path); put != nullptr && put->other_look.read_only)
                return fails(checked +
                             ", but the old file is read-only, so the patcher cannot replace it");
            return fails(checked + ", but the patcher cannot put it in the old file's place");
        }
    }

    // The names the search found, each followed by its removal unless the
    // purge spares it.
    Outcome purge(const Segment& s) const
    {
        // Each name found ends in exactly one of these four lists; only the last two make the
        // purge a failure.
        std::vector<std::string> deleted;
        std::vector<std::string> spared;
        std::vector<std::string> left;
        std::vector<std::string> left_read_only;
        // The name found last whose fate is still open, or null; it points into the event's own
        // path.
        const std::string* found = nullptr;
        // A name still open when the next one is found, or when the events end, had no removal
        // tried, so it was spared.
        const auto settle = [&] {
            if (found != nullptr)
                spared.push_back(*found);
            found = nullptr;
        };
        if (const Event* first = s.first(Call::find_first);
            first != nullptr && first->result == FIND_DENIED)
            return fails(
                "its directory cannot be looked into; the patcher cannot tell what matches");
        // For example find a, find b, remove b (0), find c, remove c (refused, read-only): a is
        // spared when b is found, b is deleted, c goes to left_read_only.
        for (const Event* e : s.events) {
            if ((e->call == Call::find_first || e->call == Call::find_next) && e->result == 0) {
                settle();
                found = &e->path;
            } else if (e->call == Call::remove_file && found != nullptr) {
                if (e->result == 0)
                    deleted.push_back(*found);
                else
                    (e->look.read_only ? left_read_only : left).push_back(*found);
                // Cleared so that the next settle does not list the same name again as spared.
                found = nullptr;
            }
        }
        // The last name has no later find to settle it.
        settle();
        if (deleted.empty() && spared.empty() && left.empty() && left_read_only.empty())
            return works("no file matches");
        std::string text;
        if (!deleted.empty())
            text = "would delete " + joined(deleted);
        if (!spared.empty())
            text += (text.empty() ? "" : "; ") + ("would spare " + joined(spared));
        if (left.empty() && left_read_only.empty())
            return works(text);
        std::string leaves;
        if (!left_read_only.empty())
            leaves = "the patcher leaves read-only " + joined(left_read_only);
        if (!left.empty())
            leaves += (leaves.empty() ? "" : "; ") + ("the patcher cannot delete " + joined(left));
        // What stays behind leads the text, since it is the reason for the failure; the deletions
        // and spared names follow.
        return fails(leaves + (text.empty() ? "" : "; " + text));
    }

    std::string target_;
};

// The record cut into the time before the first entry and one segment per
// entry of the archive.
std::vector<Segment> segments(const std::vector<ArchiveEntry>& entries)
{
    // Must ascend for the binary search below, which holds as long as the entries are in archive
    // order.
    std::vector<std::uint64_t> offsets;
    for (const ArchiveEntry& entry : entries)
        offsets.push_back(entry.offset);
    // Slot 0 is the time before the first entry, so entry i has slot i + 1.
    std::vector<Segment> cut(entries.size() + 1);
    const std::string& output = overlay::console_output();
    std::size_t printed = 0;
    for (const Event& e : overlay::record()) {
        std::size_t index = 0;
        // Counts the entries that start at or before the read position. With offsets 100, 150 and
        // 300, a position of 150 gives 2, the second entry's slot, and 149 gives 1. A negative
        // position stays in slot 0.
        if (e.archive_at >= 0)
            index = static_cast<std::size_t>(
                std::upper_bound(offsets.begin(), offsets.end(),
                                 static_cast<std::uint64_t>(e.archive_at)) -
                offsets.begin());
        cut[index].events.push_back(&e);
        // e.printed is the length of the output when the call was recorded, so text goes to the
        // segment of the first event after it: from 40 to 55, fifteen characters are added.
        cut[index].output += output.substr(printed, e.printed - printed);
        printed = e.printed;
    }
    return cut;
}

std::string stamp_line(std::int16_t stamp, std::uint16_t number, const Segment& before)
{
    // Numbers above 32767 arrive negative; the cast restores them for printing, -2 becoming 65534.
    const auto stamped = static_cast<std::uint16_t>(stamp);
    if (stamp == -1)
        return "stamp: the directory cannot be listed";
    // Tested before the plain cases, because a question before the first entry means the patcher
    // did not simply accept the stamp.
    if (before.asked())
        return "stamp: " + std::to_string(stamped) +
               "; the patcher would ask whether to go on: " + error_message(before.output);
    if (stamp == 0)
        return "stamp: none; any patch number is accepted";
    return "stamp: " + std::to_string(stamped) + "; patch " + std::to_string(number) +
           " follows it";
}

// Whether the run's end wrote the stamp: its temp file made and put in the
// stamp's place; nullopt where the run never got there.
std::optional<bool> stamp_written(const std::string& target)
{
    char temp[PATH_BUFFER_SIZE];
    char stamp[PATH_BUFFER_SIZE];
    if (join_path(temp, sizeof temp, target.c_str(), STAMP_TEMP_NAME) != 0 ||
        join_path(stamp, sizeof stamp, target.c_str(), STAMP_FILE_NAME) != 0)
        return std::nullopt;
    // Later events overwrite earlier ones: a temp file that was made sets true, and a replace that
    // then fails turns it to false.
    std::optional<bool> written;
    for (const Event& e : overlay::record()) {
        if (e.call == Call::create_file && e.path == temp)
            written = e.result >= 0;
        else if (e.call == Call::replace_file && e.other == stamp)
            written = e.result == 0;
    }
    return written;
}

// Builds everything after the archive line: the stamp, one line per entry, the remarks and the
// verdict, which comes last because it sums up the rest.
std::string report(const Archive& archive, const std::string& target, std::int16_t stamp)
{
    const std::vector<Segment> cut = segments(archive.entries);
    const Segment& before = cut[0];
    std::string out = stamp_line(stamp, *archive.patch_number, before) + "\n";
    if (before.stopped())
        return out + "verdict: would stop before any entry: " + error_message(before.output) + "\n";

    const Judge judge(target);
    std::size_t entries = 0;
    std::size_t failures = 0;
    std::optional<std::string> stopped_at;
    std::vector<std::string> unchecked;
    for (std::size_t i = 0; i < archive.entries.size(); i++) {
        const ArchiveEntry& entry = archive.entries[i];
        // The end marker is not reported or counted but keeps its slot in cut, so i + 1 stays
        // right for every entry.
        if (entry.code == CMD_END)
            continue;
        entries++;
        std::string kind(maker::command_name(entry.code));
        // Pads the command name to six characters so that the entry names line up.
        kind.resize(6, ' ');
        const Segment& s = cut[i + 1];
        std::string text;
        // A complete entry without a single event was never begun. An incomplete one is judged
        // even so, to be reported as broken, unless the run stopped earlier.
        if (stopped_at || (s.empty() && entry.complete)) {
            text = "not reached; the run stops before it";
        } else {
            const Outcome outcome = judge.judge(entry, s);
            failures += outcome.fails;
            text = outcome.text;
            if (s.stopped())
                stopped_at = entry.name;
        }
        // Depends on the entry alone, not on its outcome: adds that failed or were not reached are
        // listed too.
        if (entry.code == CMD_ADD && entry.complete && *entry.length > 0)
            unchecked.push_back(entry.name);
        out += kind + " " + display_name(entry.name) + ": " + text + "\n";
    }
    if (archive.problem)
        out += "broken at offset " + std::to_string(archive.problem->offset) + ": " +
               archive.problem->what + "\n";
    if (!unchecked.empty())
        out += "unchecked: " + joined(unchecked) + " (added whole, an add carries no CRC)\n";

    // Comparing the optional with false leaves out nullopt, so a run that never came to write its
    // stamp is not reported as having failed to.
    const bool unstamped = !stopped_at && stamp_written(target) == false;
    if (unstamped)
        out += "stamp: " + std::string(STAMP_FILE_NAME) +
               " cannot be written; the directory would keep its former stamp\n";
    const bool asks = before.asked();
    // dry_run recognises success by this exact line at the end of the report; a change to the
    // wording must be made in both places.
    if (!asks && failures == 0 && !archive.problem && !stopped_at && !unstamped)
        return out + "verdict: would apply cleanly\n";
    out += "verdict: ";
    if (asks)
        out += "the patcher would ask before the first entry; ";
    out += std::to_string(failures) + " of " + counted(entries, "entry", "entries") + " would fail";
    if (unstamped)
        out += "; the stamp would not be written";
    if (archive.problem)
        out += "; the archive is broken at offset " + std::to_string(archive.problem->offset);
    if (stopped_at)
        out += "; the run would stop at " + display_name(*stopped_at);
    return out + "\n";
}

// Ends the process, with status 0 only for a clean result; callers rely on it not returning.
[[noreturn]] void print_and_end(const std::string& text, bool clean)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(clean ? 0 : 1);
}

}  // namespace

void dry_run(const std::string& patch, const std::optional<std::string>& dir)
{
    // Keeps no record and supplies no keys: this setting serves only the preparations, up to the
    // reading of the stamp.
    overlay::configure(overlay::Options{.keys = {}, .key_after = -1, .record = false});
    std::string target;
    if (dir) {
        target = *dir;
    } else {
        char cwd[PATH_BUFFER_SIZE];
        if (current_directory(cwd) == 0)
            target = cwd;
    }
    std::string out = "dry run of " + patch + " on '" + target + "'; nothing is changed\n";
    // Does not return, since print_and_end exits; the code after each call counts on that, for
    // instance when it dereferences what the archive would lack.
    const auto stop = [&](const std::string& reason) {
        print_and_end(out + "verdict: would stop before any entry: " + reason + "\n", false);
    };

    std::vector<std::uint8_t> file;
    try {
        file = maker::read_whole_file(patch);
    } catch (const std::system_error& error) {
        out += std::string("archive: ") + error.what() + "\n";
        stop("the patcher cannot open " + patch);
    }
    const Archive archive = maker::read_archive(file);
    // The stub is asked about first, so that a bare archive gets its own explanation, even if its
    // entries could be read.
    if (!archive.has_stub()) {
        out += "archive: a bare archive, without a stub\n";
        stop("the patcher finds its archive only behind a stub");
    }
    if (!archive.first_path) {
        out += "archive: broken at offset " + std::to_string(archive.problem->offset) + ": " +
               archive.problem->what + "\n";
        stop(patch + " holds no patch archive");
    }
    // Leaves out the end marker, as report does, so both counts agree.
    std::size_t entries = 0;
    for (const ArchiveEntry& entry : archive.entries)
        entries += entry.code != CMD_END;
    out += "archive: patch " + std::to_string(*archive.patch_number) + ", " +
           counted(entries, "entry", "entries") + "\n";

    // What the stamp says, read as the run reads it, in the directory as
    // the run enters it.
    enter_target_directory(target.c_str());
    // Taken before the run, which writes a stamp of its own at its end; read afterwards it could
    // show the new number instead of the former one.
    const std::int16_t stamp = read_patch_number(target.c_str());

    // Recording starts only here, so the looks made above do not turn up in the first segment; 'y'
    // answers each question the run puts.
    overlay::configure(overlay::Options{.keys = {}, .key_after = 'y', .record = true});
    // The run's exit status is ignored, the verdict being drawn from the record. archive and out
    // are captured by reference, so this must be called while dry_run is still active.
    run_core(patch, dir, [&archive, &out, target, stamp](int) {
        const std::string told = report(archive, target, stamp);
        print_and_end(out + told, told.ends_with("verdict: would apply cleanly\n"));
    });
}

}  // namespace vorn::sim
