// Writes the fuzz targets' seed corpus: archives of every command, made by
// ArchiveWriter against the tree fuzz_patcher lays out (for it and for the
// reader), and (old, new) pairs for the round trip.  The files are kept in
// the repository; run this again only when the tree or the archive writer
// changes:
//
//     cmake --build build --target fuzz_make_corpus
//     build/fuzz_make_corpus tests/fuzz/corpus
//
// Reproducers beside the seeds are left as they are.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "fuzz/fuzz_targets.h"
#include "maker/archive_writer.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using vorn::maker::ArchiveWriter;
using vorn::maker::Bytes;
using vorn::maker::PatchOp;
using vorn::test::bytes_of;

constexpr std::int32_t kTime = 946684800;  // 2000-01-01T00:00:00Z
constexpr std::uint16_t kNextRelease = 2;  // the tree's stamp says 1

Bytes old_content(std::string_view path)
{
    for (const vorn::fuzz::TreeFile& file : vorn::fuzz::patcher_tree)
        if (file.path == path)
            return bytes_of(file.content);
    throw std::invalid_argument("no such file in the tree: " + std::string(path));
}

struct Seed {
    std::string name;
    Bytes archive;
};

std::vector<Seed> archive_seeds()
{
    std::vector<Seed> seeds;
    const auto seed = [&](std::string name, ArchiveWriter& writer) {
        seeds.push_back({std::move(name), writer.take()});
    };
    // Archives that ask whether to go on come twice: fuzz_patcher answers y
    // to inputs of even length, and a byte behind the end command, never
    // read, makes the length odd.
    const auto asking_seed = [&](const std::string& name, ArchiveWriter& writer) {
        Bytes archive = writer.take();
        Bytes other = archive;
        other.push_back(0);
        if (archive.size() % 2 != 0)
            std::swap(archive, other);
        seeds.push_back({name + "_yes", archive});
        seeds.push_back({name + "_no", other});
    };

    // fuzz_patcher lays out a temp file when the input's quarter is odd,
    // holding as many of the input's last bytes as its last byte says:
    // behind the end command, which the run never reads past, come the
    // bytes to make the length so, the content and its length.
    const auto temp_file_seed = [&](std::string name, ArchiveWriter& writer, const Bytes& content) {
        Bytes archive = writer.take();
        while ((archive.size() + content.size() + 1) / 4 % 2 == 0)
            archive.push_back(0);
        archive.insert(archive.end(), content.begin(), content.end());
        archive.push_back(static_cast<std::uint8_t>(content.size()));
        seeds.push_back({std::move(name), archive});
    };

    const Bytes readme = old_content("README.TXT");
    const Bytes level1 = old_content("LEVELS/LEVEL1.MAP");
    const Bytes config = old_content("CONFIG.SYS");

    ArchiveWriter add(kNextRelease);
    add.add("MANUAL.TXT", kTime, bytes_of("Galaxy manual\n"))
        .add("SAVES\\SLOT1.SAV", kTime + 1, bytes_of("\x01\x02\x03"))
        .add("readme.txt", kTime + 2, bytes_of("Galaxy 2.0\n"))
        .end();
    seed("add", add);

    ArchiveWriter add_read_only(kNextRelease);
    add_read_only.add("CONFIG.SYS", kTime, bytes_of("FILES=40\n"))
        .add("MANUAL.TXT", kTime, bytes_of("after the question\n"))
        .end();
    asking_seed("add_read_only", add_read_only);

    ArchiveWriter remove(kNextRelease);
    remove.remove("GALAXY.EXE")
        .remove("LEVELS\\LEVEL2.MAP")
        .remove("NOSUCH.DAT")
        .remove("CONFIG.SYS")
        .end();
    seed("delete", remove);

    ArchiveWriter patch(kNextRelease);
    patch
        .patch("README.TXT", kTime, readme,
               std::vector{PatchOp::copy(0, 7), PatchOp::insert(bytes_of("2.0")),
                           PatchOp::copy(10, static_cast<std::uint32_t>(readme.size() - 10))})
        .patch("levels\\level1.map", kTime + 2, level1,
               std::vector{PatchOp::copy(0, 5), PatchOp::insert(bytes_of("#@.#\n#..#\n")),
                           PatchOp::copy(15, static_cast<std::uint32_t>(level1.size() - 15))})
        .end();
    seed("patch", patch);

    // Patches that cannot replace their file: read-only (the rebuilt file
    // stays beside it), missing, of another length, and a CRC that fails.
    ArchiveWriter patch_refused(kNextRelease);
    patch_refused
        .patch("CONFIG.SYS", kTime, config, std::vector{PatchOp::insert(bytes_of("FILES=40\n"))})
        .patch("MISSING.DAT", kTime, readme, std::vector{PatchOp::copy(0, 4)})
        .code(CMD_PATCH)
        .counted_name("GALAXY.EXE")
        .patch_header(kTime, 3)
        .patch_copy(0, 3)
        .patch_end(0)
        .code(CMD_PATCH)
        .counted_name("README.TXT")
        .patch_header(kTime, static_cast<std::int32_t>(readme.size()))
        .patch_insert(bytes_of("wrong"))
        .patch_end(0x12345678)
        .add("AFTER.TXT", kTime, bytes_of("still added\n"))
        .end();
    seed("patch_refused", patch_refused);

    ArchiveWriter touch(kNextRelease);
    touch.touch("README.TXT", kTime)
        .touch("LEVELS\\LEVEL2.MAP", -1)
        .touch("CONFIG.SYS", kTime)
        .touch("NOSUCH.DAT", kTime)
        .end();
    seed("touch", touch);

    ArchiveWriter purge(kNextRelease);
    purge.purge("LEVELS\\*.MAP").purge("*.TXT").purge("*.*").end();
    seed("purge", purge);

    ArchiveWriter every(kNextRelease, "C:\\GALAXY", "C:\\GALAXY");
    every.add("LEVELS\\LEVEL3.MAP", kTime, bytes_of("##\n##\n"))
        .patch("README.TXT", kTime + 1, readme,
               std::vector{PatchOp::insert(bytes_of("Galaxy 2.0\n")),
                           PatchOp::copy(11, static_cast<std::uint32_t>(readme.size() - 11))})
        .remove("GALAXY.EXE")
        .touch("LEVELS\\LEVEL1.MAP", kTime + 2)
        .purge("LEVELS\\LEVEL2.*")
        .end();
    seed("every_command", every);

    ArchiveWriter out_of_sequence(7);
    out_of_sequence.add("MANUAL.TXT", kTime, bytes_of("release 7\n")).end();
    asking_seed("out_of_sequence", out_of_sequence);

    ArchiveWriter end_only(kNextRelease);
    end_only.end();
    seed("end_only", end_only);

    // No end command: the run ends with the file.
    ArchiveWriter no_end(kNextRelease);
    no_end.remove("GALAXY.EXE");
    seed("no_end", no_end);

    // A temp file an earlier run left: what an Add writes, and what a
    // Patch of a missing file rebuilds, for the recovery to find.
    const Bytes manual = bytes_of("Galaxy manual\n");
    ArchiveWriter recover_add(kNextRelease);
    recover_add.add("MANUAL.TXT", kTime, manual).end();
    temp_file_seed("recover_add", recover_add, manual);

    ArchiveWriter recover_patch(kNextRelease);
    recover_patch.remove("GALAXY.EXE")
        .patch("GONE.TXT", kTime, {}, std::vector{PatchOp::insert(manual)})
        .end();
    temp_file_seed("recover_patch", recover_patch, manual);

    // A patch list holding code 0, read as an Add, would name the Add
    // behind it by bytes that are no name; the run stops at the code.
    const Bytes hello = bytes_of("hello");
    ArchiveWriter recover_illegal(kNextRelease);
    recover_illegal.code(CMD_PATCH)
        .counted_name("P.TXT")
        .patch_header(kTime, 0)
        .code(CMD_ADD)
        .patch_end(0xFFFFFFFF)
        .add("ABCDEFGHIJ.TXT", kTime, hello)
        .end();
    temp_file_seed("recover_past_an_illegal_code", recover_illegal, hello);
    return seeds;
}

