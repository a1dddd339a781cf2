/*
 * Turns a scenario directory into a Scenario: the trees before and after, the archive's bytes
 * built from a recipe, how to run the patcher and what it must print and return. The tree, recipe
 * and run files share one path: lines_of splits a file into Lines of Tokens, each_line hands them
 * to a parser, and the parser takes them word by word through a Reader. Parsers report a mistake
 * by throwing, and the place in the file is added on the way out. The output and status files skip
 * all that and are read as plain text. Placeholders stay in the Scenario as written;
 * fill_placeholders replaces them once the real paths are known.
 */
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "maker/archive_writer.h"

namespace vorn::test {
namespace {

using maker::ArchiveWriter;
using maker::PatchOp;

// The quoted flag keeps data apart from keywords: a bare sample is a command word, while "sample"
// in quotes is six bytes of content, and is() never matches it.
struct Token {
    std::string text;
    bool quoted = false;
    bool is(std::string_view word) const { return !quoted && text == word; }
};

// The number is the line's place in the file, counted from 1 with blank and comment lines
// included, so that messages point to the right line. Only the patch command looks at indented, to
// find the lines that belong to it.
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
        // The carriage return counts as a blank, so a file with CRLF line ends gives the same
        // tokens as one with LF.
        if (c == ' ' || c == '\t' || c == '\r') {
            i++;
        } else if (c == '#') {
            // Reached only between tokens. A word ends at a blank alone, so a#b is one word with
            // its # kept.
            break;
        } else if (c == '"') {
            Token t {"", true};
            // Starts behind the opening quote and stops at the closing one or at the end of the
            // line; the check after the loop tells the two apart.
            for (i++; i < line.size() && line[i] != '"'; i++) {
                if (line[i] != '\\') {
                    t.text += line[i];
                    continue;
                }
                if (++i == line.size())
                    throw std::runtime_error("a string ends in a backslash");
                switch (line[i]) {
                case 'n': t.text += '\n'; break;
                case 'r': t.text += '\r'; break;
                case 't': t.text += '\t'; break;
                case 'x':
                    // Both digits, at i + 1 and i + 2, must lie inside the line. The step by 2
                    // then lands on the last digit, and the loop's own i++ leaves it: \x41b gives
                    // the bytes A and b.
                    if (i + 2 >= line.size())
                        throw std::runtime_error("\\x needs two hex digits");
                    t.text += static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)),
                                                          nullptr, 16));
                    i += 2;
                    break;
                default: t.text += line[i]; break;
                }
            }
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
            // A line with tokens has at least one character, so text[0] is there to look at.
            if (!tokens.empty())
                lines.push_back({number, text[0] == ' ' || text[0] == '\t', std::move(tokens)});
        } catch (const std::exception& e) {
            // The place is added here because each_line reads the lines before its own try block
            // begins.
            throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": " +
                                     e.what());
        }
    }
    return lines;
}

// Reads a line's tokens from the front.
class Reader {
public:
    explicit Reader(const Line& line) : tokens_(line.tokens) {}

    bool done() const { return at_ == tokens_.size(); }
    // Every read goes through this check, so a missing word becomes an error message and never an
    // access past the last token.
    const Token& peek() const
    {
        if (done())
            throw std::runtime_error("the line ends too early");
        return tokens_[at_];
    }
    const Token& next()
    {
        const Token& t = peek();
        at_++;
        return t;
    }
    std::string text() { return next().text; }
    // Base 0 lets the prefix choose: 16 and 0x10 are the same number, and 010 is 8. The count of
    // characters used must cover the whole word, so 12kb is refused although stoll would read 12
    // from it.
    std::int64_t number()
    {
        const Token& t = next();
        std::size_t used = 0;
        const std::int64_t value = t.quoted ? 0 : std::stoll(t.text, &used, 0);
        if (t.quoted || used != t.text.size())
            throw std::runtime_error("'" + t.text + "' is no number");
        return value;
    }
    // Looks without taking anything, so content() can stop before a word that is not its own. In =
    // "ab" repeat 2 "c" read-only, the content is abcc and read-only is left for the caller.
    bool content_follows() const
    {
        return !done() && (peek().quoted || peek().is("sample") || peek().is("decoy") ||
                           peek().is("repeat"));
    }
    // One or more pieces, joined:
    //   "text"                   the bytes of the string
    //   sample N SEED [from K]   bytes K to K+N of the test sample of SEED
    //   decoy N                  N bytes that read as code 22 wherever a
    //                            patcher takes them for a code
    //   repeat N "text"          the string N times
    Bytes content()
    {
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
                // The sample is made from its start and the front dropped: sample 4 7 from 10
                // makes 14 bytes with seed 7 and keeps the last 4. Two pieces with one seed can so
                // name different ranges of it.
                const Bytes all = sample(from + n, seed);
                piece.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
            } else if (t.text == "decoy") {
                piece.resize(static_cast<std::size_t>(number()));
                // resize has filled the piece with zeros, so setting each second byte gives 16 00
                // 16 00 in hex, and decoy 5 ends on a lone 16. A little-endian 16-bit read at an
                // even offset of the piece yields 22.
                for (std::size_t i = 0; i < piece.size(); i += 2)
                    piece[i] = 0x16;
            } else {
                const auto n = number();
                const std::string unit = text();
                // repeat 3 "ab" gives ababab; a count of zero adds nothing.
                for (std::int64_t k = 0; k < n; k++)
                    piece.insert(piece.end(), unit.begin(), unit.end());
            }
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
        return bytes;
    }
    // Called once a line has been read, so that a surplus or misspelt word fails instead of being
    // passed over.
    void finish() const
    {
        if (!done())
            throw std::runtime_error("'" + peek().text + "' is one word too many");
    }

