/*
 * Turns a scenario directory of small text files into a Scenario and plays it natively, in DOSBox,
 * in FreeDOS or under Wine. Text goes through one path: lines become tokens, a Reader takes the
 * tokens of a line in order, and each_line puts file and line in front of what a parser throws.
 * The before tree and the archive recipe are the input of a run; output, status and the after tree
 * are what it is expected to leave. The run functions lay out the before tree, write the archive
 * as a patch executable, start it with its placeholders filled in and return what it printed and
 * left as a TierRun. A tier that cannot run here throws TierUnavailable, while a scenario that is
 * malformed or does not suit the tier throws a runtime_error.
 */
#include "support/scenario.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "common/constants.h"
#include "maker/archive_writer.h"
#include "support/wine.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;

// The quotes are gone from text, so quoted remembers them. is() matches bare words, which keeps
// strings apart from keywords: insert "sample" puts in the six letters, insert sample 6 1 puts in
// six bytes of the test sample.
struct Token {
    std::string text;
    bool quoted = false;
    bool is(std::string_view word) const { return !quoted && text == word; }
};

// number counts from 1 and includes blank and comment lines, so that messages point into the file
// as an editor shows it. indented matters below a patch command, where it marks the patch's own
// copies and inserts.
struct Line {
    std::size_t number;
    bool indented;
    std::vector<Token> tokens;
};

// Words, and strings in double quotes with the escapes \n \r \t \\ \" and
// \xHH; '#' outside a string starts a comment.
std::vector<Token> tokens_of(std::string_view line)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        // Carriage return counts as a blank, so a file with CR LF line ends reads the same as one
        // with LF.
        if (c == ' ' || c == '\t' || c == '\r') {
            // A comment or string starts where a token could start: in a#b the '#' belongs to the
            // word, and "a""b" gives two strings with no blank between them.
            i++;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            Token t{"", true};
            for (i++; i < line.size() && line[i] != '"'; i++) {
                if (line[i] != '\\') {
                    t.text += line[i];
                    continue;
                }
                // Steps onto the character behind the backslash; the check keeps the switch from
                // reading past a line that ends there.
                if (++i == line.size())
                    throw std::runtime_error("a string ends in a backslash");
                switch (line[i]) {
                case 'n':
                    t.text += '\n';
                    break;
                case 'r':
                    t.text += '\r';
                    break;
                case 't':
                    t.text += '\t';
                    break;
                case 'x':
                    // i stands on the x, so the digits are at i + 1 and i + 2. For \x16 they give
                    // the byte 22, and the step of 2 leaves i on the second digit for the loop's
                    // own increment to pass.
                    if (i + 2 >= line.size())
                        throw std::runtime_error("\\x needs two hex digits");
                    t.text += static_cast<char>(
                        std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                    break;
                default:
                    t.text += line[i];
                    break;
                }
            }
            // The loop ends at a closing quote or at the end of the line; only the first leaves i
            // inside it.
            if (i == line.size())
                throw std::runtime_error("a string without its closing quote");
            i++;
            tokens.push_back(std::move(t));
        } else {
            Token t;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                t.text += line[i++];
            tokens.push_back(std::move(t));
        }
    }
    return tokens;
}

// The file's lines that hold anything but a comment.
std::vector<Line> lines_of(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::vector<Line> lines;
    std::string text;
    for (std::size_t number = 1; std::getline(in, text); number++) {
        try {
            std::vector<Token> tokens = tokens_of(text);
            // A line with a token has at least one character, so text[0] exists here. Lines
            // without tokens are dropped but still counted.
            if (!tokens.empty())
                lines.push_back({number, text[0] == ' ' || text[0] == '\t', std::move(tokens)});
        } catch (const std::exception& e) {
            throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": " +
                                     e.what());
        }
    }
    return lines;
}

// Reads a line's tokens from the front.
class Reader {
public:
    // Keeps a reference to the line's tokens, so the Line must outlive the Reader. The parsers
    // meet this because each_line holds the lines until the last parse is done.
    explicit Reader(const Line& line) : tokens_(line.tokens) {}

