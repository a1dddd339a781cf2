/* The MS-DOS backend: the platform layer over INT 21h, for the 16-bit
 * real-mode stub.
 *
 * The stub is a tiny-model program: code, data, the work buffer and the
 * stack share one 64 KiB segment, and DS = ES = SS = CS from the start-up
 * on (dos_start.S).  The compiler's -m16 code works with 32-bit pointers
 * whose upper half is zero, so the low 16 bits of a pointer are its offset
 * in that segment, which is what DOS takes in DX, SI and DI.  No C library
 * is linked: the few memory routines the compiler may call are here too. */
#include "platform/platform.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "common/console_text.h"
#include "common/constants.h"
#include "common/dos_names.h"
#include "common/run_state.h"
#include "common/text.h"
#include "platform/dos_pure.h"

/* ---- INT 21h ------------------------------------------------------------ */

/* Attribute bits of a directory entry that only this backend looks at. */
enum { DOS_READ_ONLY = 0x01, DOS_VOLUME_LABEL = 0x08 };

typedef struct DosRegisters {
    uint16_t ax, bx, cx, dx, si, di;
} DosRegisters;

#ifdef VORN_DOS_CUT_POINTS
static int pass_cut_point(const DosRegisters *r);
static void end_watch(int watched);
#endif

/* Calls DOS with the registers in r and leaves DOS's in r; 1 when DOS
 * reports a failure (carry set; AX then holds the error code). */
static __attribute__((noinline)) int call_dos(DosRegisters *r)
{
#ifdef VORN_DOS_CUT_POINTS
    int watched = pass_cut_point(r);
#endif
    uint8_t failed;
    asm volatile("int $0x21"
                 : "=@ccc"(failed), "+a"(r->ax), "+b"(r->bx), "+c"(r->cx), "+d"(r->dx), "+S"(r->si),
                   "+D"(r->di)
                 :
                 : "memory");
#ifdef VORN_DOS_CUT_POINTS
    end_watch(watched);
#endif
    return failed;
}

static uint16_t offset_of(const void *pointer)
{
    return (uint16_t)(uintptr_t)pointer;
}

/* A call that names a path in DS:DX: AX as DOS returned it, or -1. */
static int path_call(uint16_t ax, uint16_t cx, const char *path)
{
    DosRegisters r = {ax, 0, cx, offset_of(path), 0, 0};
    return call_dos(&r) ? -1 : r.ax;
}

/* A call on a handle that gives no result but success. */
static int handle_call(uint16_t ax, int handle, uint16_t cx, uint16_t dx)
{
    DosRegisters r = {ax, (uint16_t)handle, cx, dx, 0, 0};
    return call_dos(&r) ? -1 : 0;
}

/* One byte from another segment (the environment), through FS, which the
 * compiler never uses. */
static char far_byte(uint16_t segment, uint16_t offset)
{
    char value;
    asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0"
                 : "=q"(value)
                 : "r"(segment), "r"((uint32_t)offset));
    return value;
}

/* ---- start-up ----------------------------------------------------------- */

/* Filled by the start-up before it leaves the program segment prefix: the
 * command tail as DOS left it at PSP:80h, the program's full path from
 * behind the environment, and the environment's segment. */
static_assert(PATH_BUFFER_SIZE == 128, "the start-up copies at most 127 bytes of the path");

/* A tail of 126 characters holds at most 63 words. */
enum { TAIL_WORDS = 63 };

extern "C" {
char dos_command_tail[128];
char dos_program_name[PATH_BUFFER_SIZE];
uint16_t dos_environment;

/* Word 0, the tail's words, and the null pointer behind them. */
char *dos_argument_words[1 + TAIL_WORDS + 1];

/* The start-up calls main(argc, dos_argument_words) with the count this
 * returns. */
int dos_build_arguments(void)
{
    dos_argument_words[0] = dos_program_name;
    int count = 1 + split_command_tail(dos_command_tail, dos_argument_words + 1, TAIL_WORDS);
    dos_argument_words[count] = 0;
    return count;
}
}

/* Word 0 already is the full path: DOS gives it behind the environment,
 * however the program was started. */
const char *program_path(const char *word0)
{
    return word0;
}

/* ---- files ------------------------------------------------------------ */

