/* The patcher's one window on the operating system.
 *
 * Everything the core does to files, directories, times, the console, the
 * keyboard, memory and the process goes through the procedures below.  The
 * contracts are those of the DOS services the patcher was designed on; each
 * target has one backend that gives them:
 *
 *   native.cpp   Linux, with DOS file semantics layered over POSIX
 *   dos.cpp      16-bit MS-DOS over INT 21h (its pure parts in dos_pure.cpp)
 *   windows.cpp  64-bit Windows over Win32 (kernel32 only), names as DOS
 *                text in code page 437
 *
 * Paths handed in are DOS paths: `\` separates directories (the native
 * backend accepts `/` too), letters may differ in case from the names on
 * disk.  Results are 0 for success and -1 for failure unless stated.
 *
 * Once the run has entered its target directory (enter_target_directory),
 * every path inside it is resolved beneath it: where the host has links
 * (Linux; Windows, where they are junctions, mount points and symbolic
 * links, judged by where Windows says a file lies), one that stays inside
 * the tree is followed and one that leads out of it counts as missing, so
 * that nothing outside the tree is ever created, written, removed or
 * re-timed.  A link in the last component is an entry of its own:
 * create_file and replace_file put a file in its place, remove_file
 * removes the link, set_file_time leaves it alone, and a file is read
 * through it only where that file lies in the tree.  Where Windows shows a
 * link to a file as the file itself (wine's Unix links), remove_file and
 * create_file fail for it instead, since Windows would remove or truncate
 * the file it leads to.
 */
#ifndef VORN_PLATFORM_PLATFORM_H
#define VORN_PLATFORM_PLATFORM_H

#include <stdint.h>

#include "common/constants.h"

/* ---- files ------------------------------------------------------------ */

enum { SEEK_FROM_START = 0, SEEK_FROM_CURRENT = 1 };

/* Read-only handle (>= 0) of an existing file, hidden ones included; -1. */
int open_for_reading(const char *path);

/* Creates the file, or truncates an existing one, and returns a read/write
 * handle (>= 0), or -1.  The file gets `attributes` (FA_NORMAL or
 * FA_HIDDEN), also when it existed.  Fails when a directory on the path is
 * missing, when the name is a directory, or when an existing file is
 * read-only or (Windows) held open by another program.  Windows makes the
 * file anew, what stood at the name removed first. */
int create_file(const char *path, uint16_t attributes);

/* 0 when create_file(path) would succeed as things stand: every directory
 * on the path exists and the name is neither a directory nor a read-only
 * file, nor (Windows) a file another program holds open without letting
 * it be removed, as Windows holds a running program.  Changes nothing. */
int can_create_file(const char *path);

/* On success store the count moved in run_state.transfer_count (below
 * count at the end of the file, or on a full disk for a write) and return
 * 0.  On failure return -1 and leave transfer_count as it was. */
int read_block(int handle, void *buffer, uint16_t count);
int write_block(int handle, const void *buffer, uint16_t count);

/* Moves the position by a 32-bit offset from the start or from the current
 * position. */
int seek_to(int handle, int32_t offset, int origin);

/* The current position from the start of the file; -1 on failure. */
int32_t file_position(int handle);

/* 1 when the position is at or past the file's length; a failure counts as
 * 1. */
int is_at_end(int handle);

/* The file's length, position unchanged; -1 on failure. */
int32_t file_length(int handle);

/* Closes; a negative handle is ignored (0).  -1 when the close failed or
 * bytes written to the file did not all reach it: a backend may hold
 * written bytes until the close (the native one does), so a full disk can
 * show only there. */
int close_handle(int handle);

/* Fails for a missing file, a directory or a read-only file. */
int remove_file(const char *path);

/* 1 when no file stands at path: no entry of that name (the name may
 * differ in case from the disk's), a directory on the way missing, or a
 * directory of that name.  0 when anything else is there, a file or what
 * is neither file nor directory (a FIFO, a device), and also where the run
 * cannot look: a directory on the way denies it (Linux, Windows), so that
 * the name may be there.  Changes nothing. */
int no_file_at(const char *path);

/* Fails when new_path exists (it never replaces a file). */
int rename_file(const char *old_path, const char *new_path);

/* Puts the file temp_path in the place of target_path, which keeps its
 * spelling on disk; where target_path does not exist, as rename_file.  The
 * file keeps what the target's directory entry carried besides its content
 * where the host has it (Linux: the permission bits, and the owner and
 * group where the process may set them; Windows: nothing, the DOS
 * attributes being the temp file's).  -1 when the target cannot be
 * given up (read-only, a directory): it then keeps its content and
 * temp_path stays where it is.  Linux flushes the new content to disk first
 * where an old file is replaced, and moves the name over it in one step, so
 * that a crash at any moment leaves the old content or the new one under
 * the name.  DOS cannot rename over a file, and its rename leaves the file
 * without a name for a moment: where an old file is replaced, it is moved
 * aside to VTmpFl69.old beside temp_path, with VTmpFl69.jrn there naming
 * the target, the new one renamed into place, then both removed, every
 * step flushed to the disk before the next, so that a power cut at any
 * moment leaves the old file under its name or under VTmpFl69.old (which
 * enter_target_directory puts back), or the new one under its name or
 * under temp_path; -1 also when that rename fails (the old file put back). */