    bool done() const { return at_ == tokens_.size(); }
    const Token& peek() const
    {
        if (done())
            throw std::runtime_error("the line ends too early");
        return tokens_[at_];
    }
    const Token& next()
    {
        // peek() does the check for the end, so at_ cannot move past the last token.
        const Token& t = peek();
        at_++;
        return t;
    }
    std::string text() { return next().text; }
    std::int64_t number()
    {
        const Token& t = next();
        std::size_t used = 0;
        // Base 0 takes the base from the prefix: 22, 0x16 and 026 are the same number. used must
        // reach the end of the word, so 12x is refused rather than read as 12; a quoted number is
        // refused too.
        const std::int64_t value = t.quoted ? 0 : std::stoll(t.text, &used, 0);
        if (t.quoted || used != t.text.size())
            throw std::runtime_error("'" + t.text + "' is no number");
        return value;
    }
    bool content_follows() const
    {
        // This decides where content stops, as in a tree line whose content is followed by
        // read-only. A new kind of piece needs its word here as well as a branch in content(),
        // whose last branch takes whatever is left as repeat.
        return !done() &&
               (peek().quoted || peek().is("sample") || peek().is("decoy") || peek().is("repeat"));
    }
    // One or more pieces, joined:
    //   "text"                   the bytes of the string
    //   sample N SEED [from K]   bytes K to K+N of the test sample of SEED
    //   decoy N                  N bytes that read as code 22 wherever a
    //                            patcher takes them for a code
    //   repeat N "text"          the string N times
    Bytes content()
    {
        // Content that may be absent is the caller's business: it asks done() first. A word that
        // starts no piece therefore ends in an error instead of passing as empty content.
        if (!content_follows())
            throw std::runtime_error("content expected");
        Bytes bytes;
        while (content_follows()) {
            const Token& t = next();
            Bytes piece;
            if (t.quoted) {
                piece = bytes_of(t.text);
            } else if (t.text == "sample") {
                const auto n = static_cast<std::size_t>(number());
                const auto seed = static_cast<std::uint32_t>(number());
                std::size_t from = 0;
                if (!done() && peek().is("from")) {
                    next();
                    from = static_cast<std::size_t>(number());
                }
                // Makes the sample from its start and drops the front: sample 4 7 from 10 builds
                // 14 bytes with seed 7 and keeps the last 4. A recipe can thus name a later
                // stretch of the same data a tree file holds.
                const Bytes all = sample(from + n, seed);
                piece.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
            } else if (t.text == "decoy") {
                // resize fills with zeros and the loop sets the even places, so decoy 4 is 16 00
                // 16 00 in hex: 22 as a little-endian 16-bit value at either even offset.
                piece.resize(static_cast<std::size_t>(number()));
                for (std::size_t i = 0; i < piece.size(); i += 2)
                    piece[i] = 0x16;
            } else {
                const auto n = number();
                const std::string unit = text();
                // repeat 3 "ab" gives ababab; a count of 0 or below gives nothing.
                for (std::int64_t k = 0; k < n; k++)
                    piece.insert(piece.end(), unit.begin(), unit.end());
            }
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
        return bytes;
    }
    void finish() const
    {
        // Called once a line's known words are taken, so that a surplus word is reported and not
        // silently ignored.
        if (!done())
            throw std::runtime_error("'" + peek().text + "' is one word too many");
    }

private:
    const std::vector<Token>& tokens_;
    std::size_t at_ = 0;
};

// Runs parse from each line on that the last did not take, naming the file
// and line in what it throws.
void each_line(const fs::path& path,
               const std::function<void(const std::vector<Line>&, std::size_t&)>& parse)
{
    // Stands outside the try below because lines_of already names file and line in its errors;
    // inside, they would be named twice.
    const std::vector<Line> lines = lines_of(path);
    std::size_t i = 0;
    while (i < lines.size()) {
        // parse moves i itself, by one line or by a whole patch block, and has to move it or the
        // loop would not end. start keeps the first line, so a bad insert in a patch block is
        // reported at the line of its patch command.
        const std::size_t start = i;
        try {
            parse(lines, i);
        } catch (const std::exception& e) {
            throw std::runtime_error(path.string() + ":" + std::to_string(lines[start].number) +
                                     ": " + e.what());
        }
    }
}

// A tree file: one entry a line,
//   PATH/                                        a directory
//   PATH [= CONTENT] [read-only] [hidden] [system] [time N]
TreeSpec read_tree(const fs::path& path)
{
    // No tree file means an empty tree, so a scenario whose target starts or ends empty can leave
    // the file out.
    TreeSpec tree;
    if (!fs::exists(path))
        return tree;
    each_line(path, [&](const std::vector<Line>& lines, std::size_t& i) {
        Reader r(lines[i]);
        const std::string name = r.text();
        TreeEntry entry;
        // The mark must be bare: the content behind it runs on as long as pieces follow, and the
        // attribute words end it.
        if (!r.done() && r.peek().is("=")) {
            r.next();
            entry.content = r.content();
        }
        while (!r.done()) {
            const std::string word = r.text();
            if (word == "read-only")
                entry.read_only = true;
            else if (word == "hidden")
                entry.hidden = true;
            else if (word == "system")
                entry.system = true;
            else if (word == "time")
                entry.time = r.number();
            else
                throw std::runtime_error("no attribute '" + word + "'");
        }
        // time is tested for being given, not for its value, so time 0 on a directory is refused
        // as well.
        if (name.ends_with('/') && (!entry.content.empty() || entry.read_only || entry.hidden ||
                                    entry.system || entry.time))
            throw std::runtime_error("a directory has no content or attributes here");
        // emplace keeps the first entry when the name is taken, so without this check a second
        // line for a path would be lost unnoticed.
        if (!tree.emplace(name, std::move(entry)).second)
            throw std::runtime_error("'" + name + "' twice");
        i++;
    });
    return tree;
}

// Converts by wrapping, not by range: 0xFFFFFFFF reads as -1 here, and -1 given to u32 below
// becomes 4294967295. A recipe can write such a field either way.
std::int32_t i32(Reader& r)
{
    return static_cast<std::int32_t>(r.number());
}
std::uint32_t u32(Reader& r)
{
    return static_cast<std::uint32_t>(r.number());
}

// The recipe: the header's line first, then one command or piece a line
// (HACKING.md lists them).
Bytes read_archive(const fs::path& path)
{
    // Stays empty until the number line is read, because the writer is built from that line's
    // values. Its being empty is also how the first line is told from the later ones.
    std::optional<ArchiveWriter> w;
    each_line(path, [&](const std::vector<Line>& lines, std::size_t& i) {
        Reader r(lines[i++]);
        const std::string word = r.text();
        if (!w) {
            if (word != "number")
                throw std::runtime_error("the recipe starts with its number");
            const auto number = static_cast<std::uint16_t>(r.number());
            // Both texts are optional and default to empty; one alone fills the first.
            const std::string first = r.done() ? "" : r.text();
            const std::string second = r.done() ? "" : r.text();
            w.emplace(number, first, second);
        } else if (word == "add") {
            // Where a call takes several words, the earlier ones go into variables first. C++
            // leaves the order in which arguments are evaluated open, and the Reader hands words
            // out in file order, so two reads inside one call could swap them.
            const std::string name = r.text();
            const std::int32_t time = i32(r);
            w->add(name, time, r.done() ? Bytes{} : r.content());
        } else if (word == "delete") {
            w->remove(r.text());
        } else if (word == "touch") {
            const std::string name = r.text();
            w->touch(name, i32(r));
        } else if (word == "purge") {
            w->purge(r.text());
        } else if (word == "patch") {
            // The old content, then its copies and inserts on the indented
            // lines below.
            const std::string name = r.text();
            const std::int32_t time = i32(r);
            const Bytes old = r.done() ? Bytes{} : r.content();
            // Checks the patch line before its block is read; the finish() after the chain then
            // finds the line done again.
            r.finish();
            std::vector<PatchOp> ops;
            // Takes the block's lines by moving each_line's own index, so they are not parsed
            // again as commands. The block ends at the first line that starts without a blank or
            // at the end of the file.
            for (; i < lines.size() && lines[i].indented; i++) {
                Reader op(lines[i]);
                const std::string kind = op.text();
                if (kind == "copy") {
                    const std::uint32_t offset = u32(op);
                    ops.push_back(PatchOp::copy(offset, u32(op)));
                } else if (kind == "insert") {
                    ops.push_back(PatchOp::insert(op.done() ? Bytes{} : op.content()));
                } else {
                    throw std::runtime_error("a patch holds copy and insert, not " + kind);
                }
                op.finish();
            }
            w->patch(name, time, old, ops);
        } else if (word == "end") {
            w->end();
        } else if (word == "code") {
            // Writes the number as given: u16 values keep their low 16 bits, so 65536 would come
            // out as 0.
            w->code(static_cast<std::uint16_t>(r.number()));
        } else if (word == "counted-name") {
            w->counted_name(r.text());
        } else if (word == "counted-name-raw") {
            const auto n = static_cast<std::uint16_t>(r.number());
            w->counted_name_raw(n, r.done() ? Bytes{} : r.content());
        } else if (word == "u16") {
            w->u16(static_cast<std::uint16_t>(r.number()));
        } else if (word == "u32") {
            w->u32(u32(r));
        } else if (word == "i32") {
            w->i32(i32(r));
        } else if (word == "raw") {
            w->raw(r.content());
        } else if (word == "patch-header") {
            const std::int32_t time = i32(r);
            w->patch_header(time, i32(r));
        } else if (word == "patch-copy") {
            const std::uint32_t offset = u32(r);
            w->patch_copy(offset, u32(r));
        } else if (word == "patch-insert") {
            w->patch_insert(r.done() ? Bytes{} : r.content());
        } else if (word == "patch-insert-length") {
            w->patch_insert_length(u32(r));
        } else if (word == "patch-end") {
            // A number, or "crc" and the content whose CRC it is.
            if (!r.done() && r.peek().is("crc")) {
                r.next();
                w->patch_end(maker::stored_crc(r.content()));
            } else {
                w->patch_end(u32(r));
            }
        } else if (word == "magic") {
            const std::string magic = r.text();
            // Counts bytes after the escapes are resolved, so "AB\x00\x01" is four. The check must
            // come before the copy into the fixed array.
            if (magic.size() != 4)
                throw std::runtime_error("the magic is four bytes");
            std::uint8_t bytes[4];
            std::copy(magic.begin(), magic.end(), bytes);
            w->magic(bytes);
        } else if (word == "truncate") {
            w->truncate(static_cast<std::size_t>(r.number()));
        } else if (word == "cut") {
            // The last N bytes go.
            const auto n = static_cast<std::size_t>(r.number());
            // truncate takes the length to keep: cut 10 on an archive of 100 bytes so far keeps
            // 90. The size is the one at this point of the recipe, so the place of the line
            // matters.
            w->truncate(w->bytes().size() - n);
        } else {
            throw std::runtime_error("no command '" + word + "'");
        }
        r.finish();
    });
    if (!w)
        throw std::runtime_error(path.string() + ": no number line");
    return w->take();
}

// The run file:
//   args WORD...        the arguments behind the program ({T} by default)
//   keys "TEXT"         its standard input, then the end of input
//   from T              started inside the target, not in the directory
//                       that holds it
//   tiers TIER...       native, apply, dos, freedos, windows (native apply by
//                       default)
void read_run(const fs::path& path, Scenario& s)
{
    // The defaults are set before the file is looked for, so a scenario without a run file gets
    // them too.
    s.args = {"{T}"};
    s.tiers = {Tier::native, Tier::apply};
    if (!fs::exists(path))
        return;
    each_line(path, [&](const std::vector<Line>& lines, std::size_t& i) {
        Reader r(lines[i++]);
        const std::string word = r.text();
        if (word == "args") {
            // Replaces the default instead of adding to it: a bare args line runs the program
            // without arguments. The tiers line below works the same way.
            s.args.clear();
            while (!r.done())
                s.args.push_back(r.text());
        } else if (word == "keys") {
            s.keys = r.text();
        } else if (word == "from") {
            if (r.text() != "T")
                throw std::runtime_error("from names T only");
            s.from_target = true;
        } else if (word == "tiers") {
            s.tiers.clear();
            while (!r.done()) {
                const std::string tier = r.text();
                if (tier == "native")
                    s.tiers.insert(Tier::native);
                else if (tier == "apply")
                    s.tiers.insert(Tier::apply);
                else if (tier == "dos")
                    s.tiers.insert(Tier::dos);
                else if (tier == "freedos")
                    s.tiers.insert(Tier::freedos);
                else if (tier == "windows")
                    s.tiers.insert(Tier::windows);
                else
                    throw std::runtime_error("no tier '" + tier + "'");
            }
        } else {
            throw std::runtime_error("no setting '" + word + "'");
        }
        r.finish();
    });
}

}  // namespace

