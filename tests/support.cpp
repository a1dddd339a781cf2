/*
 * Builds directory trees on disk, runs a patch executable on them as a child process, and reads
 * back its output, status and resulting files for comparison. Scene ties this together: the put
 * functions fill T, write_patch() places the executable outside the scratch directory, run_as()
 * starts it through run_program(), and snapshot() turns the outcome into a map. Small text
 * builders compose the output a test expects. Signal dispositions and the file size limit are
 * state of the whole test process, and children inherit them, so the order in which they are set
 * matters.
 */
#include "support.h"

#include "maker/patch_executable.h"
#include "common/dos_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace vorn::test {

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "vorn-test-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so it needs a writable string, which afterwards holds
    // the name of the created directory.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The loop body runs before the iterator descends, so a directory regains owner access before
    // it is listed. Without that, remove_all() could not empty a directory that lost its write
    // permission.
    for (auto& entry : fs::recursive_directory_iterator(path_, ec))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes sample(std::size_t n, std::uint32_t seed)
{
    Bytes bytes(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        // The low bits of this generator repeat quickly: bit k has period 2^(k+1). Taking bits 16
        // to 23 gives even the lowest output bit a period of 131072 bytes.
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}


Bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& content)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, std::string_view content)
{
    write_file(path, bytes_of(content));
}

// Keys come out sorted, so two snapshots compare equal whatever order the file system lists
// entries in. A root holding T with a file a yields "T/" and "T/a".
std::map<std::string, Bytes> snapshot(const fs::path& root)
{
    std::map<std::string, Bytes> tree;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(entry.path(), root).generic_string();
        if (entry.is_directory())
            tree[rel + "/"] = {};
        else
            tree[rel] = read_file(entry.path());
    }
    return tree;
}

void put_tree(const fs::path& target, const std::map<std::string, Bytes>& files)
{
    fs::remove_all(target);
    // create_directory() makes one level only, so target's parent must already exist.
    fs::create_directory(target);
    for (const auto& [rel, content] : files) {
        if (rel.ends_with('/'))
            fs::create_directories(target / rel);
        else
            write_file(target / rel, content);
    }
}

