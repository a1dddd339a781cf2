#include "maker/host.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <stdexcept>
#include <string_view>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vorn::maker {

namespace fs = std::filesystem;

// As char8_t the text is UTF-8 to std::filesystem on Windows, and bytes
// passed on unchanged on POSIX.
fs::path host_path(std::string_view text)
{
    return std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size());
}

#if defined(_WIN32)

namespace {

// The code page the Windows backend reads names in (platform/windows.cpp).
constexpr UINT kPatcherCodePage = 437;

std::error_code last_error()
{
    return {static_cast<int>(GetLastError()), std::system_category()};
}

// Windows counts 100-nanosecond steps from 1601.
std::int64_t unix_seconds(FILETIME time)
{
    // The halves are joined as 64 bits, the high one widened before its shift.
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    // The subtracted number is the seconds from 1601 to 1970: 116444736000000000 ticks make
    // 11644473600 seconds, so the result is 0. Earlier times come out negative, which is why the
    // subtraction is signed.
    return static_cast<std::int64_t>(ticks / 10000000u) - 11644473600LL;
}

}  // namespace

std::optional<std::string> patcher_text(std::string_view text)
{
    const std::wstring wide = host_path(text).wstring();
    if (wide.empty())
        return std::string();
    const int length = static_cast<int>(wide.size());
    std::string bytes(wide.size(), '\0');
    BOOL lossy = FALSE;
    if (WideCharToMultiByte(kPatcherCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), length,
                            bytes.data(), length, nullptr, &lossy) != length ||
        lossy)
        return std::nullopt;
    return bytes;
}

// A console takes UTF-16 whatever its code page; GetConsoleMode tells a
// console from a file or a pipe, which keep the UTF-8 bytes.  Text that is
// no UTF-8 (the listing of an archive made on DOS, its names in DOS's code
// page) goes as its bytes, for the console's code page to show.  The text
// goes in pieces, since older consoles refuse a write of more than 64 KiB,
// never parting the halves of a surrogate pair.  The stream's own buffer
// goes first, to keep the order of what was written through it.
void write_text(std::FILE* stream, std::string_view text)
{
    const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    const int length = text.empty() || !GetConsoleMode(console, &mode)
                           ? 0
                           : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                                 static_cast<int>(text.size()), nullptr, 0);
    if (length == 0) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    std::fflush(stream);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    constexpr std::size_t kPiece = 8192;
    for (std::size_t at = 0; at < wide.size();) {
        std::size_t count = std::min(kPiece, wide.size() - at);
        if (at + count < wide.size() && IS_HIGH_SURROGATE(wide[at + count - 1]))
            count--;
        DWORD written = 0;
        if (!WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(count), &written,
                           nullptr) ||
            written == 0)
            return;
        at += written;
    }
}

// One search of the directory gives every entry's attributes, size and
// time: nothing is asked per entry.
std::error_code list_directory(const fs::path& directory, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileExW((directory / L"*").c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? std::error_code() : last_error();
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        DirectoryEntry& entry = entries.emplace_back();
        entry.name = fs::path(name).string();
        const DWORD attributes = data.dwFileAttributes;
        EntryFacts& facts = entry.facts;
        facts.kind = attributes & FILE_ATTRIBUTE_REPARSE_POINT ? EntryKind::link
                     : attributes & FILE_ATTRIBUTE_DIRECTORY   ? EntryKind::directory
                     : attributes & FILE_ATTRIBUTE_DEVICE      ? EntryKind::device
                                                               : EntryKind::regular;
        facts.size = static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
        facts.mtime = unix_seconds(data.ftLastWriteTime);
    } while (FindNextFileW(search, &data));
    const std::error_code error =
        GetLastError() == ERROR_NO_MORE_FILES ? std::error_code() : last_error();
    FindClose(search);
    return error;
}