Scenario read_scenario(const fs::path& dir)
{
    Scenario s;
    // dir must not end in a slash, as filename() would then be empty.
    s.name = dir.filename().string();
    s.dir = dir;
    s.before = read_tree(dir / "before");
    s.archive = read_archive(dir / "archive");
    read_run(dir / "run", s);
    s.output = read_text(dir / "output");
    // stoi stops behind the digits, so the file may end in a newline.
    s.status = std::stoi(read_text(dir / "status"));
    s.after = read_tree(dir / "after");
    // The platform variants are set only when their file exists. An empty output.dos thus means
    // that nothing is to be printed, which differs from having no file and falling back on output.
    if (fs::exists(dir / "output.dos"))
        s.dos_output = read_text(dir / "output.dos");
    if (fs::exists(dir / "after.dos"))
        s.dos_after = read_tree(dir / "after.dos");
    if (fs::exists(dir / "output.win"))
        s.windows_output = read_text(dir / "output.win");
    if (fs::exists(dir / "after.win"))
        s.windows_after = read_tree(dir / "after.win");
    return s;
}

// Both DOS tiers share one variant, and a tier without its own falls back on the common text. The
// result refers into this Scenario and is valid no longer than it.
const std::string& Scenario::output_on(Tier tier) const
{
    if (tier == Tier::dos || tier == Tier::freedos)
        return dos_output ? *dos_output : output;
    return tier == Tier::windows && windows_output ? *windows_output : output;
}