/* DOS opens a device by its name (CON, NUL, AUX, PRN...) in any directory,
 * and an open of one reads nothing; but a device is no file: reading the
 * console waits for keys, and what is written to NUL is gone.  IOCTL
 * AX = 4400h tells a handle of a device by bit 7 of DX.  The handle, or -1
 * (a device's is closed). */
static int file_handle(int handle)
{
    DosRegisters r = {0x4400, (uint16_t)handle, 0, 0, 0, 0};
    if (handle >= 0 && !call_dos(&r) && (r.dx & 0x80) != 0) {
        close_handle(handle);
        return -1;
    }
    return handle;
}

/* 1 when the name is a device's. */
static int names_device(const char *path)
{
    int handle = path_call(0x3D00, 0, path);
    if (handle < 0)
        return 0;
    if (file_handle(handle) < 0)
        return 1;
    close_handle(handle);
    return 0;
}

int open_for_reading(const char *path)
{
    return file_handle(path_call(0x3D00, 0, path));
}

/* AH = 3Ch truncates an existing file but keeps its attributes, so a file
 * that exists is removed first and made anew with the attributes asked for.
 * A read-only file or a directory DOS refuses to remove, and then also to
 * create over. */
int create_file(const char *path, uint16_t attributes)
{
    remove_file(path);
    return file_handle(path_call(0x3C00, attributes, path));
}

/* AX = 4300h gives an existing name's attributes; a name that is not there
 * can be created where its directory is. */
int can_create_file(const char *path)
{
    DosRegisters r = {0x4300, 0, 0, offset_of(path), 0, 0};
    if (names_device(path))
        return -1;
    if (!call_dos(&r))
        return (r.cx & (DOS_READ_ONLY | FA_DIRECTORY | DOS_VOLUME_LABEL)) != 0 ? -1 : 0;
    char directory[PATH_BUFFER_SIZE];
    size_t cut = last_component(path);
    /* A path that ends in a separator names a directory, never a file,
     * whether the directory is there or not. */
    if (path[cut] == '\0')
        return -1;
    text_copy(directory, sizeof directory, path);
    directory[cut] = '\0';
    return directory_exists(directory) ? 0 : -1;
}

/* AH = 3Fh or 40h: the count moved, or -1.  A write of 0 bytes would cut
 * the file at its position, so none is made. */
static int transfer(uint16_t function, int handle, const void *buffer, uint16_t count)
{
    if (count == 0)
        return 0;
    DosRegisters r = {function, (uint16_t)handle, count, offset_of(buffer), 0, 0};
    return call_dos(&r) ? -1 : r.ax;
}

static int transfer_block(uint16_t function, int handle, const void *buffer, uint16_t count)
{
    int moved = transfer(function, handle, buffer, count);
    if (moved < 0)
        return -1;
    run_state.transfer_count = (uint16_t)moved;
    return 0;
}

int read_block(int handle, void *buffer, uint16_t count)
{
    return transfer_block(0x3F00, handle, buffer, count);
}

/* The handles written to since they were opened, a bit each (handles
 * above 31, which a FILES= of that many would give, always count). */
static uint32_t written_handles;

static uint32_t handle_bit(int handle)
{
    return handle < 32 ? (uint32_t)1 << handle : 0;
}

int write_block(int handle, const void *buffer, uint16_t count)
{
    written_handles |= handle_bit(handle);
    return transfer_block(0x4000, handle, buffer, count);
}

/* AX = 4200h, 4201h, 4202h: the new position, or -1. */
static int32_t move_pointer(int handle, int32_t offset, uint16_t function)
{
    DosRegisters r = {
        function, (uint16_t)handle, (uint16_t)((uint32_t)offset >> 16), (uint16_t)offset, 0, 0};
    if (call_dos(&r))
        return -1;
    return (int32_t)((uint32_t)r.dx << 16 | r.ax);
}

int seek_to(int handle, int32_t offset, int origin)
{
    return move_pointer(handle, offset, origin == SEEK_FROM_CURRENT ? 0x4201 : 0x4200) < 0 ? -1 : 0;
}

int32_t file_position(int handle)
{
    return move_pointer(handle, 0, 0x4201);
}

int32_t file_length(int handle)
{
    int32_t position = file_position(handle);
    if (position < 0)
        return -1;
    int32_t length = move_pointer(handle, 0, 0x4202);
    if (move_pointer(handle, position, 0x4200) < 0)
        return -1;
    return length;
}