MappedBytes::MappedBytes(const fs::path& path, std::uint64_t size) : size_(size)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::system_error(last_error());
    LARGE_INTEGER length;
    const bool same_size =
        GetFileSizeEx(file, &length) && static_cast<std::uint64_t>(length.QuadPart) == size;
    std::error_code error;
    if (same_size && size > 0) {
        HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (mapping != nullptr) {
            data_ =
                static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
            if (data_ == nullptr)
                error = last_error();
            CloseHandle(mapping);
        } else {
            error = last_error();
        }
    }
    CloseHandle(file);
    if (!same_size)
        throw std::length_error("changed size");
    if (error)
        throw std::system_error(error);
}

MappedBytes::~MappedBytes()
{
    if (data_ != nullptr)
        UnmapViewOfFile(data_);
}

fs::path own_program(std::error_code& ec)
{
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A return equal to the buffer's size means the path was cut short, so it counts as a failure
    // just as 0 does.
    if (length == 0 || length >= path.size()) {
        ec = last_error();
        return {};
    }
    path.resize(length);
    ec.clear();
    return path;
}

std::uint64_t physical_memory()
{
    MEMORYSTATUSEX status;
    // The call fails unless the structure's size is filled in beforehand.
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

bool standard_error_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

bool flush_descriptor(int fd)
{
    return _commit(fd) == 0;
}

// Windows writes a file's cached bytes back on its own.
void start_flush(int)
{
}

// Windows keeps nothing resident that it cannot drop on its own.
void MappedBytes::forget(std::size_t, std::size_t) const
{
}

int open_to_read(const fs::path& path)
{
    return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
}

void close_file(int fd)
{
    ::_close(fd);
}

int open_work_file(const fs::path& directory)
{
    std::wstring name = (directory / "vorn-spill-XXXXXX").wstring();
    // The name is filled in place, and the size passed must count the terminating null, hence the
    // + 1.
    if (_wmktemp_s(name.data(), name.size() + 1) != 0)
        return -1;
    // _O_TEMPORARY deletes the file when its last descriptor closes, and _O_EXCL fails the open if
    // the name has been taken since it was chosen.
    return ::_wopen(name.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY,
                    _S_IREAD | _S_IWRITE);
}

// Each descriptor the toolkit reads or writes at an offset is one thread's.
long read_at(int fd, void* data, std::size_t count, std::uint64_t offset)
{
    // Seeking moves the descriptor's own position, so two threads sharing one could read at each
    // other's offsets.
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0)
        return -1;
    return ::_read(fd, data, static_cast<unsigned>(count));
}

long write_at(int fd, const void* data, std::size_t count, std::uint64_t offset)
{
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0)
        return -1;
    return ::_write(fd, data, static_cast<unsigned>(count));
}

#else

std::optional<std::string> patcher_text(std::string_view text)
{
    return std::string(text);
}

