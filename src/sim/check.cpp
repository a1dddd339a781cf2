// The check vorn make runs on every patch executable before it ships it:
// the patcher's whole run over the overlay on OLD must leave NEW's tree
// (content and time of every file) and the stamp the run writes.  The
// files of OLD are seen as vorn make reads them, whatever their mode or DOS
// attributes.  Names compare without regard to case, as on the patcher's
// target; symbolic links, devices and directories are passed over, as the
// builder passes over them.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "common/constants.h"
#include "maker/archive_reader.h"
#include "platform/overlay/overlay.h"
#include "sim/sim.h"

namespace vorn::sim {

namespace {

// Whether the view's file holds the bytes of the file at path, compared a
// piece at a time: neither is ever held whole.
bool same_content(const overlay::TreeEntry& entry, const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    bool same = true;
    std::vector<char> theirs;
    entry.read_content([&](std::span<const std::uint8_t> piece) {
        theirs.resize(piece.size());
        file.read(theirs.data(), static_cast<std::streamsize>(piece.size()));
        same = same && file.gcount() == static_cast<std::streamsize>(piece.size()) &&
               std::memcmp(theirs.data(), piece.data(), piece.size()) == 0;
    });
    return same && file.peek() == std::char_traits<char>::eof();
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The release number the archive's header holds.
std::uint16_t patch_number(const std::string& patch)
{
    ArchiveHeader header{};
    std::ifstream in(patch, std::ios::binary);
    in.seekg(ARCHIVE_OFFSET);
    in.read(reinterpret_cast<char*>(&header), sizeof header);
    if (!in)
        throw std::runtime_error(patch + " holds no archive header");
    return header.patch_number;
}

std::string time_text(std::int64_t seconds)
{
    return maker::utc_time(static_cast<std::int32_t>(seconds));
}

}  // namespace

void check(const std::string& old_dir, const std::string& new_dir, const std::string& patch)
{
    overlay::configure(overlay::Options{.keys = {}, .key_after = -1, .record = false,
                                        .plain_files = true});
    const std::uint16_t number = patch_number(patch);
    run_core(patch, old_dir, [&](int status) {
        std::vector<std::string> differences;
        if (status != 0)
            differences.push_back("the run exits with status " + std::to_string(status) +
                                  " after printing:\n" + overlay::console_output());

        std::map<std::string, overlay::TreeEntry> left;
        if (const auto host = overlay::host_directory(old_dir))
            for (overlay::TreeEntry& entry : overlay::tree(*host))
                if (entry.kind == overlay::Look::Kind::file)
                    left.emplace(overlay::folded(entry.name), std::move(entry));

        const std::vector<std::uint8_t> stamp = {static_cast<std::uint8_t>(number & 0xFF),
                                                 static_cast<std::uint8_t>(number >> 8)};
        if (const auto written = left.find(STAMP_FILE_NAME); written == left.end())
            differences.push_back(std::string(STAMP_FILE_NAME) + ": not written");
        else if (written->second.content() != stamp || written->second.attributes != FA_HIDDEN)
            differences.push_back(std::string(STAMP_FILE_NAME) + ": not release " +
                                  std::to_string(number) + ", hidden");
        left.erase(STAMP_FILE_NAME);

        // NEW's files by name, as the builder reads them.
        const fs::path root = new_dir;
        std::map<std::string, fs::path> wanted;
        for (const auto& item : fs::recursive_directory_iterator(root))
            if (item.symlink_status().type() == fs::file_type::regular)
                wanted.emplace(fs::relative(item.path(), root).generic_string(), item.path());
        for (const auto& [name, path] : wanted) {
            const std::string key = overlay::folded(name);
            if (key == STAMP_FILE_NAME)
                continue;
            const auto found = left.find(key);
            if (found == left.end()) {
                differences.push_back(name + ": missing");
                continue;
            }
            struct stat new_status {};
            stat(path.c_str(), &new_status);
            if (!same_content(found->second, path))
                differences.push_back(name + ": other content");
            else if (found->second.seconds != new_status.st_mtim.tv_sec)
                differences.push_back(name + ": time " + time_text(found->second.seconds) +
                                      ", not " + time_text(new_status.st_mtim.tv_sec));
            left.erase(found);
        }
        for (const auto& [key, entry] : left)
            differences.push_back(entry.name + ": not in NEW_DIR");

        for (const std::string& line : differences)
            std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        std::exit(differences.empty() ? 0 : 1);
    });
}

}  // namespace vorn::sim
