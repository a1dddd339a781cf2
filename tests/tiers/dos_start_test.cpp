// The DOS start-up's processor check, read from the linked image: every
// instruction before the point where the check has passed must run on an
// 8086, so that an 8086, 80186 or 80286 reaches the check's message and its
// fatal exit.  No emulator here has a processor older than a 486, so the
// passing path is what every DOS run shows, and this disassembly is what
// shows the other.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace vorn::test {
namespace {

const fs::path kBuild = fs::path(VORN_DOS_STUB).parent_path();

// Where the linker put a symbol of the image, from its map file.
long symbol_address(const std::string& symbol)
{
    std::ifstream map(kBuild / "vornpatch_dos.map");
    const std::regex line("^\\s+0x([0-9a-f]+)\\s+" + symbol + "\\s*$");
    std::string text;
    std::smatch m;
    while (std::getline(map, text))
        if (std::regex_match(text, m, line))
            return std::stol(m[1], nullptr, 16);
    return -1;
}

struct Instruction {
    long address;
    std::vector<int> bytes;
    std::string text;
};

// The image's instructions below stop, as objdump decodes them for an 8086.
std::vector<Instruction> disassemble(long stop)
{
    const RunResult result = run_program({"/usr/bin/env", "objdump", "-D", "-b", "binary", "-m",
                                          "i8086", "--stop-address=" + std::to_string(stop),
                                          (kBuild / "vornpatch_dos.bin").string()},
                                         kBuild);
    EXPECT_EQ(result.status, 0);
    // "      1f:\ta9 00 f0             \ttest   $0xf000,%ax"
    const std::regex line("^\\s*([0-9a-f]+):\\t([0-9a-f ]+)\\t?(.*)$");
    std::vector<Instruction> code;
    std::istringstream lines(result.output);
    std::string text;
    std::smatch m;
    while (std::getline(lines, text)) {
        if (!std::regex_match(text, m, line))
            continue;
        Instruction in{std::stol(m[1], nullptr, 16), {}, m[3]};
        std::istringstream hex(m[2]);
        std::string byte;
        while (hex >> byte)
            in.bytes.push_back(std::stoi(byte, nullptr, 16));
        // A long instruction goes on in a line without text of its own.
        if (in.text.empty() && !code.empty())
            code.back().bytes.insert(code.back().bytes.end(), in.bytes.begin(), in.bytes.end());
        else
            code.push_back(in);
    }
    return code;
}

// The opcode bytes an 8086 does not know as later processors do: the
// two-byte escape, the 80186's additions, the 80386's segment, operand-size
// and address-size prefixes.
bool needs_more_than_8086(int opcode)
{
    return opcode == 0x0F || (opcode >= 0x60 && opcode <= 0x6F) || opcode == 0xC0 ||
           opcode == 0xC1 || opcode == 0xC8 || opcode == 0xC9;
}

TEST(DosStartUp, RunsOnlyAn8086sInstructionsUntilTheProcessorIsKnown)
{
    const long checked = symbol_address("dos_processor_checked");
    ASSERT_GT(checked, 0) << "no dos_processor_checked in the map file";
    const std::vector<Instruction> code = disassemble(checked);
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(code.front().address, 0);
    // The instructions tile the range: none runs across the point.
    EXPECT_EQ(code.back().address + static_cast<long>(code.back().bytes.size()), checked);
    bool exits_fatally = false;
    for (const Instruction& in : code) {
        SCOPED_TRACE(std::to_string(in.address) + ": " + in.text);
        for (int byte : in.bytes) {
            // Prefixes first: rep and lock are the 8086's own.
            if (byte == 0xF3 || byte == 0xF2 || byte == 0xF0 || byte == 0x26 || byte == 0x2E ||
                byte == 0x36 || byte == 0x3E)
                continue;
            EXPECT_FALSE(needs_more_than_8086(byte));
            break;
        }
        EXPECT_EQ(in.text.find("%e"), std::string::npos);
        EXPECT_EQ(in.text.find("%fs"), std::string::npos);
        EXPECT_EQ(in.text.find("%gs"), std::string::npos);
        if (in.text.find("$0x4c15,%ax") != std::string::npos)
            exits_fatally = true;
    }
    // The older processor's way out: DOS's exit with status 21.
    EXPECT_TRUE(exits_fatally);
}

}  // namespace
}  // namespace vorn::test
