/*
 * Runs the patcher under real DOS conditions and brings back its output, ERRORLEVEL and files. A
 * DosDrive lays out a host directory as drive C:, and its run() writes a batch file, keys and a
 * configuration, starts DOSBox, and reads the results from files the batch left in that same
 * directory. FloppyImage does its work through mtools on an image file in its own scratch
 * directory. The FreeDOS half packs many runs into one disk image, boots it once, then copies the
 * image's files out and sorts them by run. In both, an emulator's own status tells only whether
 * the emulator worked.
 */
#include "support/dos.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>


namespace vorn::test {

namespace {

// The harness's own files on drive C:.
const char* const kHarnessFiles[] = {"PATCH.EXE", "RUN.BAT", "KEYS.TXT", "OUT.TXT", "STATUS.TXT"};

// Tools run through env, which finds them on a PATH that has the system
// directories too (mkfs.fat lives in /usr/sbin).
RunResult run_tool(const std::vector<std::string>& command, const fs::path& cwd)
{
    // env takes the NAME=value words first and runs the first word after them, so a command may
    // itself begin with "env" to add a variable such as TZ.
    std::vector<std::string> argv = {"/usr/bin/env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     "MTOOLS_SKIP_CHECK=1"};
    argv.insert(argv.end(), command.begin(), command.end());
    return run_program(argv, cwd);
}

// For steps that must succeed. Where a failure is an answer in itself, as in attributes() and
// freedos_floppy(), the caller uses run_tool and looks at the status.
void check_tool(const std::vector<std::string>& command, const fs::path& cwd)
{
    const RunResult result = run_tool(command, cwd);
    if (result.status != 0)
        throw std::runtime_error(command[0] + " failed with status " +
                                 std::to_string(result.status));
}

std::string image_path(std::string_view dos_path)
{
    // mtools writes "::" for the image named by -i, so "T\A.TXT" becomes "::/T/A.TXT".
    std::string path = "::/" + std::string(dos_path);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// A headless machine with nothing but what the patcher needs, at a fixed
// speed; the empty autoexec leaves the run to the command line.
std::string dosbox_config(const DosMachine& machine)
{
    return "[sdl]\nfullscreen=false\noutput=surface\n"
           "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
           "[cpu]\ncore=" +
           machine.core + "\ncputype=" + machine.cputype +
           "\ncycles=fixed 200000\n"
           "[mixer]\nnosound=true\n"
           "[sblaster]\nsbtype=none\n"
           "[gus]\ngus=false\n"
           "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
           "[midi]\nmpu401=none\nmididevice=none\n"
           "[dos]\nems=false\nxms=true\numb=true\n"
           "[autoexec]\n";
}

// The batch file: the run with its input and output redirected, then the
// ERRORLEVEL written to STATUS.TXT.  DOSBox's own exit status tells nothing,
// and "IF ERRORLEVEL n ECHO n > FILE" would write the file even when false,
// so a ladder of GOTOs from 255 down picks the one line that writes it.
std::string batch_file(const DosCommand& command)
{
    std::vector<std::string> lines = {"@ECHO OFF"};
    const std::string& dir = command.directory;
    // In DOS, CD does not change the current drive, so the drive gets a line of its own: "C:\T"
    // gives "C:" and then "CD C:\T".
    if (dir.size() >= 2 && dir[1] == ':') {
        lines.push_back(dir.substr(0, 2));
        lines.push_back("CD " + dir);
    }
    // The redirections name C: in full because the current directory may be elsewhere, on the
    // floppy for instance.
    lines.push_back(command.program + " " + command.arguments + " < C:\\KEYS.TXT > C:\\OUT.TXT");
    // IF ERRORLEVEL n holds for n and everything above it, so the order must be downward. Status 7
    // fails the tests from 255 to 8 and jumps to S7; upward, any status but 0 would jump to S1.
    for (int level = 255; level >= 1; level--)
        lines.push_back("IF ERRORLEVEL " + std::to_string(level) + " GOTO S" +
                        std::to_string(level));
    for (int level = 0; level <= 255; level++) {
        // Level 0 needs no label: when no test held, control falls out of the ladder straight onto
        // its ECHO.
        if (level > 0)
            lines.push_back(":S" + std::to_string(level));
        lines.push_back("ECHO " + std::to_string(level) + ">C:\\STATUS.TXT");
        // Without this jump, control would run on into the next level's ECHO and overwrite the
        // status just written.
        lines.push_back("GOTO DONE");
    }
    lines.push_back(":DONE");
    // Ends the DOSBox shell and with it the emulator, which run() waits for.
    lines.push_back("EXIT");
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

}  // namespace

const DosMachine plain_386 = {"normal", "386"};

// ---- floppy images --------------------------------------------------------

FloppyImage::FloppyImage() : path_(dir_ / "FLOPPY.IMG")
{
    // -C creates the image file, with the size in blocks of 1024 bytes: 1440 make 1,474,560. path_
    // is built from dir_, so dir_ must stay declared before it in the class.
    check_tool({"mkfs.fat", "-C", path_.string(), "1440"}, dir_.path());
}

void FloppyImage::make_dir(std::string_view dos_path) const
{
    // mmd makes no missing parents: for "A/B", "A" has to be made first.
    check_tool({"mmd", "-i", path_.string(), image_path(dos_path)}, dir_.path());
}

void FloppyImage::put(std::string_view dos_path, const Bytes& content,
                      std::string_view attributes) const
{
    // mcopy takes its source from a host file, so the bytes pass through a staging file. -o lets
    // it replace a file already on the image without asking.
    const fs::path staged = dir_ / "STAGED";
    write_file(staged, content);
    check_tool({"mcopy", "-o", "-i", path_.string(), staged.string(), image_path(dos_path)},
               dir_.path());
    // One mattrib call for each letter: "hs" sets +h, then +s.
    for (char letter : attributes)
        check_tool({"mattrib", "-i", path_.string(), std::string("+") + letter,
                    image_path(dos_path)},
                   dir_.path());
    fs::remove(staged);
}

Tree FloppyImage::tree() const
{
    const fs::path out = dir_ / "CONTENT";
    // Clears what an earlier call may have left if its mcopy failed and threw; old files would
    // otherwise show up in the snapshot.
    fs::remove_all(out);
    fs::create_directory(out);
    // The root as source copies what it holds, and nothing for an empty
    // image, where a wildcard would find nothing and fail.
    check_tool({"mcopy", "-s", "-n", "-m", "-i", path_.string(), "::", out.string() + "/"},
               dir_.path());
    Tree tree = snapshot(out);
    fs::remove_all(out);
    return tree;
}

std::string FloppyImage::attributes(std::string_view dos_path) const
{
    const RunResult result =
        run_tool({"mattrib", "-i", path_.string(), image_path(dos_path)}, dir_.path());
    // An empty result is therefore ambiguous: mattrib failed, or the file is there with no letters
    // set.
    if (result.status != 0)
        return {};
    // "  A   H      ::/T/VORNPCH0.VER": the letters stand before the name.
    std::string letters;
    // For the line above this yields "AH". Cutting at "::" keeps the letters of the path itself
    // out of the result.
    for (char c : result.output.substr(0, result.output.find("::")))
        if (c != ' ')
            letters += c;
    return letters;
}

// ---- drive C: and the emulator --------------------------------------------

DosDrive::DosDrive() : root_(dir_ / "C")
{
    fs::create_directory(root_);
    // HOME stands beside C, not inside it, so whatever DOSBox stores there never appears in tree()
    // or state().
    fs::create_directory(dir_ / "HOME");
}

void DosDrive::put(std::string_view rel, const Bytes& content) const
{
    // rel has to be relative, since joining an absolute path would discard root_ and write
    // elsewhere on the host.
    write_file(root_ / rel, content);
}

void DosDrive::put(std::string_view rel, std::string_view text) const
{
    write_file(root_ / rel, text);
}

void DosDrive::make_dir(std::string_view rel) const
{
    fs::create_directories(root_ / rel);
}

void DosDrive::put_patch(const Bytes& archive) const
{
    make_patch_executable(root_, archive, "PATCH.EXE", VORN_DOS_STUB);
}

DosResult DosDrive::run(const DosCommand& command) const
{
    // A drive can be run several times. Without these removals, a run that died before writing
    // anything would return the previous run's output and status instead of "" and -1.
    fs::remove(root_ / "OUT.TXT");
    fs::remove(root_ / "STATUS.TXT");
    write_file(root_ / "RUN.BAT", batch_file(command));
    // Written even when keys is empty, because the batch file's "<" needs a file to open; the
    // patcher then meets the end of its input at once.
    write_file(root_ / "KEYS.TXT", command.keys);
    const fs::path config = dir_ / "test.conf";
    write_file(config, dosbox_config(command.machine));

    // DOSBox keeps its settings under HOME: a scratch one, so that no run
    // writes into the real one.  TZ=UTC keeps the emulated clock as the
    // host's.
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "HOME=" + (dir_ / "HOME").string(),
                                     "SDL_VIDEODRIVER=dummy",
                                     "SDL_AUDIODRIVER=dummy",
                                     "TZ=UTC",
                                     "dosbox",
                                     "-conf",
                                     config.string(),
                                     "-noconsole",
                                     "-c",
                                     "mount c " + root_.string()};
    // DOSBox carries out the -c commands in the order given, so both mounts must come before the
    // change to C: and the batch file that relies on them.
    if (command.floppy != nullptr) {
        argv.push_back("-c");
        argv.push_back("imgmount a " + command.floppy->path().string() + " -t floppy");
    }
    for (const char* step : {"c:", "RUN.BAT"}) {
        argv.push_back("-c");
        argv.push_back(step);
    }
    const RunResult emulator =
        run_program(argv, dir_.path(), RunOptions{.timeout = std::chrono::seconds(60)});
    // 127 is what env returns when it finds no dosbox, and 137 is 128 plus 9, the number of
    // SIGKILL, taken here as the timeout. The patcher's own failures do not come this way; they
    // are in STATUS.TXT.
    if (emulator.status != 0)
        throw std::runtime_error("DOSBox ended with status " + std::to_string(emulator.status) +
                                 (emulator.status == 128 + 9 ? " (timed out)"
                                  : emulator.status == 127
                                      ? " (not installed? scripts/setup.sh installs it)"
                                      : ""));

    DosResult result;
    if (fs::exists(root_ / "OUT.TXT"))
        result.output = read_text(root_ / "OUT.TXT");
    // With no STATUS.TXT, the batch never reached its ladder, and status keeps its initial -1.
    if (fs::exists(root_ / "STATUS.TXT")) {
        std::ifstream status(root_ / "STATUS.TXT");
        status >> result.status;
    }
    return result;
}

Tree DosDrive::tree() const
{
    return contents(state());
}

TreeState DosDrive::state() const
{
    TreeState state = state_of(root_, SnapshotOptions::contents);
    // Only these exact names at the root are dropped; a file such as T/OUT.TXT stays. PATCH.EXE is
    // among them, so a change to the patch itself does not show. A new harness file on C: must be
    // added to the list.
    for (const char* name : kHarnessFiles)
        state.erase(name);
    return state;
}

}  // namespace vorn::test

namespace vorn::test {

namespace {

// mtools reads the disk's partition at sector 63.
std::string partition(const fs::path& image)
{
    // The number after "@@" is an offset in bytes: 63 sectors of 512 bytes are 32256.
    return image.string() + "@@32256";
}

// The batch file that writes the errorlevel of the program before it, as a
// number, to the file its parameter names: a real DOS gives the status out
// only once, through IF ERRORLEVEL.  The statuses the patcher ends with are
// found in a few tests.
std::string errorlevel_batch()
{
    // One test at the top splits the range, so a low status skips the 234 tests from 255 to 22.
    // Status 3 fails 22, then 21 to 4, and jumps to E3; status 200 goes to HIGH first.
    std::vector<std::string> lines = {"@ECHO OFF", "IF ERRORLEVEL 22 GOTO HIGH"};
    for (int n = 21; n >= 1; n--)
        lines.push_back("IF ERRORLEVEL " + std::to_string(n) + " GOTO E" + std::to_string(n));
    // Reached only when no test from 22 down to 1 held, which leaves 0.
    lines.push_back("ECHO 0>%1");
    lines.push_back("GOTO END");
    lines.push_back(":HIGH");
    // HIGH is entered only with 22 or more, so the last test here always jumps and control never
    // falls through to E1.
    for (int n = 255; n >= 22; n--)
        lines.push_back("IF ERRORLEVEL " + std::to_string(n) + " GOTO E" + std::to_string(n));
    for (int n = 1; n <= 255; n++) {
        lines.push_back(":E" + std::to_string(n));
        lines.push_back("ECHO " + std::to_string(n) + ">%1");
        lines.push_back("GOTO END");
    }
    // The batch ends without EXIT, since it is CALLed and has to return to RUN.BAT for the next
    // run.
    lines.push_back(":END");
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

}  // namespace

std::string freedos_floppy()
{
    const RunResult result = run_tool({"python3", VORN_FREEDOS_SCRIPT, "floppy"}, ".");
    if (result.status != 0)
        return {};
    // The first line of the output is the path; its newline is cut off.
    return result.output.substr(0, result.output.find('\n'));
}

std::string freedos_target(int k)
{
    // Tests can compare this with the patcher's output because run_under_freedos puts the same
    // string on the command line. k counts from 1, so runs[0] is "C:\R1\T".
    return "C:\\R" + std::to_string(k) + "\\T";
}

std::string freedos_exe(int k)
{
    return "C:\\R" + std::to_string(k) + "\\P.EXE";
}

std::vector<FreeDosOutcome> run_under_freedos(const std::vector<FreeDosRun>& runs)
{
    TempDir dir;
    const fs::path c = dir / "C";
    fs::create_directory(c);
    write_file(c / "EL.BAT", errorlevel_batch());
    std::string run_bat = "@ECHO OFF\r\n";
    for (std::size_t i = 0; i < runs.size(); i++) {
        const FreeDosRun& run = runs[i];
        const std::string k = std::to_string(i + 1);
        const std::string home = "C:\\R" + k;
        fs::create_directory(c / ("R" + k));
        put_tree(c / ("R" + k) / "T", run.files);
        // Times come after put_tree, since writing a file gives it the present time.
        for (const auto& [path, seconds] : run.times)
            set_time(c / ("R" + k) / "T" / path, seconds);
        make_patch_executable(c / ("R" + k), run.archive, "P.EXE", VORN_DOS_STUB);
        write_file(c / ("R" + k) / "KEYS.TXT", run.keys);
        // An empty value gives "SET TZ=", which removes the variable in DOS.
        if (run.tz)
            run_bat += "SET TZ=" + *run.tz + "\r\n";
        run_bat += freedos_exe(static_cast<int>(i + 1)) + " " +
                   freedos_target(static_cast<int>(i + 1)) + " < " + home + "\\KEYS.TXT > " + home +
                   "\\OUT.TXT\r\n";
        // CALL is what brings control back; without it the batch would end here and later runs
        // would never start. EL.BAT must come directly after the patcher, before another command
        // can change the ERRORLEVEL. TZ is then put back so that the next run does not inherit
        // this one's.
        run_bat += "CALL C:\\EL.BAT " + home + "\\ST.TXT\r\nSET TZ=UTC0\r\n";
    }
    write_file(c / "RUN.BAT", run_bat);

    const fs::path image = dir / "C.IMG";
    // The image is built from the finished directory, so everything the runs need must be in C by
    // now; later changes there would not reach the disk.
    check_tool({"python3", VORN_FREEDOS_SCRIPT, "disk", image.string(), "16", c.string()},
               dir.path());
    // Attributes are set on the image itself, after it is built and before the boot. Their paths
    // are relative to each run's T.
    for (std::size_t i = 0; i < runs.size(); i++)
        for (const auto& [path, letters] : runs[i].attributes)
            for (char letter : letters)
                check_tool({"env", "TZ=UTC", "mattrib", "-i", partition(image),
                            std::string("+") + letter,
                            "::/R" + std::to_string(i + 1) + "/T/" + path},
                           dir.path());
    const RunResult boot =
        run_tool({"python3", VORN_FREEDOS_SCRIPT, "boot", image.string()}, dir.path());
    if (boot.status != 0)
        throw std::runtime_error("FreeDOS ended with status " + std::to_string(boot.status) +
                                 ":\n" + boot.output);

    const fs::path out = dir / "OUT";
    fs::create_directory(out);
    // FAT stores local time with no zone. Under TZ=UTC its fields are read as they stand, and -m
    // carries them over to the copies, whatever the host's zone.
    check_tool({"env", "TZ=UTC", "mcopy", "-s", "-n", "-m", "-i", partition(image),
                "::", out.string() + "/"},
               dir.path());
    std::vector<FreeDosOutcome> outcomes;
    for (std::size_t i = 0; i < runs.size(); i++) {
        const std::string k = std::to_string(i + 1);
        const fs::path home = out / ("R" + k);
        FreeDosOutcome outcome;
        if (fs::exists(home / "OUT.TXT"))
            outcome.output = read_text(home / "OUT.TXT");
        if (fs::exists(home / "ST.TXT"))
            std::ifstream(home / "ST.TXT") >> outcome.status;
        // The copies on the host do not tell the DOS attributes, so those are left out here and
        // read from the image below.
        outcome.tree = state_of(home / "T", {.modes = false, .attributes = false});
        // "  A  H      ::/R1/T/VORNPCH0.VER": the letters, then the path.
        const RunResult listing =
            run_tool({"mattrib", "-/", "-i", partition(image), "::/R" + k + "/T"}, dir.path());
        const std::string prefix = "::/R" + k + "/T/";
        std::istringstream lines(listing.output);
        std::string line;
        while (std::getline(lines, line)) {
            // Only lines naming something under this run's T count. For run 1 the line above is
            // split at "::/R1/T/", giving the key "VORNPCH0.VER" and the letters "AH". A file
            // without letters still gets an entry, an empty one.
            const std::size_t at = line.find(prefix);
            if (at == std::string::npos)
                continue;
            std::string letters;
            for (char ch : line.substr(0, at))
                if (ch != ' ')
                    letters += ch;
            outcome.attributes[line.substr(at + prefix.size())] = letters;
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

}  // namespace vorn::test
