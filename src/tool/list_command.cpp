// vorn list: what a patch executable or a bare archive holds, as the
// toolkit's archive reader finds it, as text or as one JSON document.
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive.h"
#include "common/constants.h"
#include "maker/archive_reader.h"
#include "maker/host.h"
#include "tool/commands.h"
#include "tool/json.h"

namespace vorn::tool {

namespace {

using maker::Archive;
using maker::ArchiveEntry;
using maker::counted;
using maker::crc_text;
using maker::FileKind;
using maker::PatchBody;
using maker::PatchStep;

constexpr std::string_view kUsage = "usage: vorn list PATCH [--json]\n";

// The callers build their whole text first, so a listing goes out in one write.
void print(const std::string& text)
{
    maker::write_text(stdout, text);
}

// The installed stub a file starts with (installed_stub_of), by its name.
using Stub = std::optional<std::string_view>;

// Decides whether there is an archive to list. For the other two kinds both listings stop after
// saying what the file is, and the rest of Archive is not looked at.
bool is_patch(FileKind kind)
{
    return kind == FileKind::patch_executable || kind == FileKind::bare_archive;
}

// These strings are the values of the JSON field "kind" and are named in the help text, so scripts
// may depend on them. The switch has no default label, which lets a compiler that checks switches
// point out a new kind without a name here; the empty result is only for a value outside the
// enumeration.
std::string_view kind_name(FileKind kind)
{
    switch (kind) {
    case FileKind::patch_executable:
        return "patch_executable";
    case FileKind::bare_archive:
        return "bare_archive";
    case FileKind::too_short:
        return "too_short";
    case FileKind::no_magic:
        return "no_magic";
    }
    return {};
}

// Only the text listing uses this spelling; "native" passes through unchanged, and the JSON keeps
// the plain stub name.
std::string stub_label(std::string_view stub)
{
    return stub == "dos" ? "DOS" : stub == "windows" ? "Windows" : std::string(stub);
}

// ---- text ---------------------------------------------------------------

std::string entry_details(const ArchiveEntry& entry)
{
    // Collects the pieces that apply to this entry and joins them at the end, so no piece has to
    // know whether another came before it. The result is empty when nothing applies, and the
    // caller then leaves out the colon.
    std::vector<std::string> parts;
    if (entry.time)
        parts.push_back("time " + maker::utc_time(*entry.time));
    if (entry.length) {
        parts.push_back(counted(*entry.length, "byte", "bytes"));
        // An add of length 0 has no content a CRC could cover, so it is not marked.
        if (*entry.length > 0)
            parts.push_back("unchecked");
    }
    if (entry.patch) {
        const PatchBody& body = *entry.patch;
        parts.push_back("time " + maker::utc_time(body.new_time));
        // Zero is left out here, while json_entry writes the field whatever its value.
        if (body.extra_time != 0)
            parts.push_back("extra time " + maker::utc_time(body.extra_time));
        parts.push_back("old length " + std::to_string(body.old_length));
        parts.push_back("new length " + std::to_string(body.rebuilt_length));
        parts.push_back(counted(body.copies, "copy", "copies"));
        parts.push_back(counted(body.inserts, "insert", "inserts"));
        parts.push_back(counted(body.inserted_bytes, "inserted byte", "inserted bytes"));
        if (body.stored_crc)
            parts.push_back("stored CRC " + crc_text(*body.stored_crc));
    }
    if (!entry.complete)
        parts.push_back("incomplete");
    std::string text;
    // The separator goes in front of each piece but the first: "a" and "b" give "a, b", and a
    // single piece stays bare.
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

// The line that opens the listing: what the file is, and for a patch
// executable the stub in front of its archive.
std::string what_it_is(std::uint64_t file_bytes, const Archive& archive, const Stub& stub)
{
    const std::string offset = std::to_string(ARCHIVE_OFFSET);
    // Empty without a stub, so each message below tests stub before it uses this text.
    const std::string named = stub ? "the " + stub_label(*stub) + " stub" : "";
    switch (archive.kind) {
    case FileKind::patch_executable:
        return "a patch executable with " + (stub ? named : "a stub that is not this vorn's") +
               ", archive at offset " + std::to_string(archive.archive_offset);
    case FileKind::bare_archive:
        return "a bare archive, at offset 0";
    case FileKind::too_short:
        return "no patch executable: too short (" + counted(file_bytes, "byte", "bytes") +
               ", fewer than a stub's " + offset + "), and no bare archive";
    case FileKind::no_magic:
        // A file of exactly ARCHIVE_OFFSET bytes ends where the archive would begin. When those
        // bytes are an installed stub, saying that the stub stands alone tells more than a missing
        // magic would.
        if (stub && file_bytes == static_cast<std::uint64_t>(ARCHIVE_OFFSET))
            return "no patch executable: " + named + " alone, without an archive";
        // With the DOS stub this reads "the DOS stub, but no archive magic at offset ..."; without
        // a known stub it is just "no archive magic at offset ...".
        return "no patch executable: " + (stub ? named + ", but no" : std::string("no")) +
               " archive magic at offset " + offset;
    }
    return {};
}

// What lies behind the end command: a signature that signing put there, or
// bytes of no known use.
std::string behind_the_end(std::uint64_t file_bytes, const Archive& archive)
{
    // The caller comes here only when the end command was found and the archive has no problem,
    // since every variant of the text states that the end command is there.
    if (archive.trailing_bytes == 0)
        return "end: the end command\n";
    const std::optional<maker::CertificateTable>& table = archive.certificate_table;
    if (!table)
        return "end: the end command, with " + counted(archive.trailing_bytes, "byte", "bytes") +
               " behind it never read\n";
    // The trailing bytes start at file_bytes - trailing_bytes. In a file of 1000 bytes with 300
    // trailing and a table of 296 at offset 704, they start at 700, so before is 4 and after is 0.
    // The arithmetic is unsigned and relies on the table lying wholly within the trailing bytes;
    // otherwise a difference would wrap to a huge count.
    const std::uint64_t before = table->offset - (file_bytes - archive.trailing_bytes);
    const std::uint64_t after = file_bytes - table->offset - table->size;
    std::string text = "end: the end command, then ";
    // The joining word depends on what follows: with bytes on both sides the line reads "4 bytes,
    // a certificate table ... and 8 bytes", with bytes only in front "4 bytes and a certificate
    // table ...".
    if (before > 0)
        text += counted(before, "byte", "bytes") + (after > 0 ? ", " : " and ");
    text += "a certificate table (an Authenticode signature) of " +
            counted(table->size, "byte", "bytes") + " at offset " + std::to_string(table->offset);
    if (after > 0)
        text += " and " + counted(after, "byte", "bytes");
    return text + ", never read\n";
}

// Builds the listing in one string, in file order: header, commands, totals, then how the archive
// ends. A broken archive takes the same path, with the entries the reader delivered and the
// problem as the last line.
void list_as_text(std::string_view file, std::uint64_t file_bytes, const Archive& archive,
                  const Stub& stub)
{
    std::string out = std::string(file) + ": " + what_it_is(file_bytes, archive, stub) + "\n";
    if (!is_patch(archive.kind)) {
        print(out);
        return;
    }
    out += "magic: ok\n";
    if (archive.patch_number)
        out += "patch number: " + std::to_string(*archive.patch_number) + "\n";
    // Only first_path is tested before both are dereferenced, so this relies on the reader setting
    // the two paths together.
    if (archive.first_path) {
        out += "first path: \"" + maker::display_name(*archive.first_path) + "\"\n";
        out += "second path: \"" + maker::display_name(*archive.second_path) + "\"\n";
    }
    for (const ArchiveEntry& entry : archive.entries) {
        // The offset takes at least 10 columns and at most 20 digits; with the two spaces that
        // leaves room for a command name of 25 characters before the terminator. A longer one
        // would be cut by snprintf, not written past the buffer.
        char head[48];
        std::snprintf(head, sizeof head, "%10llu  %-6.*s",
                      static_cast<unsigned long long>(entry.offset),
                      static_cast<int>(maker::command_name(entry.code).size()),
                      maker::command_name(entry.code).data());
        std::string line = head;
        // The end command carries no name or details, so its line is the offset and the command
        // alone.
        if (entry.code != CMD_END) {
            line += " " + maker::display_name(entry.name);
            const std::string details = entry_details(entry);
            if (!details.empty())
                line += ": " + details;
        }
        // Removes the padding that the six-column command field leaves when nothing follows it.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    // The reader has already counted these; nothing is summed up here, so text and JSON show the
    // same numbers.
    const maker::ArchiveTotals& t = archive.totals;
    out += "totals: " + counted(t.commands, "command", "commands") + ": " +
           counted(t.adds, "add", "adds") + ", " + counted(t.deletes, "delete", "deletes") + ", " +
           counted(t.patches, "patch", "patches") + ", " + counted(t.touches, "touch", "touches") +
           ", " + counted(t.purges, "purge", "purges") + "\n";
    out += "added: " + counted(t.added_bytes, "byte", "bytes") + "\n";
    out += t.unchecked_adds == 0
               ? std::string("unchecked: none (every byte the run writes has a CRC)\n")
               : "unchecked: " + counted(t.unchecked_adds, "add", "adds") +
                     " with content, which no CRC checks\n";
    out += "patched: old " + counted(t.old_bytes, "byte", "bytes") + ", new " +
           counted(t.new_bytes, "byte", "bytes") + ", " + counted(t.copies, "copy", "copies") +
           ", " + counted(t.inserts, "insert", "inserts") + ", " +
           counted(t.inserted_bytes, "inserted byte", "inserted bytes") + "\n";
    // The order of the tests matters: a break is reported before a missing end command, so that a
    // broken archive is not described as one that merely stops at the end of the file.
    if (archive.problem)
        out += "broken at offset " + std::to_string(archive.problem->offset) + ": " +
               archive.problem->what + "\n";
    else if (!archive.end_command)
        out += "end: the end of the file, without an end command\n";
    else
        out += behind_the_end(file_bytes, archive);
    print(out);
}

// ---- JSON ---------------------------------------------------------------

void time_fields(Json& object, const std::string& name, std::int32_t time)
{
    // Called with "new_time", this sets "new_time" to the raw number and "new_time_utc" to its
    // readable form, next to each other because Json keeps the order of setting.
    object[name] = time;
    object[name + "_utc"] = maker::utc_time(time);
}

// Fields that do not apply to a command are left out, not set to null, so a consumer has to test
// for their presence. The exception is stored_crc, which each patch has, null when there is none.
Json json_entry(const ArchiveEntry& entry)
{
    Json json;
    json["offset"] = entry.offset;
    json["command"] = maker::command_name(entry.code);
    json["code"] = entry.code;
    json["complete"] = entry.complete;
    if (entry.code != CMD_END)
        json["name"] = json_text(entry.name);
    if (entry.time)
        time_fields(json, "time", *entry.time);
    if (entry.length) {
        json["length"] = *entry.length;
        // An incomplete entry still shows its length, but gives no place for its data.
        if (entry.complete)
            json["data_offset"] = entry.data_offset;
    }
    if (entry.patch) {
        const PatchBody& body = *entry.patch;
        time_fields(json, "new_time", body.new_time);
        time_fields(json, "extra_time", body.extra_time);
        json["old_length"] = body.old_length;
        json["new_length"] = body.rebuilt_length;
        json["copies"] = body.copies;
        json["inserts"] = body.inserts;
        json["inserted_bytes"] = body.inserted_bytes;
        json["stored_crc"] = body.stored_crc ? Json(crc_text(*body.stored_crc)) : Json(nullptr);
        // The reference points into json's own storage. An ordered_json object keeps its fields in
        // a vector, so setting another field on json may move them; steps must not be used after
        // that.
        Json& steps = json["steps"] = Json::array();
        for (const PatchStep& step : body.steps) {
            const bool copy = step.kind == PatchStep::Kind::copy;
            // The key of the position differs by kind: an insert at 500 of 12 bytes becomes
            // {"kind":"insert","data_offset":500,"length":12}, while a copy has "offset" in its
            // place. A list made up of pairs that start with a string becomes an object in this
            // library.
            steps.push_back({{"kind", copy ? "copy" : "insert"},
                             {copy ? "offset" : "data_offset", step.offset},
                             {"length", step.length}});
        }
    }
    return json;
}

void list_as_json(std::string_view file, std::uint64_t file_bytes, const Archive& archive,
                  const Stub& stub)
{
    Json json;
    // The path gets the same byte mapping as archive names. Where paths are UTF-8, an é (bytes C3
    // A9) comes out as the two code points U+00C3 and U+00A9, and a consumer gets the path back by
    // turning code points into bytes.
    json["file"] = json_text(file);
    json["kind"] = kind_name(archive.kind);
    // Set for files that are no patch as well, since a stub without an archive can still be
    // recognised.
    json["stub_name"] = stub ? Json(*stub) : Json(nullptr);
    if (!is_patch(archive.kind)) {
        json["file_bytes"] = file_bytes;
        print_json(json);
        return;
    }
    json["archive_offset"] = archive.archive_offset;
    // This comes from the archive reader, stub_name from the comparison with the installed stubs,
    // so an unfamiliar stub leaves stub_name null whatever this says.
    json["stub"] = archive.has_stub();
    json["magic_ok"] = archive.magic_ok;
    json["patch_number"] = archive.patch_number ? Json(*archive.patch_number) : Json(nullptr);
    json["first_path"] = json_text_or_null(archive.first_path);
    json["second_path"] = json_text_or_null(archive.second_path);
    // As with the steps of an entry, this reference is good only until the next field is set on
    // json, so the loop has to finish before end_command is added.
    Json& commands = json["commands"] = Json::array();
    for (const ArchiveEntry& entry : archive.entries)
        commands.push_back(json_entry(entry));
    json["end_command"] = archive.end_command;
    json["trailing_bytes"] = archive.trailing_bytes;
    json["certificate_table"] = archive.certificate_table
                                    ? Json{{"offset", archive.certificate_table->offset},
                                           {"size", archive.certificate_table->size}}
                                    : Json(nullptr);
    const maker::ArchiveTotals& t = archive.totals;
    json["totals"] = {{"commands", t.commands},
                      {"adds", t.adds},
                      {"deletes", t.deletes},
                      {"patches", t.patches},
                      {"touches", t.touches},
                      {"purges", t.purges},
                      {"added_bytes", t.added_bytes},
                      {"unchecked_adds", t.unchecked_adds},
                      {"old_bytes", t.old_bytes},
                      {"new_bytes", t.new_bytes},
                      {"copies", t.copies},
                      {"inserts", t.inserts},
                      {"inserted_bytes", t.inserted_bytes}};
    // The message goes through json_text because dump throws on a string that is not valid UTF-8.
    json["problem"] = archive.problem ? Json{{"offset", archive.problem->offset},
                                             {"what", json_text(archive.problem->what)}}
                                      : Json(nullptr);
    print_json(json);
}

// Checks the whole command line before it opens anything, so a usage error (2) is told apart from
// a file that cannot be read (1). Options may stand before or after PATCH.
int run(Args args)
{
    std::optional<std::string_view> patch;
    bool as_json = false;
    for (std::string_view arg : args) {
        if (arg == "--json") {
            // Repeating the option changes nothing.
            as_json = true;
        } else if (arg.starts_with("-") && arg != "-") {
            // A string_view need not end in a null byte, so each is passed as a length and a
            // pointer; a plain %s could read past its end. A lone "-" is taken as a path, and a
            // file whose name starts with a dash can be given as ./-name.
            maker::write_format(stderr, "vorn list: unknown option '%.*s'\n%.*s",
                                static_cast<int>(arg.size()), arg.data(),
                                static_cast<int>(kUsage.size()), kUsage.data());
            return 2;
        } else if (patch) {
            maker::write_format(stderr, "vorn list: one PATCH only\n%.*s",
                                static_cast<int>(kUsage.size()), kUsage.data());
            return 2;
        } else {
            patch = arg;
        }
    }
    // Reached with no arguments and also with --json alone.
    if (!patch) {
        maker::write_format(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
        return 2;
    }
    std::vector<std::uint8_t> bytes;
    // Only the reading is guarded, and only for system_error; what the later steps throw is not
    // caught here.
    try {
        bytes = maker::read_whole_file(maker::host_path(*patch));
    } catch (const std::system_error& error) {
        maker::write_format(stderr, "vorn list: %s\n", error.what());
        return 1;
    }
    const Archive archive = maker::read_archive(bytes);
    const Stub stub = installed_stub_of(bytes);
    if (as_json)
        list_as_json(*patch, bytes.size(), archive, stub);
    else
        list_as_text(*patch, bytes.size(), archive, stub);
    // The status rests on problem alone, not on the kind, so the 1 that the help promises for a
    // file that is no patch depends on the reader setting problem for it too. The listing has been
    // printed by then in either case.
    return archive.problem ? 1 : 0;
}

}  // namespace

// The help text repeats the usage line, the kind and stub names and the exit statuses, so a change
// to any of these in the code above has to be made here as well.
extern const Command list_command{
    "list", "show what a patch executable holds",
    "usage: vorn list PATCH [--json]\n"
    "\n"
    "Shows what PATCH holds, a patch executable or a bare archive.  The first\n"
    "line says what the file is: a patch executable with the native, the DOS or\n"
    "the Windows stub installed with this vorn, or with a stub that is not this\n"
    "vorn's (a stub is named when the file starts with its very bytes, but for\n"
    "the checksum and certificate entry that signing a Windows patch writes);\n"
    "a bare archive; or no patch executable: too short for a stub, or without\n"
    "the archive's magic behind one, and then that line is all.  A patch's\n"
    "listing goes on with the header's magic and patch number, every command\n"
    "in order with its offset, name, times (UTC) and sizes, for patches the old\n"
    "and new lengths, copies, inserts, inserted bytes and stored CRC, then the\n"
    "totals and what lies behind the end command: nothing, a certificate table\n"
    "(the signature of a signed Windows patch), or bytes never read.  An add\n"
    "with content is marked unchecked: the patcher writes it without a CRC\n"
    "(vorn make sends whole files as patches unless --plain-adds), and the\n"
    "totals count such adds.  A broken archive is listed up to the break, then\n"
    "the offset and what is wrong there.\n"
    "\n"
    "  --json   one JSON document with the same information, and each patch's\n"
    "           copies and inserts; names map byte for byte to code points;\n"
    "           kind is patch_executable, bare_archive, too_short or no_magic,\n"
    "           stub_name native, dos, windows or null, and a file that is no\n"
    "           patch has only file, kind, stub_name and file_bytes\n"
    "\n"
    "Exit status: 0 for a whole archive, 1 for a broken one, for a file that is\n"
    "no patch and for one that cannot be read, 2 for a usage error.\n",
    run};

}  // namespace vorn::tool