const TreeSpec& Scenario::after_on(Tier tier) const
{
    if (tier == Tier::dos || tier == Tier::freedos)
        return dos_after ? *dos_after : after;
    return tier == Tier::windows && windows_after ? *windows_after : after;
}

std::vector<std::string> scenario_names(const fs::path& root)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.is_directory())
            names.push_back(entry.path().filename().string());
    // The directory iterator gives entries in no set order; sorting makes the list the same on
    // each machine.
    std::sort(names.begin(), names.end());
    return names;
}

std::string fill_placeholders(std::string text, std::string_view target, std::string_view exe)
{
    // Each step goes past the value just put in, so a path that held the mark itself would not be
    // filled again without end. "{T}\A.TXT" with target C:\T becomes C:\T\A.TXT.
    for (const auto& [mark, value] :
         {std::pair<std::string_view, std::string_view>{"{T}", target}, {"{EXE}", exe}})
        for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos;
             at += value.size())
            text.replace(at, mark.size(), value);
    return text;
}

std::string with_placeholders(std::string text, std::string_view target, std::string_view exe)
{
    // The reverse of fill_placeholders, with the executable first: were it C:\T\P.EXE and the
    // target C:\T, replacing the target first would leave {T}\P.EXE and {EXE} would not be found.
    for (const auto& [value, mark] :
         {std::pair<std::string_view, std::string_view>{exe, "{EXE}"}, {target, "{T}"}})
        for (std::size_t at = 0; (at = text.find(value, at)) != std::string::npos;
             at += mark.size())
            text.replace(at, value.size(), mark);
    return text;
}

