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
    std::ifstream in(stub, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the stub " + stub.string());
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad())
        throw std::runtime_error("cannot read the stub " + stub.string());
    return bytes;
}

// A file being written beside its final name.  Until it is put in place
// it is removed when the object goes, so that a failed write leaves
// neither a half-written executable nor a stray temporary behind.
class PendingFile {
public:
    explicit PendingFile(const fs::path& target) : target_(target)
    {
        std::string name = target.string() + ".tmp-XXXXXX";
#if defined(_WIN32)
        fd_ = _mktemp_s(name.data(), name.size() + 1) == 0
                  ? ::_open(name.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, 0600)
                  : -1;
#else
        fd_ = mkstemp(name.data());
#endif
        if (fd_ < 0)
            throw_errno("cannot create a temporary file beside " + target.string());
        path_ = name;
    }

    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    ~PendingFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!placed_)
            fs::remove(path_, ignored_);
    }

    void write(std::span<const std::uint8_t> data)
    {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw_errno("cannot write " + path_.string());
            }
            data = data.subspan(static_cast<std::size_t>(n));
        }
    }

    // Gives the file its mode (Windows has none to give), makes its bytes
    // durable, lets check see it complete, and renames it to the target,
    // replacing whatever was there.
    void place(fs::perms mode, const WrittenCheck& check)
    {
#if !defined(_WIN32)
        if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0)
            throw_errno("cannot set the mode of " + path_.string());
#else
        (void)mode;
#endif
        if (!flush_descriptor(fd_))
            throw_errno("cannot flush " + path_.string());
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            throw_errno("cannot close " + path_.string());
        if (check)
            check(path_);
        std::error_code ec;
        fs::rename(path_, target_, ec);
        if (ec)
            throw std::system_error(ec, "cannot rename " + path_.string() + " to " +
                                            target_.string());
        placed_ = true;
    }

private:
    fs::path target_;
    fs::path path_;
    int fd_ = -1;
    bool placed_ = false;
    std::error_code ignored_;
};

}  // namespace

void write_patch_executable(const fs::path& stub, std::span<const std::uint8_t> archive,
                            const fs::path& out, const WrittenCheck& check)
{
    const std::vector<std::uint8_t> stub_bytes = read_stub(stub);
    if (stub_bytes.size() != static_cast<std::size_t>(ARCHIVE_OFFSET))
        throw std::runtime_error("the stub " + stub.string() + " is " +
                                 std::to_string(stub_bytes.size()) +
                                 " bytes, but must be exactly " + std::to_string(ARCHIVE_OFFSET) +
                                 " for the patcher to find the archive after it");
    PendingFile file(out);
    file.write(stub_bytes);
    file.write(archive);
    file.place(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec,
               check);
}

}  // namespace vorn::maker