int is_at_end(int handle)
{
    int32_t position = file_position(handle);
    return position < 0 || position >= file_length(handle);
}

/* AH = 0Dh: DOS writes out every sector its buffers hold changed. */
static void flush_disk_buffers(void)
{
    DosRegisters r = {0x0D00, 0, 0, 0, 0, 0};
    call_dos(&r);
}

/* AH = 3Eh; carry set when DOS could not close the file.  DOS puts a
 * written file's length and first cluster into its directory entry as it
 * closes it, and FreeDOS writes that entry out ahead of the FAT sectors
 * that chain the clusters: a power cut between the two leaves an entry that
 * names free clusters, which the next file written takes, and removing the
 * entry then frees them under that file.  So the data and the FAT go out
 * first. */
int close_handle(int handle)
{
    if (handle < 0)
        return 0;
    if (handle >= 32 || (written_handles & handle_bit(handle)) != 0)
        flush_disk_buffers();
    written_handles &= ~handle_bit(handle);
    return handle_call(0x3E00, handle, 0, 0);
}

/* DOS itself refuses read-only files and directories. */
int remove_file(const char *path)
{
    return path_call(0x4100, 0, path) < 0 ? -1 : 0;
}

/* AX = 4300h: DOS says file not found (2) or path not found (3) where
 * the name, or a directory on its way, is not there. */
int no_file_at(const char *path)
{
    DosRegisters r = {0x4300, 0, 0, offset_of(path), 0, 0};
    if (names_device(path))
        return 0;
    if (!call_dos(&r))
        return (r.cx & FA_DIRECTORY) != 0;
    return r.ax == 2 || r.ax == 3;
}

/* DOS refuses a new name that exists. */
int rename_file(const char *old_path, const char *new_path)
{
    DosRegisters r = {0x5600, 0, 0, offset_of(old_path), 0, offset_of(new_path)};
    return call_dos(&r) ? -1 : 0;
}

/* ---- replacing a file -------------------------------------------------- */

/* No DOS call renames over a file, and a rename is no single step either:
 * FreeDOS writes out the directory sector without the old name before the
 * one with the new name, so that for a moment the file has no name on the
 * disk at all.  A power cut there would lose the rebuilt file, and the old
 * one with it, had the old one been removed.  So the old file keeps its
 * content under BACKUP_NAME until the new one has its name, and
 * JOURNAL_NAME, both beside the temp file, names the target meanwhile (its
 * path relative to the temp file's directory, with its NUL): a run that
 * finds the journal puts the old file back where the new one never
 * arrived (finish_replace, from enter_target_directory), and the Patch is
 * then made again.  Every step is flushed to the disk before the next. */
#define JOURNAL_NAME "VTmpFl69.jrn"
#define BACKUP_NAME "VTmpFl69.old"

/* The temp file's directory with name behind it; -1 when it does not fit.
 * *prefix_length: where the directory part ends. */
static int beside(char *path, const char *temp_path, const char *name, size_t *prefix_length)
{
    size_t cut = last_component(temp_path);
    *prefix_length = cut;
    if (text_copy(path, PATH_BUFFER_SIZE, temp_path) != 0)
        return -1;
    path[cut] = '\0';
    return text_append(path, PATH_BUFFER_SIZE, name);
}

static int write_journal(const char *journal, const char *relative_target)
{
    int file = create_file(journal, FA_NORMAL);
    if (file < 0)
        return -1;
    uint16_t length = (uint16_t)(text_length(relative_target) + 1);
    int written =
        write_block(file, relative_target, length) == 0 && run_state.transfer_count == length;
    if (close_handle(file) == 0 && written)
        return 0;
    remove_file(journal);
    return -1;
}

static int name_exists(const char *path)
{
    return path_call(0x4300, 0, path) >= 0;
}