private:
    // A reference, not a copy: the Line must outlive its Reader. each_line keeps its vector
    // unchanged until the last parse has returned.
    const std::vector<Token>& tokens_;
    std::size_t at_ = 0;
};

// Runs parse from each line on that the last did not take, naming the file
// and line in what it throws.
void each_line(const fs::path& path, const std::function<void(const std::vector<Line>&,
                                                                std::size_t&)>& parse)
{
    const std::vector<Line> lines = lines_of(path);
    std::size_t i = 0;
    while (i < lines.size()) {
        // parse moves i itself, possibly over several lines, so the first one is kept for the
        // message. A mistake in an indented copy line is thus reported at its patch line. A parser
        // must move i by at least one, or the loop would not end.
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
    TreeSpec tree;
    // A missing file means an empty tree, so a scenario that starts from or ends with nothing
    // needs no file for it.
    if (!fs::exists(path))
        return tree;
    each_line(path, [&](const std::vector<Line>& lines, std::size_t& i) {
        Reader r(lines[i]);
        const std::string name = r.text();
        TreeEntry entry;
        if (!r.done() && r.peek().is("=")) {
            r.next();
            entry.content = r.content();
        }
        // Attributes may come in any order. Content has to come first, since = is looked for only
        // right behind the name.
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
        if (name.ends_with('/') && (!entry.content.empty() || entry.read_only ||
                                    entry.hidden || entry.system || entry.time))
            throw std::runtime_error("a directory has no content or attributes here");
        // emplace leaves an existing entry alone and returns false, which turns a repeated path
        // into an error.
        if (!tree.emplace(name, std::move(entry)).second)
            throw std::runtime_error("'" + name + "' twice");
        i++;
    });
    return tree;
}

// The casts keep the low 32 bits of the 64-bit number, so a recipe may write -1 for 0xFFFFFFFF in
// either function.
std::int32_t i32(Reader& r) { return static_cast<std::int32_t>(r.number()); }
std::uint32_t u32(Reader& r) { return static_cast<std::uint32_t>(r.number()); }

// The recipe: the header's line first, then one command or piece a line
// (HACKING.md lists them).
Bytes read_archive(const fs::path& path)
{
    // Empty until the number line supplies what the constructor needs, which also tells the parser
    // whether that line has been seen. It stands outside the lambda to last from line to line.
    std::optional<ArchiveWriter> w;
    each_line(path, [&](const std::vector<Line>& lines, std::size_t& i) {
        // i moves on at once, so that patch finds it already at the first line below its own.
        Reader r(lines[i++]);
        const std::string word = r.text();
        if (!w) {
            if (word != "number")
                throw std::runtime_error("the recipe starts with its number");
            const auto number = static_cast<std::uint16_t>(r.number());
            // Both strings are optional. Each is read in a statement of its own because C++ leaves
            // the order in which arguments are evaluated open, and the words must be taken from
            // left to right. The same holds for the names, times and offsets below.
            const std::string first = r.done() ? "" : r.text();
            const std::string second = r.done() ? "" : r.text();
            w.emplace(number, first, second);
        } else if (word == "add") {
            const std::string name = r.text();
            const std::int32_t time = i32(r);
            // Without content the file is added empty.
            w->add(name, time, r.done() ? Bytes {} : r.content());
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
            const Bytes old = r.done() ? Bytes {} : r.content();
            r.finish();
            std::vector<PatchOp> ops;
            // Stops at the first line that is not indented and leaves i there, so each_line goes
            // on with it as the next command. With no indented lines, ops stays empty.
            for (; i < lines.size() && lines[i].indented; i++) {
                Reader op(lines[i]);
                const std::string kind = op.text();
                if (kind == "copy") {
                    const std::uint32_t offset = u32(op);
                    ops.push_back(PatchOp::copy(offset, u32(op)));
                } else if (kind == "insert") {
                    ops.push_back(PatchOp::insert(op.done() ? Bytes {} : op.content()));
                } else {
                    throw std::runtime_error("a patch holds copy and insert, not " + kind);
                }
                op.finish();
            }
            w->patch(name, time, old, ops);
        } else if (word == "end") {
            w->end();
        } else if (word == "code") {
            // From here on most commands write a single piece instead of a whole operation, so a
            // recipe can put pieces together freely. The 16-bit casts keep the low bits: 65537
            // becomes 1.
            w->code(static_cast<std::uint16_t>(r.number()));
        } else if (word == "counted-name") {
            w->counted_name(r.text());
        } else if (word == "counted-name-raw") {
            const auto n = static_cast<std::uint16_t>(r.number());
            // The count and the bytes are given separately, so they need not agree.
            w->counted_name_raw(n, r.done() ? Bytes {} : r.content());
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
            w->patch_insert(r.done() ? Bytes {} : r.content());
        } else if (word == "patch-insert-length") {
            w->patch_insert_length(u32(r));
        } else if (word == "patch-end") {
            // A number, or "crc" and the content whose CRC it is.
            if (!r.done() && r.peek().is("crc")) {
                r.next();
                // Works the CRC out from the content, so the recipe need not carry it as a number;
                // the plain form can give any value, a wrong one included.
                w->patch_end(maker::stored_crc(r.content()));
            } else {
                w->patch_end(u32(r));
            }
        } else if (word == "magic") {
            const std::string magic = r.text();
            // Must come before the copy into the array of four. The size counts bytes after
            // escapes, so "\x01abc" fits.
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
            // truncate takes the size to keep: with 100 bytes written, cut 3 keeps 97.
            w->truncate(w->bytes().size() - n);
        } else {
            throw std::runtime_error("no command '" + word + "'");
        }
        // One check for all commands, so a new branch only has to read its own words.
        r.finish();
    });
    // Reached when the recipe holds nothing but blank lines and comments, as the parser then never
    // ran.
    if (!w)
        throw std::runtime_error(path.string() + ": no number line");
    return w->take();
}

// The run file:
//   args WORD...        the arguments behind the program ({T} by default)
//   keys "TEXT"         its standard input, then the end of input
//   from T              started inside the target, not in the directory
//                       that holds it
//   tiers TIER...       native, apply, dos, freedos (native apply by default)
void read_run(const fs::path& path, Scenario& s)
{
    // Set before the file is looked for, so the defaults hold both without a run file and for
    // settings it leaves out.
    s.args = {"{T}"};
    s.tiers = {Tier::native, Tier::apply};
    if (!fs::exists(path))
        return;
    each_line(path, [&](const std::vector<Line>& lines, std::size_t& i) {
        Reader r(lines[i++]);
        const std::string word = r.text();
        if (word == "args") {
            // The words replace the default rather than add to it; args alone runs the program
            // with no arguments.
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
            // Here too the list replaces the default: tiers dos leaves out native and apply.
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
                else
                    throw std::runtime_error("no tier '" + tier + "'");
            }
        } else {
            throw std::runtime_error("no setting '" + word + "'");
        }
        r.finish();
    });
}