int replace_file(const char *temp_path, const char *target_path);

/* Waits until every change the run made is on the disk, so that what the
 * stamp says after it holds after a power cut too: Linux flushes the
 * target directory's file system once (each replace_file flushes its new
 * content first, so that no moment leaves a name without its old content or
 * its new one, but not the name itself); DOS writes out the kernel's disk
 * buffers (INT 21h AH=0Dh); Windows writes each replaced file and its name
 * through to the disk as it goes, and has nothing left to wait for.  -1 when
 * the disk reported a failure. */
int flush_changes(void);

/* Opens the file for writing (so it fails for read-only or missing files)
 * and sets its modification time from an ArchiveTime, seconds since
 * 1970-01-01 00:00:00 UTC. */
int set_file_time(const char *path, int32_t time);

/* ---- directories ------------------------------------------------------ */

/* One directory level each.  With a drive letter, change_directory sets
 * that drive's current directory. */
int make_directory(const char *path);
int change_directory(const char *path);

/* The current directory, a full path (with drive letter and colon on DOS),
 * into a buffer of PATH_BUFFER_SIZE bytes. */
int current_directory(char *buffer);

/* 1 when a search for "*.*" in dir finds any entry of any kind. */
int directory_exists(const char *dir);

/* Takes dir as the run's target directory.  From then on every path
 * inside it is resolved beneath it (see the top of this file), and every
 * other run is kept out of it until this process ends, however it ends.  0
 * when that is done, and also where dir cannot be entered or locked at all
 * (it is missing, or its file system has no locks); -1 when another run
 * holds it.  DOS runs one program at a time and has no links: always 0,
 * and a replace_file that a power cut broke off is finished first: an old
 * file that VTmpFl69.jrn names and VTmpFl69.old holds goes back under its
 * name where the new one never took it, and both are removed. */
int enter_target_directory(const char *dir);

/* Wildcard search in the manner of DOS.  The pattern's last component may
 * hold `*` and `?`; name and pattern are split at their last `.` into base
 * and extension, `*` matches the rest of its part, `?` one character or the
 * end of the part, letters compare without case.  Attributes 0 find
 * ordinary files only (read-only ones included; no hidden, system,
 * directory or volume entries); what is neither file nor directory is
 * never found.  Names
 * come in ascending byte order on Linux and Windows, and the search goes on
 * correctly while files it returned are removed.  0 while a name is found,
 * -1 at the end or when nothing is found (no name matches, or the
 * directory is missing), FIND_DENIED when find_first could not look: the
 * directory is there but denies listing, or its entries cannot be
 * examined (Linux, Windows). */
enum { FIND_DENIED = -2 };

typedef struct FindRecord {
    char name[FIND_NAME_SIZE];        /* bare name of the entry just found */
    uint32_t state[FIND_STATE_WORDS]; /* the backend's own */
} FindRecord;

int find_first(const char *pattern, uint16_t attributes, FindRecord *record);
int find_next(FindRecord *record);

/* ---- console and keyboard -------------------------------------------- */

/* printf-style output to standard output.  The formats the core uses, and
 * the only ones a backend must give: %s %d %x %03d %04x %ld %8ld %8lx %*s.
 * %d and %x take an int, %ld and %lx a long. */
void console_print(const char *format, ...);

/* Shows what was printed where a person watches it move (the progress
 * line); output that goes to a file or pipe may wait, but never beyond the
 * next read_key or the end of the process. */
void console_flush(void);

/* One key press, not echoed, the byte it gives (0 to 255); -1 when there is
 * no more input, which callers treat as a key that is not y. */
int read_key(void);

/* ---- memory and process ---------------------------------------------- */

/* A block of WORK_BUFFER_SIZE bytes from a work memory with room for one,
 * or a null pointer when it is taken. */
void *allocate_work_buffer(void);
void release_work_buffer(void *buffer);

/* Ends the process with status; it does not return.  Output is flushed and
 * the console left as it was found.  Windows: where the console is the
 * process's alone (the patch was started from Explorer, which made the
 * window for it), "Press any key to close this window." is printed after
 * the last line and a key awaited first, keys pressed before not counting;
 * never where the process was started from a console or a script, or its
 * input is redirected. */
[[noreturn]] void end_process(int status);

/* The full path of the running program, given command-line word 0. */
const char *program_path(const char *word0);

#endif