int replace_file(const char *temp_path, const char *target_path)
{
    DosRegisters target = {0x4300, 0, 0, offset_of(target_path), 0, 0};
    int target_exists = !call_dos(&target);
    if (target_exists && (target.cx & (DOS_READ_ONLY | FA_DIRECTORY | DOS_VOLUME_LABEL)) != 0)
        return -1;
    char journal[PATH_BUFFER_SIZE];
    char backup[PATH_BUFFER_SIZE];
    size_t prefix;
    int moved_aside = target_exists && beside(journal, temp_path, JOURNAL_NAME, &prefix) == 0 &&
                      beside(backup, temp_path, BACKUP_NAME, &prefix) == 0 &&
                      write_journal(journal, target_path + prefix) == 0;
    if (moved_aside) {
        flush_disk_buffers();
        moved_aside = rename_file(target_path, backup) == 0;
        if (!moved_aside)
            remove_file(journal);
        flush_disk_buffers();
    }
    /* Where there is no old file, or it could not be moved aside (no room
     * for the journal), the rename alone puts the file in place. */
    if (!moved_aside) {
        remove_file(target_path);
        return rename_file(temp_path, target_path);
    }
    int result = rename_file(temp_path, target_path);
    flush_disk_buffers();
    if (result == 0)
        remove_file(backup);
    else
        rename_file(backup, target_path);
    flush_disk_buffers();
    remove_file(journal);
    flush_disk_buffers();
    return result;
}

/* A replace a power cut broke off: the old file goes back where the new one
 * never took its name, and is left behind where it did. */
static void finish_replace(const char *dir)
{
    char journal[PATH_BUFFER_SIZE];
    char backup[PATH_BUFFER_SIZE];
    char target[PATH_BUFFER_SIZE];
    char relative[PATH_BUFFER_SIZE];
    if (join_path(journal, sizeof journal, dir, JOURNAL_NAME) != 0)
        return;
    int file = open_for_reading(journal);
    if (file < 0)
        return;
    int named = read_block(file, relative, sizeof relative) == 0 && run_state.transfer_count > 0 &&
                relative[run_state.transfer_count - 1] == '\0';
    close_handle(file);
    if (named && join_path(backup, sizeof backup, dir, BACKUP_NAME) == 0 &&
        join_path(target, sizeof target, dir, relative) == 0 && name_exists(backup)) {
        if (name_exists(target))
            remove_file(backup);
        else
            rename_file(backup, target);
        flush_disk_buffers();
    }
    remove_file(journal);
    flush_disk_buffers();
}

/* The value of the environment variable name (upper case, as DOS stores
 * names) into value, size bytes, cut to fit; 0, or -1 when it is not set. */
static int environment_value(const char *name, char *value, uint16_t size)
{
    uint16_t at = 0;
    if (dos_environment == 0)
        return -1;
    while (far_byte(dos_environment, at) != '\0') {
        uint16_t i = 0;
        while (name[i] != '\0' && far_byte(dos_environment, at + i) == name[i])
            i++;
        at += i;
        if (name[i] == '\0' && far_byte(dos_environment, at) == '=') {
            at++;
            for (i = 0; i + 1 < size && far_byte(dos_environment, at + i) != '\0'; i++)
                value[i] = far_byte(dos_environment, at + i);
            value[i] = '\0';
            return 0;
        }
        while (far_byte(dos_environment, at++) != '\0')
            ;
    }
    return -1;
}

#ifdef VORN_DOS_CUT_POINTS
/* The test build's cut points (vornpatch-cuts.exe, never shipped).  With
 * VORNCUT=N in the environment, the run's N-th call that may change the
 * disk is never made; with VORNWRITE=K, the K-th sector write that DOS
 * makes (BIOS INT 13h AH=03h or 43h, which FreeDOS's disk driver calls
 * through the vector) while one of the run's calls is under way.  The
 * machine stops dead there, through the emulator's exit port (QEMU's
 * isa-debug-exit at F4h, which ends the emulator with status 3), so that
 * the disk holds what DOS wrote before it and nothing after, as after a
 * power cut.  Handles 0 to 4 are the standard devices, whose writes are
 * the console's. */
enum { EMULATOR_EXIT_PORT = 0xF4, FIRST_FILE_HANDLE = 5, INT13_VECTOR = 0x13 * 4 };

extern "C" {
/* The sector writes left before the cut, 0 when they are not watched; the
 * INT 13h vector the watch stands in for, offset then segment. */
uint32_t dos_writes_left;
uint32_t dos_int13_previous;
void dos_int13_cut(void);
}

