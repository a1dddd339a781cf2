// The scratch tree of an end-to-end test: a target directory T in a scratch
// directory, and the patch executables in a directory of their own, so
// that a snapshot of the scratch shows everything a run did in or near the
// target and nothing else.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maker/archive_writer.h"
#include "support/files.h"
#include "support/patcher.h"
#include "support/process.h"

namespace vorn::test {

class Scene {
public:
    Scene();

    const fs::path& root() const { return root_; }  // the scratch, canonical
    const fs::path& dir() const { return dir_; }    // T
    const fs::path& bin() const { return bin_.path(); }
    // A path in T, with '/'; "../NAME" lies beside T.
    fs::path file(std::string_view rel) const { return dir_ / rel; }
    std::string target() const { return dir_.string(); }
    // A path in T as the patcher builds it for its messages.
    std::string at(std::string_view name) const { return target() + "\\" + std::string(name); }
    // The patch executable of the last write_patch, canonical.
    const fs::path& exe() const { return exe_; }

    // Files (at kOldTime unless given), directories and links, at paths as
    // file() takes them.
    const Scene& put(std::string_view rel, const Bytes& content,
                     std::int64_t seconds = kOldTime) const;
    const Scene& put(std::string_view rel, std::string_view text) const;
    const Scene& put_read_only(std::string_view rel, const Bytes& content) const;
    const Scene& put_read_only(std::string_view rel, std::string_view text) const;
    // bits: DOS's attributes (FA_HIDDEN, FA_SYSTEM) as the native backend
    // writes them; text: user.DOSATTRIB's value exactly as given.
    const Scene& put_with_attributes(std::string_view rel, const Bytes& content,
                                     unsigned bits) const;
    const Scene& put_with_attributes(std::string_view rel, std::string_view content,
                                     std::string_view text) const;
    const Scene& put_hidden(std::string_view rel, std::string_view text) const;
    // The hidden stamp of a completed run of patch number.
    const Scene& put_stamp(std::uint16_t number) const;
    const Scene& make_dir(std::string_view rel) const;
    const Scene& link(std::string_view rel, std::string_view to) const;
    // T again, empty.
    void clear() const;

    // Writes archive behind the stub into bin() and returns its path.
    const fs::path& write_patch(const Bytes& archive, const fs::path& stub = VORN_STUB);

    // Runs the patch with the target directory as its one argument, from
    // the scratch directory; a file size limit makes its writes fail
    // beyond it, as on a full disk.
    RunResult run(const Bytes& archive, std::string_view keys = {},
                  std::optional<rlim_t> file_size_limit = {});
    RunResult run(const maker::ArchiveWriter& archive, std::string_view keys = {},
                  std::optional<rlim_t> file_size_limit = {});
    // Runs it with args behind the program path, in cwd (the scratch
    // directory when empty).
    RunResult run_as(const Bytes& archive, const std::vector<std::string>& args,
                     const fs::path& cwd = {}, std::string_view keys = {},
                     std::optional<rlim_t> file_size_limit = {});

    Tree tree() const;         // T without the stamp every completed run writes
    Tree target_tree() const;  // T
    Tree whole_tree() const;   // the scratch directory
    std::optional<Bytes> stamp() const;

private:
    TempDir bin_;
    TempDir scratch_;
    fs::path root_;
    fs::path dir_;
    fs::path exe_;
};

}  // namespace vorn::test
