// A patch executable: the stub, the patcher program padded to exactly the
// archive offset, with a patch archive straight after it, where the stub
// looks for its archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace vorn::maker {

// Writes the stub's bytes followed by archive to out, runnable (mode 0755).
// The file appears under out's name only when complete: it is written
// beside out under a temporary name and renamed over it.  Throws
// std::runtime_error when the stub is not exactly the archive offset long
// (its archive would not be found), std::system_error when writing fails.
void write_patch_executable(const std::filesystem::path& stub,
                            std::span<const std::uint8_t> archive,
                            const std::filesystem::path& out);

}  // namespace vorn::maker
