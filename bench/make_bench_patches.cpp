// Writes the two patch executables the apply benchmark runs: one that adds
// a file of SIZE bytes, and one that rebuilds that file from itself with
// copies of large ranges and small inserts between them.
//
//   make_bench_patches STUB SIZE OUT_DIR   ->  OUT_DIR/ADD.EXE, OUT_DIR/PATCH.EXE
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <random>
#include <vector>

#include "maker/archive_writer.h"
#include "maker/patch_executable.h"

using vorn::maker::ArchiveWriter;
using vorn::maker::Bytes;
using vorn::maker::PatchOp;

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_bench_patches STUB SIZE OUT_DIR\n");
        return 2;
    }
    try {
        const std::filesystem::path out_dir = argv[3];
        const std::uint32_t size = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
        Bytes content(size);
        std::mt19937 random(2026);
        for (auto& b : content)
            b = static_cast<std::uint8_t>(random() >> 24);
        const std::int32_t time = 1700000000;

        ArchiveWriter add(1);
        add.add("BIG.DAT", time, content).end();
        vorn::maker::write_patch_executable(argv[1], add.take(), out_dir / "ADD.EXE");

        // 1 MiB ranges taken from further on in the old file, each followed
        // by 64 new bytes, until the new file is as long as the old one.
        std::vector<PatchOp> ops;
        const std::uint32_t range = 1u << 20;
        std::uint32_t written = 0;
        for (std::uint32_t i = 0; written < size; i++) {
            std::uint32_t length = std::min(range, size - written);
            std::uint32_t offset = ((i * 7u) % (size / range)) * range;
            length = std::min(length, size - offset);
            ops.push_back(PatchOp::copy(offset, length));
            written += length;
            if (written < size) {
                std::uint32_t n = std::min<std::uint32_t>(64, size - written);
                ops.push_back(PatchOp::insert(Bytes(n, static_cast<std::uint8_t>(i))));
                written += n;
            }
        }
        ArchiveWriter patch(2);
        patch.patch("BIG.DAT", time + 2, content, ops).end();
        vorn::maker::write_patch_executable(argv[1], patch.take(), out_dir / "PATCH.EXE");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_bench_patches: %s\n", e.what());
        return 1;
    }
    return 0;
}
