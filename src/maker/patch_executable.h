// A patch executable: the stub, the patcher program padded to exactly the
// archive offset, with a patch archive straight after it, where the stub
// looks for its archive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "maker/archive_writer.h"

namespace vorn::maker {

// What may look at a patch executable written whole, under its temporary
// name, before it takes its own; it throws to keep it from doing so.
using WrittenCheck = std::function<void(const std::filesystem::path& written)>;

// A patch executable being written: the stub first, then the archive as it
// is handed over.  The file appears under out's name only once placed: it
// is written beside out under a temporary name, removed if it is never
// placed, and renamed over out by place().
class PatchExecutableFile : public ArchiveSink {
public:
    // Throws std::runtime_error when the stub is not exactly the archive
    // offset long (its archive would not be found), std::system_error when
    // the file cannot be made.
    PatchExecutableFile(const std::filesystem::path& stub, const std::filesystem::path& out);
    PatchExecutableFile(const PatchExecutableFile&) = delete;
    PatchExecutableFile& operator=(const PatchExecutableFile&) = delete;
    ~PatchExecutableFile() override;

    void write(std::span<const std::uint8_t> bytes) override;
    void copy(int fd, std::uint64_t offset, std::uint64_t length) override;

    // Makes it runnable (mode 0755), lets check (where given) see it
    // complete, makes it durable, and renames it to out.
    void place(const WrittenCheck& check = nullptr);

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool placed_ = false;
};

// Writes the stub's bytes followed by archive to out, as above.
void write_patch_executable(const std::filesystem::path& stub,
                            std::span<const std::uint8_t> archive, const std::filesystem::path& out,
                            const WrittenCheck& check = nullptr);

}  // namespace vorn::maker