std::vector<Seed> round_trip_seeds()
{
    const Bytes readme = old_content("README.TXT");
    Bytes counting(256);
    for (std::size_t i = 0; i < counting.size(); i++)
        counting[i] = static_cast<std::uint8_t>(i);
    Bytes moved(counting.begin() + 128, counting.end());
    moved.insert(moved.end(), counting.begin(), counting.begin() + 128);
    const Bytes run(300, 'a');
    Bytes run_changed(290, 'a');
    run_changed.push_back('b');

    const auto pair = [](std::string name, const Bytes& old_data, const Bytes& new_data) {
        return Seed{std::move(name), vorn::fuzz::round_trip_input(old_data, new_data)};
    };
    return {
        pair("both_empty", {}, {}),
        pair("from_nothing", {}, bytes_of("a new file\n")),
        pair("to_nothing", readme, {}),
        pair("text_edit", readme, bytes_of("Galaxy 2.0\nRun GALAXY.EXE to play, F1 for help.\n")),
        pair("halves_swapped", counting, moved),
        pair("long_run", run, run_changed),
        pair("repeats", bytes_of("abcabcabcabcabcabc"), bytes_of("bcabcaXabcabcab")),
    };
}

void write_seeds(const fs::path& dir, const std::vector<Seed>& seeds)
{
    fs::create_directories(dir);
    for (const Seed& seed : seeds)
        vorn::test::write_file(dir / seed.name, seed.archive);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus CORPUS_DIR\n");
        return 2;
    }
    const fs::path corpus = argv[1];
    const std::vector<Seed> archives = archive_seeds();
    write_seeds(corpus / "fuzz_patcher", archives);
    // The reader needs no tree: the archives that hold every command and
    // every piece are seeds enough for it.
    std::vector<Seed> reader_seeds;
    for (const Seed& seed : archives)
        if (seed.name == "every_command" || seed.name == "patch_refused" || seed.name == "no_end")
            reader_seeds.push_back(seed);
    write_seeds(corpus / "fuzz_archive_reader", reader_seeds);
    write_seeds(corpus / "fuzz_round_trip", round_trip_seeds());
    return 0;
}
