// vorn list: what a patch executable or a bare archive holds, as the
// toolkit's archive reader finds it, as text or as one JSON document.
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive.h"
#include "maker/archive_reader.h"
#include "maker/host.h"
#include "tool/commands.h"

namespace vorn::tool {

namespace {

using maker::Archive;
using maker::ArchiveEntry;
using maker::counted;
using maker::crc_text;
using maker::PatchBody;
using maker::PatchStep;

constexpr std::string_view kUsage = "usage: vorn list PATCH [--json]\n";

void print(const std::string& text)
{
    maker::write_text(stdout, text);
}

// ---- text ---------------------------------------------------------------

std::string entry_details(const ArchiveEntry& entry)
{
    std::vector<std::string> parts;
    if (entry.time)
        parts.push_back("time " + maker::utc_time(*entry.time));
    if (entry.length) {
        parts.push_back(counted(*entry.length, "byte", "bytes"));
        if (*entry.length > 0)
            parts.push_back("unchecked");
    }
    if (entry.patch) {
        const PatchBody& body = *entry.patch;
        parts.push_back("time " + maker::utc_time(body.new_time));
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
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

void print_text(std::string_view file, const Archive& archive)
{
    std::string out = std::string(file) +
                      (archive.has_stub() ? ": a patch executable, archive at offset "
                                          : ": a bare archive, at offset ") +
                      std::to_string(archive.archive_offset) + "\n";
    out += archive.magic_ok ? "magic: ok\n" : "magic: not found\n";
    if (archive.patch_number)
        out += "patch number: " + std::to_string(*archive.patch_number) + "\n";
    if (archive.first_path) {
        out += "first path: \"" + maker::display_name(*archive.first_path) + "\"\n";
        out += "second path: \"" + maker::display_name(*archive.second_path) + "\"\n";
    }
    for (const ArchiveEntry& entry : archive.entries) {
        char head[48];
        std::snprintf(head, sizeof head, "%10llu  %-6.*s",
                      static_cast<unsigned long long>(entry.offset),
                      static_cast<int>(maker::command_name(entry.code).size()),
                      maker::command_name(entry.code).data());
        std::string line = head;
        if (entry.code != CMD_END) {
            line += " " + maker::display_name(entry.name);
            const std::string details = entry_details(entry);
            if (!details.empty())
                line += ": " + details;
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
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
    if (archive.problem)
        out += "broken at offset " + std::to_string(archive.problem->offset) + ": " +
               archive.problem->what + "\n";
    else if (!archive.end_command)
        out += "end: the end of the file, without an end command\n";
    else if (archive.trailing_bytes == 0)
        out += "end: the end command\n";
    else
        out += "end: the end command, with " + counted(archive.trailing_bytes, "byte", "bytes") +
               " behind it never read\n";
    print(out);
}

// ---- JSON ---------------------------------------------------------------

// A JSON writer for one document, compact, in ASCII.  Names and paths are
// bytes of the DOS character set, not Unicode: each byte becomes the code
// point of the same value, so that every name survives the trip.
class Json {
public:
    Json& open(char bracket)
    {
        separate();
        out_ += bracket;
        first_.push_back(true);
        return *this;
    }
    Json& close(char bracket)
    {
        out_ += bracket;
        first_.pop_back();
        return *this;
    }
    Json& key(std::string_view name)
    {
        separate();
        string(name);
        out_ += ':';
        after_key_ = true;
        return *this;
    }
    Json& text(std::string_view value)
    {
        separate();
        string(value);
        return *this;
    }
    Json& number(long long value) { return literal(std::to_string(value)); }
    Json& number(unsigned long long value) { return literal(std::to_string(value)); }
    Json& boolean(bool value) { return literal(value ? "true" : "false"); }
    Json& null() { return literal("null"); }

    std::string done() { return out_ + "\n"; }

private:
    Json& literal(const std::string& value)
    {
        separate();
        out_ += value;
        return *this;
    }

    // A comma before every value of an object or array but its first; none
    // between a key and its value.
    void separate()
    {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back())
                out_ += ',';
            first_.back() = false;
        }
    }

    void string(std::string_view value)
    {
        out_ += '"';
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += c;
            } else if (byte < 0x20 || byte >= 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                out_ += escape;
            } else {
                out_ += c;
            }
        }
        out_ += '"';
    }

    std::string out_;
    std::vector<bool> first_;
    bool after_key_ = false;
};

template <class T>
Json& field(Json& json, std::string_view name, T value)
{
    return json.key(name).number(static_cast<unsigned long long>(value));
}

Json& time_fields(Json& json, std::string_view name, std::int32_t time)
{
    json.key(name).number(static_cast<long long>(time));
    return json.key(std::string(name) + "_utc").text(maker::utc_time(time));
}

void json_entry(Json& json, const ArchiveEntry& entry)
{
    json.open('{');
    field(json, "offset", entry.offset);
    json.key("command").text(maker::command_name(entry.code));
    field(json, "code", entry.code);
    json.key("complete").boolean(entry.complete);
    if (entry.code != CMD_END)
        json.key("name").text(entry.name);
    if (entry.time)
        time_fields(json, "time", *entry.time);
    if (entry.length) {
        field(json, "length", *entry.length);
        if (entry.complete)
            field(json, "data_offset", entry.data_offset);
    }
    if (entry.patch) {
        const PatchBody& body = *entry.patch;
        time_fields(json, "new_time", body.new_time);
        time_fields(json, "extra_time", body.extra_time);
        field(json, "old_length", body.old_length);
        field(json, "new_length", body.rebuilt_length);
        field(json, "copies", body.copies);
        field(json, "inserts", body.inserts);
        field(json, "inserted_bytes", body.inserted_bytes);
        json.key("stored_crc");
        if (body.stored_crc)
            json.text(crc_text(*body.stored_crc));
        else
            json.null();
        json.key("steps").open('[');
        for (const PatchStep& step : body.steps) {
            json.open('{');
            if (step.kind == PatchStep::Kind::copy) {
                json.key("kind").text("copy");
                field(json, "offset", step.offset);
            } else {
                json.key("kind").text("insert");
                field(json, "data_offset", step.offset);
            }
            field(json, "length", step.length).close('}');
        }
        json.close(']');
    }
    json.close('}');
}

void optional_text(Json& json, std::string_view name, const std::optional<std::string>& value)
{
    json.key(name);
    if (value)
        json.text(*value);
    else
        json.null();
}

void print_json(std::string_view file, const Archive& archive)
{
    Json json;
    json.open('{');
    json.key("file").text(file);
    field(json, "archive_offset", archive.archive_offset);
    json.key("stub").boolean(archive.has_stub());
    json.key("magic_ok").boolean(archive.magic_ok);
    json.key("patch_number");
    if (archive.patch_number)
        json.number(static_cast<unsigned long long>(*archive.patch_number));
    else
        json.null();
    optional_text(json, "first_path", archive.first_path);
    optional_text(json, "second_path", archive.second_path);
    json.key("commands").open('[');
    for (const ArchiveEntry& entry : archive.entries)
        json_entry(json, entry);
    json.close(']');
    json.key("end_command").boolean(archive.end_command);
    field(json, "trailing_bytes", archive.trailing_bytes);
    const maker::ArchiveTotals& t = archive.totals;
    json.key("totals").open('{');
    field(json, "commands", t.commands);
    field(json, "adds", t.adds);
    field(json, "deletes", t.deletes);
    field(json, "patches", t.patches);
    field(json, "touches", t.touches);
    field(json, "purges", t.purges);
    field(json, "added_bytes", t.added_bytes);
    field(json, "unchecked_adds", t.unchecked_adds);
    field(json, "old_bytes", t.old_bytes);
    field(json, "new_bytes", t.new_bytes);
    field(json, "copies", t.copies);
    field(json, "inserts", t.inserts);
    field(json, "inserted_bytes", t.inserted_bytes);
    json.close('}');
    json.key("problem");
    if (archive.problem) {
        json.open('{');
        field(json, "offset", archive.problem->offset);
        json.key("what").text(archive.problem->what);
        json.close('}');
    } else {
        json.null();
    }
    json.close('}');
    print(json.done());
}

int run(Args args)
{
    std::optional<std::string_view> patch;
    bool as_json = false;
    for (std::string_view arg : args) {
        if (arg == "--json") {
            as_json = true;
        } else if (arg.starts_with("-") && arg != "-") {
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
    if (!patch) {
        maker::write_format(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
        return 2;
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = maker::read_whole_file(maker::host_path(*patch));
    } catch (const std::system_error& error) {
        maker::write_format(stderr, "vorn list: %s\n", error.what());
        return 1;
    }
    const Archive archive = maker::read_archive(bytes);
    if (as_json)
        print_json(*patch, archive);
    else
        print_text(*patch, archive);
    return archive.problem ? 1 : 0;
}

}  // namespace

extern const Command list_command{
    "list", "show what a patch executable holds",
    "usage: vorn list PATCH [--json]\n"
    "\n"
    "Shows what PATCH holds, a patch executable or a bare archive: the header's\n"
    "magic and patch number, every command in order with its offset, name, times\n"
    "(UTC) and sizes, for patches the old and new lengths, copies, inserts,\n"
    "inserted bytes and stored CRC, then the totals.  An add with content is\n"
    "marked unchecked: the patcher writes it without a CRC (vorn make sends whole\n"
    "files as patches unless --plain-adds), and the totals count such adds.\n"
    "A broken archive is listed\n"
    "up to the break, then the offset and what is wrong there; the exit status is\n"
    "then 1.\n"
    "\n"
    "  --json   one JSON document with the same information, and each patch's\n"
    "           copies and inserts; names map byte for byte to code points\n",
    run};

}  // namespace vorn::tool