namespace {

// A tree file's path (relative to T, "../" for beside it) as a path
// relative to the scratch directory that holds T.
std::string from_root(const std::string& rel)
{
    // "../OUT.TXT" becomes "OUT.TXT" and "SUB/" becomes "T/SUB/"; the closing slash that marks a
    // directory stays.
    return rel.starts_with("../") ? rel.substr(3) : "T/" + rel;
}

// The DOS tiers' drive, program and target.
const std::string kDosTarget = "C:\\T";
// Both lie in the root of C:, and the target has to match the directory T that run_in_dosbox makes
// and from_root files under.
const std::string kDosExe = "C:\\PATCH.EXE";

// The sanitizer's tree leaves the DOS tiers to the plain one: the DOS stub
// is the same program in both.
void require_dos_tiers()
{
    if (!VORN_DOS_TIERS)
        throw TierUnavailable("this build tree runs no DOS tiers (VORN_DOS_TIERS is off): the "
                              "scenario's DOS tiers are skipped");
}

// The run of exe (a patch executable, or vorn apply and one) on a scene
// laid out as the scenario's tree before.
TierRun run_in_scene(
    const Scenario& s, const Scene& scene, const std::string& target, const std::string& exe,
    const std::function<RunResult(const std::vector<std::string>&, const fs::path&)>& run_with)
{
    // Holds what the native and Wine runs share; run_with hides how the program is started. The
    // state is read after the run and from the scene's root, so that files beside T are seen as
    // well as those in it.
    TierRun run;
    run.target = target;
    run.exe = exe;
    const RunResult result =
        run_with(filled(s.args, target, exe), s.from_target ? scene.dir() : scene.root());
    run.output = result.output;
    run.status = result.status;
    run.after = state_of(scene.root());
    run.times_kept = true;
    return run;
}

}  // namespace