asm(".pushsection .text.dos_int13_cut, \"ax\"\n"
    ".code16\n"
    "dos_int13_cut:\n"
    "    cmpb $0x03, %ah\n"
    "    je 1f\n"
    "    cmpb $0x43, %ah\n"
    "    jne 2f\n"
    "1:  subl $1, %cs:dos_writes_left\n"
    "    jnz 2f\n"
    "    movb $1, %al\n"
    "    outb %al, $0xF4\n" /* EMULATOR_EXIT_PORT */
    "3:  cli\n"
    "    hlt\n"
    "    jmp 3b\n"
    "2:  ljmp *%cs:dos_int13_previous\n"
    ".code16gcc\n"
    ".popsection\n");

static void stop_dead(void)
{
    for (;;)
        asm volatile("outb %%al, %%dx\n\tcli\n\thlt"
                     :
                     : "a"((uint8_t)1), "d"((uint16_t)EMULATOR_EXIT_PORT));
}

static int changes_disk(const DosRegisters *r)
{
    switch (r->ax >> 8) {
    case 0x0D: /* flush the buffers */
    case 0x39: /* make a directory */
    case 0x3C: /* create */
    case 0x3E: /* close */
    case 0x41: /* delete */
    case 0x56: /* rename */
    case 0x68: /* commit */
        return 1;
    case 0x40: /* write */
        return r->bx >= FIRST_FILE_HANDLE;
    case 0x57: /* set a file's time */
        return (r->ax & 0xFF) == 0x01;
    }
    return 0;
}

static uint32_t decimal_variable(const char *name)
{
    char value[12];
    uint32_t n = 0;
    if (environment_value(name, value, sizeof value) == 0)
        for (const char *c = value; *c >= '0' && *c <= '9'; c++)
            n = n * 10 + (uint32_t)(*c - '0');
    return n;
}

/* Puts vector in INT 13h's place, with interrupts held off; gives back the
 * one that was there. */
static uint32_t swap_int13(uint32_t vector)
{
    uint32_t previous;
    asm volatile("pushfl\n\tcli\n\tpushw %%fs\n\tpushw $0\n\tpopw %%fs\n\t"
                 "movl %%fs:%c2, %0\n\tmovl %1, %%fs:%c2\n\tpopw %%fs\n\tpopfl"
                 : "=&r"(previous)
                 : "r"(vector), "i"(INT13_VECTOR)
                 : "memory");
    return previous;
}

/* Counts the call, stops dead in front of it when it is the one, and
 * watches the sector writes it makes; 1 while the watch stands. */
static int pass_cut_point(const DosRegisters *r)
{
    /* The calls left before the cut; 0 when the run is never cut there,
     * -1 while the environment has not been read. */
    static int32_t calls_left = -1;
    if (calls_left < 0) {
        calls_left = (int32_t)decimal_variable("VORNCUT");
        dos_writes_left = decimal_variable("VORNWRITE");
    }
    if (changes_disk(r) && calls_left > 0 && --calls_left == 0)
        stop_dead();
    /* A call that ends the process never comes back to take the watch
     * away. */
    if (dos_writes_left == 0 || r->ax >> 8 == 0x4C)
        return 0;
    uint16_t segment;
    asm("movw %%cs, %0" : "=r"(segment));
    dos_int13_previous = swap_int13((uint32_t)segment << 16 | offset_of((void *)dos_int13_cut));
    return 1;
}

static void end_watch(int watched)
{
    if (watched)
        swap_int13(dos_int13_previous);
}
#endif

/* DOS keeps local time, so the UTC instant goes through the zone TZ names,
 * as a DOS runtime's localtime would take it. */
int set_file_time(const char *path, int32_t time)
{
    char tz[16];
    TimeZone zone;
    parse_time_zone(environment_value("TZ", tz, sizeof tz) == 0 ? tz : 0, &zone);
    DosFileTime stamp = dos_time_of_archive(time, &zone);
    int handle = file_handle(path_call(0x3D01, 0, path));
    if (handle < 0)
        return -1;
    int result = handle_call(0x5701, handle, stamp.time, stamp.date);
    close_handle(handle);
    return result;
}

int flush_changes(void)
{
    flush_disk_buffers();
    return 0;
}

/* ---- directories ------------------------------------------------------ */

int make_directory(const char *path)
{
    return path_call(0x3900, 0, path) < 0 ? -1 : 0;
}

int change_directory(const char *path)
{
    return path_call(0x3B00, 0, path) < 0 ? -1 : 0;
}