void write_text(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

namespace {

EntryKind kind_of(mode_t mode)
{
    return S_ISREG(mode)                    ? EntryKind::regular
           : S_ISDIR(mode)                  ? EntryKind::directory
           : S_ISLNK(mode)                  ? EntryKind::link
           : S_ISCHR(mode) || S_ISBLK(mode) ? EntryKind::device
           : S_ISFIFO(mode)                 ? EntryKind::fifo
           : S_ISSOCK(mode)                 ? EntryKind::socket
                                            : EntryKind::other;
}

}  // namespace

// The directory is read with getdents64 straight into a buffer of its own:
// the C library's opendir would first ask for the directory's status too.
std::error_code list_directory(const fs::path& directory, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {errno, std::generic_category()};
    std::vector<char> buffer(std::size_t{1} << 16);
    int error = 0;
    for (;;) {
        const ssize_t filled = ::getdents64(fd, buffer.data(), buffer.size());
        if (filled < 0 && errno == EINTR)
            continue;
        if (filled <= 0) {
            error = filled < 0 ? errno : 0;
            break;
        }
        for (ssize_t at = 0; at < filled;) {
            const auto* read = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += read->d_reclen;
            const std::string_view name = read->d_name;
            if (name == "." || name == "..")
                continue;
            DirectoryEntry& entry = entries.emplace_back();
            entry.name = name;
            // Only a regular file's size and time are wanted; the read
            // names every other kind itself.
            switch (read->d_type) {
            case DT_DIR:
                entry.facts.kind = EntryKind::directory;
                continue;
            case DT_LNK:
                entry.facts.kind = EntryKind::link;
                continue;
            case DT_CHR:
            case DT_BLK:
                entry.facts.kind = EntryKind::device;
                continue;
            case DT_FIFO:
                entry.facts.kind = EntryKind::fifo;
                continue;
            case DT_SOCK:
                entry.facts.kind = EntryKind::socket;
                continue;
            default:
                break;
            }
            struct stat status;
            if (::fstatat(fd, read->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                entry.error = {errno, std::generic_category()};
                continue;
            }
            entry.facts.kind = kind_of(status.st_mode);
            entry.facts.size = static_cast<std::uint64_t>(status.st_size);
            entry.facts.mtime = static_cast<std::int64_t>(status.st_mtim.tv_sec);
        }
    }
    ::close(fd);
    return error == 0 ? std::error_code() : std::error_code(error, std::generic_category());
}

MappedBytes::MappedBytes(const fs::path& path, std::uint64_t size) : size_(size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category());
    struct stat status;
    const bool same_size =
        ::fstat(fd, &status) == 0 && static_cast<std::uint64_t>(status.st_size) == size;
    if (same_size && size > 0) {
        void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data != MAP_FAILED)
            data_ = static_cast<const std::uint8_t*>(data);
    }
    // Saved at once, since close may change errno before the mmap failure is reported below.
    const int error = errno;
    ::close(fd);
    if (!same_size)
        throw std::length_error("changed size");
    if (size > 0 && data_ == nullptr)
        throw std::system_error(error, std::generic_category());
}

MappedBytes::~MappedBytes()
{
    if (data_ != nullptr)
        ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

fs::path own_program(std::error_code& ec)
{
    return fs::read_symlink("/proc/self/exe", ec);
}

std::uint64_t physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for a value it cannot tell, which the casts below would turn into an
    // enormous number.
    if (pages <= 0 || page_size <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

bool standard_error_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

bool flush_descriptor(int fd)
{
    return ::fsync(fd) == 0;
}

// A failure here shows again in the flush that follows.
void start_flush(int fd)
{
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void MappedBytes::forget(std::size_t first, std::size_t length) const
{
    constexpr std::size_t kPage = 4096;
    // madvise wants a page-aligned start, so it is rounded down: first 5000 and length 10000 give
    // begin 4096 and, in a large enough file, end 15000. Bytes sharing the outer pages are dropped
    // too, which loses nothing because the mapping is read-only and refills from the file.
    const std::size_t begin = first / kPage * kPage;
    const std::size_t end = std::min(size_, first + length);
    if (data_ != nullptr && begin < end)
        ::madvise(const_cast<std::uint8_t*>(data_) + begin, end - begin, MADV_DONTNEED);
}

int open_to_read(const fs::path& path)
{
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void close_file(int fd)
{
    ::close(fd);
}

// Linux makes it nameless from the start; elsewhere it is made and its name
// taken away at once.
int open_work_file(const fs::path& directory)
{
#if defined(O_TMPFILE)
    // O_TMPFILE takes the directory itself as its path. Not every file system supports it, so a
    // failure falls through to the named file.
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    std::string name = (directory / "vorn-spill-XXXXXX").string();
    // mkostemp writes the chosen name over the X's, and unlink needs that result. The open
    // descriptor keeps the file's bytes until it is closed.
    const int made = ::mkostemp(name.data(), O_CLOEXEC);
    if (made >= 0)
        ::unlink(name.c_str());
    return made;
}

long read_at(int fd, void* data, std::size_t count, std::uint64_t offset)
{
    // pread leaves the descriptor's position alone. It may return fewer bytes than asked, and 0 at
    // the end of the file.
    return ::pread(fd, data, count, static_cast<off_t>(offset));
}

long write_at(int fd, const void* data, std::size_t count, std::uint64_t offset)
{
    return ::pwrite(fd, data, count, static_cast<off_t>(offset));
}

#endif

void write_format(std::FILE* stream, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    write_text(stream, text);
}

}  // namespace vorn::maker