Tree contents(const TreeSpec& listed)
{
    // T itself is no line of a tree file, so it is put in here; an empty target is still a
    // directory that has to be there.
    Tree tree = {{"T/", {}}};
    for (const auto& [rel, entry] : listed)
        tree[from_root(rel)] = entry.content;
    return tree;
}

void lay_out(const Scene& scene, const TreeSpec& listed)
{
    for (const auto& [rel, entry] : listed) {
        if (rel.ends_with('/')) {
            scene.make_dir(rel);
            continue;
        }
        scene.put(rel, entry.content, entry.time.value_or(kOldTime));
        // Attributes follow the content, and read-only comes last, since it could keep the earlier
        // steps from writing to the file. A file with neither hidden nor system skips the call and
        // so asks nothing of the file system's support for attributes.
        const unsigned bits = (entry.hidden ? FA_HIDDEN : 0) | (entry.system ? FA_SYSTEM : 0);
        if (bits != 0)
            set_dos_attributes(scene.file(rel), bits);
        if (entry.read_only)
            set_read_only(scene.file(rel));
    }
}

std::vector<std::string> filled(const std::vector<std::string>& words, std::string_view target,
                                std::string_view exe)
{
    std::vector<std::string> out;
    for (const std::string& word : words)
        out.push_back(fill_placeholders(word, target, exe));
    return out;
}

TierRun run_native(const Scenario& s, bool through_vorn)
{
    Scene scene;
    // Asked of the directory the scene really uses, as support depends on the file system under
    // it. The answer goes into the result, where it tells whether the attributes seen there mean
    // anything.
    const bool attributes = user_attributes_supported(scene.root());
    lay_out(scene, s.before);
    const fs::path exe = scene.write_patch(s.archive);
    TierRun run = run_in_scene(s, scene, scene.target(), exe.string(),
                               [&](const std::vector<std::string>& args, const fs::path& cwd) {
                                   // Gives PATCH args... for a direct run and vorn apply PATCH
                                   // args... through the tool. Both get the same arguments, so one
                                   // scenario checks both ways in.
                                   std::vector<std::string> argv;
                                   if (through_vorn)
                                       argv = {VORN_TOOL, "apply"};
                                   argv.push_back(exe.string());
                                   argv.insert(argv.end(), args.begin(), args.end());
                                   return run_program(argv, cwd, s.keys);
                               });
    run.attributes_kept = attributes;
    return run;
}

