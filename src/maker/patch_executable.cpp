#include "maker/patch_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/constants.h"
#include "maker/host.h"

namespace vorn::maker {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::vector<std::uint8_t> read_stub(const fs::path& stub)
{
    // Binary mode keeps Windows from translating line ends, which would change the byte count the
    // constructor compares.
    std::ifstream in(stub, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the stub " + stub.string());
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad())
        throw std::runtime_error("cannot read the stub " + stub.string());
    return bytes;
}

}  // namespace

PatchExecutableFile::PatchExecutableFile(const fs::path& stub, const fs::path& out) : target_(out)
{
    const std::vector<std::uint8_t> stub_bytes = read_stub(stub);
    if (stub_bytes.size() != static_cast<std::size_t>(ARCHIVE_OFFSET))
        throw std::runtime_error("the stub " + stub.string() + " is " +
                                 std::to_string(stub_bytes.size()) +
                                 " bytes, but must be exactly " + std::to_string(ARCHIVE_OFFSET) +
                                 " for the patcher to find the archive after it");
#if defined(_WIN32)
    std::wstring name = out.wstring() + L".tmp-XXXXXX";
    fd_ = _wmktemp_s(name.data(), name.size() + 1) == 0
              ? ::_wopen(name.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, 0600)
              : -1;
#else
    std::string name = out.string() + ".tmp-XXXXXX";
    fd_ = mkstemp(name.data());
#endif
    if (fd_ < 0)
        throw_errno("cannot create a temporary file beside " + out.string());
    path_ = name;
    write(stub_bytes);
    written_ = 0;  // the archive's bytes, the stub aside
}

PatchExecutableFile::~PatchExecutableFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!placed_)
        fs::remove(path_, ignored);
}

void PatchExecutableFile::write(std::span<const std::uint8_t> data)
{
    written_ += data.size();
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("cannot write " + path_.string());
        }
        // A write may take fewer bytes than offered: when 60 of 100 are taken, the loop goes on
        // with the last 40.
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

// Inside the kernel where it can: the bytes never pass through vorn.
void PatchExecutableFile::copy(int fd, std::uint64_t offset, std::uint64_t length)
{
#if defined(_WIN32)
    ArchiveSink::copy(fd, offset, length);
#else
    auto from = static_cast<off_t>(offset);
    while (length > 0) {
        const ssize_t n =
            ::copy_file_range(fd, &from, fd_, nullptr,
                              static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)),
                              0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written_ += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    if (length > 0)
        ArchiveSink::copy(fd, static_cast<std::uint64_t>(from), length);
#endif
}

// Windows has no mode to give.
void PatchExecutableFile::place(const WrittenCheck& check)
{
#if !defined(_WIN32)
    if (::fchmod(fd_, 0755) != 0)
        throw_errno("cannot set the mode of " + path_.string());
#endif
    // The disk takes the bytes while the check reads them from the cache;
    // the file is on disk before it takes its name.
    start_flush(fd_);
    if (check)
        check(path_);
    if (!flush_descriptor(fd_))
        throw_errno("cannot flush " + path_.string());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        throw_errno("cannot close " + path_.string());
    std::error_code ec;
    fs::rename(path_, target_, ec);
    if (ec)
        throw std::system_error(ec, "cannot rename " + path_.string() + " to " + target_.string());
    placed_ = true;
}

void write_patch_executable(const fs::path& stub, std::span<const std::uint8_t> archive,
                            const fs::path& out, const WrittenCheck& check)
{
    PatchExecutableFile file(stub, out);
    file.write(archive);
    file.place(check);
}

}  // namespace vorn::maker