/* DOS gives the drive and, without drive or leading backslash, the path. */
int current_directory(char *buffer)
{
    DosRegisters drive = {0x1900, 0, 0, 0, 0, 0};
    call_dos(&drive);
    buffer[0] = (char)('A' + (drive.ax & 0xFF));
    buffer[1] = ':';
    buffer[2] = '\\';
    DosRegisters r = {0x4700, 0, 0, 0, offset_of(buffer + 3), 0};
    return call_dos(&r) ? -1 : 0;
}

/* directory_exists is shared_calls.cpp's. */

/* DOS runs one program at a time, so no other run can share the
 * directory, and it has no links to lead out of it.  A replace that a power
 * cut broke off is finished first. */
int enter_target_directory(const char *dir)
{
    finish_replace(dir);
    return 0;
}

/* The record's state is the disk transfer area DOS keeps the search in;
 * it is made the current one before every step, so that searches never
 * disturb one another. */
static_assert(sizeof(FindRecord::state) >= 43, "the search state holds a DTA");

/* Where DOS puts the found name in the DTA. */
enum { DTA_NAME = 0x1E };

static int search_step(uint16_t ax, uint16_t attributes, const char *pattern, FindRecord *record)
{
    DosRegisters dta = {0x1A00, 0, 0, offset_of(record->state), 0, 0};
    call_dos(&dta);
    if (path_call(ax, attributes, pattern) < 0)
        return -1;
    text_copy(record->name, sizeof record->name, (const char *)record->state + DTA_NAME);
    return 0;
}

int find_first(const char *pattern, uint16_t attributes, FindRecord *record)
{
    return search_step(0x4E00, attributes, pattern, record);
}

int find_next(FindRecord *record)
{
    return search_step(0x4F00, 0, 0, record);
}

/* ---- console and keyboard -------------------------------------------- */

/* Every message of the core fits: the longest is a line of text around a
 * path of at most 127 bytes. */
enum { CONSOLE_LINE_SIZE = 320 };

void console_print(const char *format, ...)
{
    char text[CONSOLE_LINE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    size_t length = format_console_text(text, sizeof text, format, arguments, CR_LF);
    va_end(arguments);
    transfer(0x4000, 1, text, (uint16_t)length);
}

/* Output is written to standard output as it is printed: nothing waits. */
void console_flush(void)
{
}

/* AH = 08h reads a key unechoed, from the keyboard or from redirected
 * input; at the end of a redirected file it would give its last byte again,
 * so the end is asked for first. */
int read_key(void)
{
    DosRegisters device = {0x4400, 0, 0, 0, 0, 0};
    if (!call_dos(&device) && (device.dx & 0x80) == 0) {
        DosRegisters status = {0x4406, 0, 0, 0, 0, 0};
        if (!call_dos(&status) && (status.ax & 0xFF) == 0)
            return -1;
    }
    DosRegisters key = {0x0800, 0, 0, 0, 0, 0};
    call_dos(&key);
    return key.ax & 0xFF;
}

/* ---- memory and process ---------------------------------------------- */

/* The work memory is shared_calls.cpp's. */

/* DOS closes the program's files; output was never held back. */
void end_process(int status)
{
    DosRegisters r = {(uint16_t)(0x4C00 | (status & 0xFF)), 0, 0, 0, 0, 0};
    call_dos(&r);
    __builtin_unreachable();
}

/* ---- what the compiler may call ----------------------------------------- */

/* The string instructions need ES = DS, which the tiny model gives, and the
 * direction flag clear, as the compiler keeps it. */
extern "C" {
void *memcpy(void *destination, const void *source, size_t count)
{
    void *d = destination;
    asm volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(count) : : "memory");
    return destination;
}

void *memmove(void *destination, const void *source, size_t count)
{
    if ((uintptr_t)destination - (uintptr_t)source >= count)
        return memcpy(destination, source, count);
    /* An overlap with the source in front: copy from the end backwards. */
    void *d = (char *)destination + count - 1;
    const void *s = (const char *)source + count - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    return destination;
}

void *memset(void *destination, int value, size_t count)
{
    void *d = destination;
    asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    return destination;
}

int memcmp(const void *a, const void *b, size_t count)
{
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (; count > 0; count--, p++, q++)
        if (*p != *q)
            return *p - *q;
    return 0;
}
}