TierRun run_in_dosbox(const Scenario& s, const DosMachine& machine)
{
    require_dos_tiers();
    DosDrive drive;
    drive.make_dir("T");
    for (const auto& [rel, entry] : s.before) {
        // Refused rather than dropped: without its attributes the run would start from another
        // tree than the scenario describes. A time in the tree is not passed on to the drive.
        if (entry.read_only || entry.hidden || entry.system)
            throw std::runtime_error(s.name + ": a host drive of DOSBox keeps no attributes");
        if (rel.ends_with('/'))
            drive.make_dir(from_root(rel));
        else
            drive.put(from_root(rel), entry.content);
    }
    drive.put_patch(s.archive);
    // A DOS program gets its arguments as one line of text, so the words are joined by single
    // blanks; a word that itself holds a blank would reach it as two.
    std::string tail;
    for (const std::string& arg : filled(s.args, kDosTarget, kDosExe))
        tail += (tail.empty() ? "" : " ") + arg;
    const DosResult result = drive.run({.arguments = tail,
                                        .keys = s.keys,
                                        .directory = s.from_target ? kDosTarget : "C:\\",
                                        .machine = machine});
    return {.output = result.output,
            .status = result.status,
            .after = drive.state(),
            .target = kDosTarget,
            .exe = kDosExe};
}

// One run in FreeDOS, whose FAT disk keeps the attributes DOSBox's host
// drive cannot, and whose kernel is a real DOS's.  The harness names the
// target as the one argument, from the root of C:.
TierRun run_in_freedos(const Scenario& s)
{
    require_dos_tiers();
    if (freedos_floppy().empty())
        throw TierUnavailable("no FreeDOS floppy: the scenario's FreeDOS tier is skipped");
    // The arguments are compared before they are filled in, so even a second way to write the same
    // target is refused.
    if (s.args != std::vector<std::string>{"{T}"} || s.from_target)
        throw std::runtime_error(s.name + ": the FreeDOS tier runs the patch on {T} only");
    FreeDosRun run = {.archive = s.archive, .keys = s.keys};
    for (const auto& [rel, entry] : s.before) {
        if (rel.starts_with("../"))
            throw std::runtime_error(s.name + ": the FreeDOS tier lays out the target only");
        run.files[rel] = entry.content;
        // One letter for each attribute: a file that is read-only and system gets "rs". Files
        // without any get no entry.
        const std::string letters = std::string(entry.read_only ? "r" : "") +
                                    (entry.hidden ? "h" : "") + (entry.system ? "s" : "");
        if (!letters.empty())
            run.attributes[rel] = letters;
    }
    // The harness takes a list of runs. This list has one, whose outcome is at index 0, while its
    // target and executable are numbered from 1.
    const FreeDosOutcome o = run_under_freedos({run})[0];
    TierRun result = {.output = o.output,
                      .status = o.status,
                      .target = freedos_target(1),
                      .exe = freedos_exe(1)};
    // The outcome's paths are relative to the target, so T is added and put in front of them; the
    // result then has the same shape as those of the other tiers.
    result.after["T/"] = {.kind = EntryState::Kind::directory};
    for (const auto& [rel, entry] : o.tree)
        result.after["T/" + rel] = entry;
    return result;
}

TierRun run_in_wine(const Scenario& s)
{
    if (const std::string why = wine_unavailable(); !why.empty())
        throw TierUnavailable(why);
    Scene scene;
    const bool attributes = user_attributes_supported(scene.root());
    lay_out(scene, s.before);
    const fs::path exe = scene.write_patch(s.archive, VORN_WINDOWS_STUB);
    // The patcher is given Windows paths in its arguments, and the result carries them for putting
    // placeholders back. The launcher and the working directory use the host's paths, which is why
    // the lambda takes exe from outside.
    TierRun run = run_in_scene(s, scene, windows_path(scene.dir()), windows_path(exe),
                               [&](const std::vector<std::string>& args, const fs::path& cwd) {
                                   return run_windows(exe, args, cwd, s.keys);
                               });
    run.attributes_kept = attributes;
    return run;
}

}  // namespace vorn::test