// Only standard input and output are piped; standard error stays the test's own. argv must not be
// empty, and argv[0] must be a path, since execv() does not search PATH.
RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                      std::string_view input)
{
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    // A child may end before it reads its input (a crash point, a fatal
    // stop): the write then fails with EPIPE instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so the default is put back for the program.
        // SIGXFSZ is left alone, which lets a FileSizeLimit in the parent reach the child.
        signal(SIGPIPE, SIG_DFL);
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        // The child must drop its own copy of the write end of its input, or it would never see
        // end of input.
        close(to_child[0]);
        close(to_child[1]);
        close(from_child[0]);
        close(from_child[1]);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit() skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice. A failed chdir() or execv() thus shows as
        // status 127.
        _exit(127);
    }
    close(to_child[0]);
    // While the parent held this write end open, the read loop below would never reach end of
    // file.
    close(from_child[1]);
    // The child reads at most a key or two; a pipe buffer holds any input
    // a test gives, so writing it all first cannot deadlock.
    if (!input.empty() && write(to_child[1], input.data(), input.size()) < 0 && errno != EPIPE)
        throw std::system_error(errno, std::generic_category(), "write to child");
    close(to_child[1]);
    RunResult result;
    char buffer[65536];
    ssize_t n;
    // Output is drained before waitpid(): a child blocked on a full pipe would never exit. The
    // loop ends once the last holder of the write end has closed it.
    while ((n = read(from_child[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<size_t>(n));
    close(from_child[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child killed by SIGKILL (9) reports 137, the way a shell does.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

fs::path make_patch_executable(const fs::path& dir, const Bytes& archive, std::string_view name)
{
    fs::path out = dir / name;
    maker::write_patch_executable(VORN_STUB, archive, out);
    return out;
}

std::string run_opening(std::string_view target)
{
    return "Vorn Self Extracting Patcher 1.0 - (c) 2026 the Vorn developers\n"
           "Patching Directory: '" + std::string(target) + "'\n";
}

const std::string completion_line =
    "VORN Self Extraction Complete." + std::string(32, ' ') + "\n";

std::string progress(long figure)
{
    // Ten characters of text, at most 20 for a 64-bit long, the carriage return and the terminator
    // fill exactly 32.
    char line[32];
    std::snprintf(line, sizeof line, "Writing...%8ld\r", figure);
    return line;
}

// The first return goes to the start of the line, the blanks cover it, and the second goes back.
// With 79 blanks an 80-column screen does not wrap.
const std::string progress_wipe = "\r" + std::string(79, ' ') + "\r";

std::string one_chunk(long origin) { return progress(origin) + progress_wipe; }

std::string added(const std::string& name) { return "Add   : " + name + "\n" + one_chunk(0); }

std::string question(const std::string& message)
{
    return "*ERROR: " + message + "\nDo you wish to continue anyway?";
}

// Low byte first: 0x0102 becomes 02 01.
Bytes stamp_of(std::uint16_t number)
{
    return {static_cast<std::uint8_t>(number & 0xFF), static_cast<std::uint8_t>(number >> 8)};
}

Bytes decoy(std::size_t n)
{
    Bytes bytes(n);
    // Each pair 16 00 is 22 as a little-endian 16-bit number; an odd n ends on a lone 0x16.
    for (std::size_t i = 0; i < n; i += 2)
        bytes[i] = 0x16;
    return bytes;
}

// Only "\n" gains a carriage return; the lone "\r" of a progress line passes through. Text already
// holding "\r\n" would come out as "\r\r\n", so pass it plain newlines.
std::string dos_text(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

long constant_from_source(const fs::path& header, std::string_view name)
{
    std::ifstream in(header);
    std::string line;
    // The name goes into the pattern unescaped. The word boundary rejects a number with other
    // trailing letters, such as 12UL, instead of reading part of it.
    std::regex define("^#define " + std::string(name) + "\\s+(0x[0-9A-Fa-f]+|[0-9]+)L?\\b.*");
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_match(line, match, define))
            return std::stol(match[1].str(), nullptr, 0);
    throw std::runtime_error("no #define " + std::string(name) + " in " + header.string());
}

std::string text_constant_from_source(const fs::path& header, std::string_view name)
{
    std::ifstream in(header);
    std::string line;
    // The text ends at the next quote and backslashes are kept as written, so this suits plain
    // strings without escapes.
    std::regex define("^#define " + std::string(name) + "\\s+\"([^\"]*)\".*");
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_match(line, match, define))
            return match[1].str();
    throw std::runtime_error("no #define " + std::string(name) + " in " + header.string());
}

// A define missing from the header throws during static initialisation, which ends the test
// program before main().
const int exit_fatal = static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_FATAL"));
const int exit_incomplete =
    static_cast<int>(constant_from_source(VORN_CONSTANTS_H, "EXIT_INCOMPLETE"));
const std::string stamp_file_name = text_constant_from_source(VORN_CONSTANTS_H, "STAMP_FILE_NAME");
const std::string stamp_temp_name = text_constant_from_source(VORN_CONSTANTS_H, "STAMP_TEMP_NAME");
const std::string temp_file_name = text_constant_from_source(VORN_CONSTANTS_H, "TEMP_FILE_NAME");

void set_mtime(const fs::path& path, std::int64_t seconds)
{
    // Access and modification time are both set, with zero nanoseconds, so a later comparison can
    // be exact.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path.string());
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignored before the limit drops, so that no write can meet the limit while the signal still
    // kills.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard one again
    // in the destructor.
    limited.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limited) != 0)
        throw std::runtime_error("cannot limit the file size");
}

FileSizeLimit::~FileSizeLimit()
{
    // The limit goes back first, while the signal is still ignored.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
}

// root_ and dir_ are computed from scratch_, which works because members initialise in declaration
// order. Canonical paths keep a symlinked temporary directory from changing the names.
Scene::Scene() : root_(fs::canonical(scratch_.path())), dir_(root_ / "T")
{
    fs::create_directory(dir_);
}

void Scene::put(std::string_view rel, const Bytes& content) const
{
    write_file(file(rel), content);
    // Set after the content, since writing would move the time to now.
    set_mtime(file(rel), kOldTime);
}

void Scene::put(std::string_view rel, std::string_view text) const { put(rel, bytes_of(text)); }

void Scene::put_read_only(std::string_view rel, const Bytes& content) const
{
    put(rel, content);
    // Write permission goes last: put() has to open the file for writing first.
    fs::permissions(file(rel),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

void Scene::put_with_attributes(std::string_view rel, const Bytes& content,
                                std::string_view attributes) const
{
    put(rel, content);
    // The value is stored by length, without a terminating null.
    if (setxattr(file(rel).c_str(), DOS_ATTRIBUTE_NAME, attributes.data(), attributes.size(),
                 0) != 0)
        throw std::runtime_error("cannot set " DOS_ATTRIBUTE_NAME " on " + std::string(rel));
}

void Scene::make_dir(std::string_view rel) const { fs::create_directories(file(rel)); }

const fs::path& Scene::write_patch(const Bytes& archive)
{
    exe_ = fs::canonical(make_patch_executable(bin(), archive));
    return exe_;
}

RunResult Scene::run(const Bytes& archive, std::string_view keys,
                     std::optional<rlim_t> file_size_limit)
{
    return run_as(archive, {target()}, root_, keys, file_size_limit);
}

RunResult Scene::run(const maker::ArchiveWriter& archive, std::string_view keys,
                     std::optional<rlim_t> file_size_limit)
{
    return run(archive.bytes(), keys, file_size_limit);
}

RunResult Scene::run_as(const Bytes& archive, const std::vector<std::string>& args,
                        const fs::path& cwd, std::string_view keys,
                        std::optional<rlim_t> file_size_limit)
{
    // The patch is written before the limit takes effect, as the limit would also cut short the
    // test's own writes. The limit lasts until run_program() has returned.
    std::vector<std::string> argv {write_patch(archive).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::optional<FileSizeLimit> limit;
    if (file_size_limit)
        limit.emplace(*file_size_limit);
    return run_program(argv, cwd.empty() ? root_ : cwd, keys);
}

Tree Scene::tree() const
{
    Tree all = snapshot(dir_);
    all.erase(stamp_file_name);
    return all;
}

Tree Scene::target_tree() const { return snapshot(dir_); }

Tree Scene::whole_tree() const { return snapshot(root_); }

// An absent stamp gives nullopt, distinct from a stamp file that is empty.
std::optional<Bytes> Scene::stamp() const
{
    if (!fs::exists(file(stamp_file_name)))
        return std::nullopt;
    return read_file(file(stamp_file_name));
}

unsigned dos_attributes(const fs::path& path)
{
    char value[DOS_ATTRIBUTE_VALUE_SIZE];
    // n is the length of the unterminated value, or -1 where the file has no such attribute; it is
    // handed on either way.
    const ssize_t n = getxattr(path.c_str(), DOS_ATTRIBUTE_NAME, value, sizeof value);
    return static_cast<unsigned>(dos_attributes_from_text(value, n));
}

// Reads the permission bit instead of trying access, so the answer is the same when the tests run
// as root.
bool owner_can_write(const fs::path& path)
{
    return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

}  // namespace vorn::test
