// A patch executable: the stub, the patcher program padded to exactly the
// archive offset, with a patch archive straight after it, where the stub
// looks for its archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace vorn::maker {

// What may look at a patch executable written whole, under its temporary
// name, before it takes its own; it throws to keep it from doing so.
using WrittenCheck = std::function<void(const std::filesystem::path& written)>;

// Writes the stub's bytes followed by archive to out, runnable (mode 0755).
// The file appears under out's name only when complete (and check, where
// given, has let it pass): it is written beside out under a temporary name
// and renamed over it.  Throws
// std::runtime_error when the stub is not exactly the archive offset long
// (its archive would not be found), std::system_error when writing fails.
void write_patch_executable(const std::filesystem::path& stub,
                            std::span<const std::uint8_t> archive,
                            const std::filesystem::path& out,
                            const WrittenCheck& check = nullptr);

}  // namespace vorn::maker
