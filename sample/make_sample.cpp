// Writes the bundled sample's patch executable: release 2 of a small game,
// from the tree in sample/old to the one in sample/new.  Its archive adds,
// patches, deletes, touches and purges, one command of each kind at least.
//
//   make_sample STUB SAMPLE_DIR OUT
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "maker/archive_writer.h"
#include "maker/patch_executable.h"

namespace fs = std::filesystem;
using vorn::maker::ArchiveWriter;
using vorn::maker::Bytes;
using vorn::maker::PatchOp;

namespace {

Bytes read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// 2001-02-03 04:05:06 UTC; the touched file gets a second later.
constexpr std::int32_t release_time = 981173106;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_sample STUB SAMPLE_DIR OUT\n");
        return 2;
    }
    try {
        const fs::path old_tree = fs::path(argv[2]) / "old";
        const fs::path new_tree = fs::path(argv[2]) / "new";
        const Bytes old_game = read_all(old_tree / "GAME.EXE");
        const Bytes old_readme = read_all(old_tree / "README.TXT");

        // GAME.EXE keeps most of its code: two ranges of the old file around
        // 800 new bytes, and a new tail.
        Bytes new_code;
        for (int i = 0; i < 100; i++)
            new_code.insert(new_code.end(), {'N', 'E', 'W', ' ', 'C', 'O', 'D', 'E'});
        const std::vector<PatchOp> game_ops = {
            PatchOp::copy(0, 10000), PatchOp::insert(new_code),
            PatchOp::copy(12000, static_cast<std::uint32_t>(old_game.size() - 12000)),
            PatchOp::insert(text("RELEASE 1.2"))};
        // README.TXT: a new version number and a new path in its last line.
        const std::vector<PatchOp> readme_ops = {
            PatchOp::copy(0, 15), PatchOp::insert(text("2")), PatchOp::copy(16, 32),
            PatchOp::insert(text("NEWS\\")),
            PatchOp::copy(48, static_cast<std::uint32_t>(old_readme.size() - 48))};

        ArchiveWriter archive(2, "C:\\GALAXY.11", "C:\\GALAXY.12");
        archive.add("DATA\\LEVEL3.DAT", release_time, read_all(new_tree / "DATA" / "LEVEL3.DAT"))
            .add("NEWS\\NEWS.TXT", release_time, read_all(new_tree / "NEWS" / "NEWS.TXT"))
            .patch("GAME.EXE", release_time, old_game, game_ops)
            .patch("README.TXT", release_time, old_readme, readme_ops)
            .remove("OLD.TXT")
            .touch("DATA\\LEVEL1.DAT", release_time + 1)
            .purge("TEMP\\*.*")
            .end();
        vorn::maker::write_patch_executable(argv[1], archive.bytes(), argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_sample: %s\n", e.what());
        return 1;
    }
    return 0;
}
