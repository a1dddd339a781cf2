// The DOS test tier's harness: a host directory laid out as drive C: with
// the patch executable C:\PATCH.EXE on it, a batch file that runs it with
// redirected input and output and records its ERRORLEVEL, DOSBox to run
// that headless, and FAT floppy images filled and read with mtools.
#pragma once

#include <string>
#include <string_view>

#include "support.h"

namespace vorn::test {

// What a DOS program's text-mode output makes of text: every "\n" goes out
// as CR LF.
std::string dos_text(std::string_view text);

// The processor DOSBox emulates.
struct DosMachine {
    std::string core = "dynamic";
    std::string cputype = "auto";
};

// A plain 386, interpreted instruction by instruction, so that any newer
// instruction in the stub stops it.
extern const DosMachine plain_386;

// A 1.44 MB FAT floppy image in a host file, made with mkfs.fat; files go in
// and come out through mtools.  Paths are DOS paths relative to the root,
// with '/' or '\'.
class FloppyImage {
public:
    FloppyImage();
    FloppyImage(const FloppyImage&) = delete;
    FloppyImage& operator=(const FloppyImage&) = delete;
    const fs::path& path() const { return path_; }

    void make_dir(std::string_view dos_path) const;
    // attributes: mattrib's letters to set, e.g. "h" for hidden or "s".
    void put(std::string_view dos_path, const Bytes& content,
             std::string_view attributes = {}) const;
    // Every file on the image, hidden and system ones included, by its path
    // with '/', and every directory as an entry ending in '/'.
    Tree tree() const;
    // The attribute letters mattrib shows for a file ("H", "AS"...), without
    // spaces; empty when the file is missing.
    std::string attributes(std::string_view dos_path) const;

private:
    TempDir dir_;
    fs::path path_;
};

struct DosResult {
    std::string output;  // the bytes the patcher wrote to its standard output
    int status = -1;     // its ERRORLEVEL; -1 when none was recorded
};

// One run of C:\PATCH.EXE.
struct DosCommand {
    std::string arguments;            // the command tail behind the program
    std::string keys;                 // its standard input, KEYS.TXT
    std::string directory = "C:\\";   // the current directory it starts in
    DosMachine machine;
    const FloppyImage* floppy = nullptr;  // mounted as drive A:
    std::string program = "C:\\PATCH.EXE";  // as the command names it
};

// Drive C: in a fresh host directory, and DOSBox to run the patch on it.
class DosDrive {
public:
    DosDrive();
    DosDrive(const DosDrive&) = delete;
    DosDrive& operator=(const DosDrive&) = delete;

    const fs::path& root() const { return root_; }
    fs::path operator/(const fs::path& p) const { return root_ / p; }
    void put(std::string_view rel, const Bytes& content) const;
    void put(std::string_view rel, std::string_view text) const;
    void make_dir(std::string_view rel) const;

    // Writes archive behind the DOS stub as C:\PATCH.EXE.
    void put_patch(const Bytes& archive) const;

    // Starts DOSBox on the drive, runs the command through a batch file, and
    // returns what it printed and its ERRORLEVEL.
    DosResult run(const DosCommand& command) const;

    // The drive's tree as snapshot() gives it, without the harness's files.
    Tree tree() const;

private:
    TempDir dir_;
    fs::path root_;
};

}  // namespace vorn::test
