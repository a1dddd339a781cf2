// The DOS tiers' harnesses.  DOSBox: a host directory laid out as drive C:
// with the patch executable C:\PATCH.EXE on it, a batch file that runs it
// with redirected input and output and records its ERRORLEVEL, DOSBox to
// run that headless, and FAT floppy images filled and read with mtools.
// FreeDOS: below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/support.h"

namespace vorn::test {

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
    std::string arguments = {};      // the command tail behind the program
    std::string keys = {};           // its standard input, KEYS.TXT
    std::string directory = "C:\\";  // the current directory it starts in
    DosMachine machine = {};
    const FloppyImage* floppy = nullptr;    // mounted as drive A:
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

    // The drive's tree as snapshot() gives it, and its state (DOSBox keeps
    // no times or attributes there), without the harness's files.
    Tree tree() const;
    TreeState state() const;

private:
    TempDir dir_;
    fs::path root_;
};

}  // namespace vorn::test

namespace vorn::test {

// ---- FreeDOS -----------------------------------------------------------------
//
// A real DOS kernel (FreeDOS in QEMU, through freedos.py beside this
// file): it keeps file times, enforces read-only, sets the archive bit.
// Many runs share one boot, each in a directory of its own on one FAT16
// disk: run k's patch is C:\Rk\P.EXE, its target C:\Rk\T.

// The FreeDOS floppy's path, or empty when there is none (the tier skips).
std::string freedos_floppy();

// The target directory of run k (from 1), as the patcher prints it, and
// its patch executable.
std::string freedos_target(int k);
std::string freedos_exe(int k);

struct FreeDosRun {
    Tree files = {};                                     // relative to the target T
    std::map<std::string, std::string> attributes = {};  // mattrib letters to set, e.g. "r", "hs"
    std::map<std::string, std::int64_t> times = {};      // DOS times to give, as the fields in UTC
    Bytes archive = {};
    std::string keys = {};
    // The TZ the run sees: the harness's UTC0 unless given; "" unsets it.
    std::optional<std::string> tz = {};
};

struct FreeDosOutcome {
    std::string output;  // the patcher's standard output
    int status = -1;     // its ERRORLEVEL
    // The target, hidden files included: contents, and each file's DOS
    // time, its fields read as UTC.
    TreeState tree;
    std::map<std::string, std::string> attributes;  // mattrib's letters of each file, e.g. "AH"
};

// Boots FreeDOS once for all the runs, one after the other.
std::vector<FreeDosOutcome> run_under_freedos(const std::vector<FreeDosRun>& runs);

}  // namespace vorn::test