// No tokens are made here, so a #, a quote or a blank in the expected output counts as text.
std::string whole_text(const fs::path& path)
{
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Scenario read_scenario(const fs::path& dir)
{
    Scenario s;
    s.name = dir.filename().string();
    s.dir = dir;
    s.before = read_tree(dir / "before");
    s.archive = read_archive(dir / "archive");
    read_run(dir / "run", s);
    s.output = whole_text(dir / "output");
    // stoi stops at the first character that is no digit, so the newline at the end of the file
    // does no harm.
    s.status = std::stoi(whole_text(dir / "status"));
    s.after = read_tree(dir / "after");
    // The two DOS files are optional, and their fields are set only if the file exists. The check
    // matters for after.dos, since read_tree alone would turn a missing file into an empty tree.
    if (fs::exists(dir / "output.dos"))
        s.dos_output = whole_text(dir / "output.dos");
    if (fs::exists(dir / "after.dos"))
        s.dos_after = read_tree(dir / "after.dos");
    return s;
}

// Looks only at directories directly below root. They are sorted because directory_iterator gives
// no fixed order.
std::vector<std::string> scenario_names(const fs::path& root)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.is_directory())
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Replaces all {T} marks, then all {EXE} marks. After each one the search goes on behind the
// inserted value, so a target that itself contains {T} cannot make it loop: in {T}/a with target
// /tmp/G, the next search starts at position 6, at /a.
std::string fill_placeholders(std::string text, std::string_view target, std::string_view exe)
{
    for (const auto& [mark, value] : {std::pair<std::string_view, std::string_view> {"{T}", target},
                                      {"{EXE}", exe}})
        for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos;
             at += value.size())
            text.replace(at, mark.size(), value);
    return text;
}

}  // namespace vorn::test
