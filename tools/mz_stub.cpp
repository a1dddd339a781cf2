// Makes the DOS stub: the linked flat program image behind an MZ executable
// header, padded with zero bytes to exactly the archive offset.  The header
// declares the whole file as the program image, so DOS loads those bytes
// and no more: an archive appended to the stub stays on disk, where the
// patcher reads it through its own path.
//
//   mz_stub IMAGE.BIN OUT.EXE NAME
//
// Fails, saying by how much, when the image does not fit.  NAME begins the
// line that tells the room the image took ("DOS stub").
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constants.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPageSize = 512;
constexpr std::size_t kParagraph = 16;
constexpr std::size_t kHeaderParagraphs = 2;
constexpr std::size_t kHeaderSize = kHeaderParagraphs * kParagraph;
constexpr std::size_t kStubSize = ARCHIVE_OFFSET;
// What the image may hold: the stub less its header.
constexpr std::size_t kImageRoom = kStubSize - kHeaderSize;
// The tiny model's one segment, in paragraphs.
constexpr std::size_t kSegmentParagraphs = 0x10000 / kParagraph;

std::vector<std::uint8_t> read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t value)
{
    out[at] = static_cast<std::uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The header's fields, at their offsets.  The load module is the file
// behind the header; the minimum allocation adds to its whole paragraphs
// what makes one full segment, so that the stack at the top of it is the
// program's own memory.
std::vector<std::uint8_t> header()
{
    std::vector<std::uint8_t> out(kHeaderSize, 0);
    out[0] = 'M';
    out[1] = 'Z';
    put16(out, 0x02, kStubSize % kPageSize);                         // bytes in the last page
    put16(out, 0x04, (kStubSize + kPageSize - 1) / kPageSize);       // pages, the last partial
    put16(out, 0x06, 0);                                             // no relocations
    put16(out, 0x08, kHeaderParagraphs);                             // header paragraphs
    put16(out, 0x0A, kSegmentParagraphs - kImageRoom / kParagraph);  // minimum allocation
    put16(out, 0x0C, 0xFFFF);                                        // maximum allocation
    put16(out, 0x0E, 0);                                             // SS, relative to the image
    put16(out, 0x10, 0xFFF0);                                        // SP
    put16(out, 0x12, 0);                                             // checksum, unused
    put16(out, 0x14, 0);                                             // IP
    put16(out, 0x16, 0);                                             // CS, relative
    put16(out, 0x18, 0x1C);                                          // relocation table offset
    put16(out, 0x1A, 0);                                             // overlay number
    return out;
}

void write_stub(const fs::path& image_path, const fs::path& out_path, const char* name)
{
    const std::vector<std::uint8_t> image = read_all(image_path);
    if (image.size() > kImageRoom)
        throw std::runtime_error("the linked DOS patcher is " + std::to_string(image.size()) +
                                 " bytes, " + std::to_string(image.size() - kImageRoom) +
                                 " bytes more than the " + std::to_string(kImageRoom) +
                                 " its image holds behind the header");
    std::vector<std::uint8_t> stub = header();
    stub.insert(stub.end(), image.begin(), image.end());
    stub.resize(kStubSize, 0);

    const fs::path temporary = out_path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(stub.data()),
                  static_cast<std::streamsize>(stub.size()));
        if (!out)
            throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, out_path);
    std::printf("%s: %zu bytes linked, padded to %zu\n", name, image.size(), kStubSize);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: mz_stub IMAGE.BIN OUT.EXE NAME\n");
        return 2;
    }
    try {
        write_stub(argv[1], argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mz_stub: %s\n", e.what());
        return 1;
    }
    return 0;
}
