/* The Linux backend: DOS file semantics over POSIX.
 *
 * Linux names are case-sensitive and DOS names are not, so every path is
 * resolved component by component against the directories it passes.  DOS
 * keeps read-only, hidden and system as attributes; here read-only is the
 * owner's write permission and hidden and system live in the extended
 * attribute Samba uses for them.  Root may write through permissions, so
 * the layer enforces read-only itself. */
#include "platform/platform.h"
#include "platform/native.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include "common/run_state.h"
#include "common/text.h"

/* DOS attribute bits beyond those of constants.h. */
enum { ATTR_SYSTEM = 4, ATTR_DIRECTORY = 0x10 };

/* Samba's name; it holds the DOS attribute byte as hex text. */
#define DOS_ATTRIBUTE_NAME "user.DOSATTRIB"

/* ---- paths ------------------------------------------------------------ */

/* A directory given as a path prefix: empty for the current directory, or
 * ending in `/`. */
static DIR *open_prefix(const char *prefix)
{
    return opendir(prefix[0] != '\0' ? prefix : ".");
}

/* When host, whose last component starts at start, names nothing, give that
 * component the spelling of the entry equal to it but for case.  The
 * spellings are equally long, so the component is rewritten in place. */
static void match_case_blind(char *host, size_t start)
{
    struct stat status;
    if (lstat(host, &status) == 0 || errno != ENOENT)
        return;
    char *component = host + start;
    char first = component[0];
    component[0] = '\0';
    DIR *dir = open_prefix(host);
    component[0] = first;
    if (dir == NULL)
        return;
    int found = 0;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (text_equal_nocase(entry->d_name, component) &&
            (!found || strcmp(entry->d_name, component) < 0)) {
            memcpy(component, entry->d_name, text_length(component));
            found = 1;
        }
    }
    closedir(dir);
}

int resolve_host_path(const char *dos_path, char *host)
{
    size_t length = 0;
    size_t start = 0;
    for (;; dos_path++) {
        char c = *dos_path;
        if (c == '\0' || c == '\\' || c == '/') {
            host[length] = '\0';
            if (length > start)
                match_case_blind(host, start);
            if (c == '\0')
                return 0;
            c = '/';
            start = length + 1;
        }
        if (length + 1 >= PATH_BUFFER_SIZE)
            return -1;
        host[length++] = c;
    }
}

/* The hidden and system bits of an entry.  Samba writes the hex text
 * ("0x22"), newer versions followed by a NUL and a binary block; either way
 * the number ends at the first byte that is no hex digit. */
static int hidden_and_system(const char *host)
{
    char value[256];
    ssize_t length = getxattr(host, DOS_ATTRIBUTE_NAME, value, sizeof value - 1);
    if (length <= 0)
        return 0;
    value[length] = '\0';
    return (int)strtoul(value, NULL, 16) & (FA_HIDDEN | ATTR_SYSTEM);
}

/* Resolves path into host and refuses what DOS would refuse to treat as a
 * file: a directory or device, and for writing a read-only file.  A missing
 * file passes, for the call that follows to create or to fail on. */
static int check_file(const char *path, char *host, int writing)
{
    struct stat status;
    if (resolve_host_path(path, host) != 0)
        return -1;
    if (stat(host, &status) != 0)
        return 0;
    if (!S_ISREG(status.st_mode) || (writing && (status.st_mode & S_IWUSR) == 0))
        return -1;
    return 0;
}

/* ---- files ------------------------------------------------------------ */

int open_for_reading(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    if (check_file(path, host, 0) != 0)
        return -1;
    return open(host, O_RDONLY);
}

int create_file(const char *path, uint16_t attributes)
{
    char host[PATH_BUFFER_SIZE];
    if (check_file(path, host, 1) != 0)
        return -1;
    int handle = open(host, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (handle < 0)
        return -1;
    /* Where user attributes are not supported the file is simply made
     * without one, so the results are not looked at. */
    if (attributes & FA_HIDDEN)
        fsetxattr(handle, DOS_ATTRIBUTE_NAME, "0x2", 3, 0);
    else
        fremovexattr(handle, DOS_ATTRIBUTE_NAME);
    return handle;
}

/* Moves count bytes, going on over the partial transfers of pipes and
 * signals, so that a short count means what it does on DOS: the end of the
 * file, or for a write a full disk. */
static int transfer(int handle, char *buffer, uint16_t count, int writing)
{
    uint16_t done = 0;
    while (done < count) {
        ssize_t moved = writing ? write(handle, buffer + done, count - done)
                                : read(handle, buffer + done, count - done);
        if (moved == 0)
            break;
        if (moved > 0)
            done = (uint16_t)(done + moved);
        else if (errno == ENOSPC || errno == EDQUOT)
            break;
        else if (errno != EINTR)
            return -1;
    }
    run_state.transfer_count = done;
    return 0;
}

int read_block(int handle, void *buffer, uint16_t count)
{
    return transfer(handle, (char *)buffer, count, 0);
}

int write_block(int handle, const void *buffer, uint16_t count)
{
    return transfer(handle, (char *)buffer, count, 1);
}

int seek_to(int handle, int32_t offset, int origin)
{
    return lseek(handle, offset, origin == SEEK_FROM_CURRENT ? SEEK_CUR : SEEK_SET) < 0 ? -1 : 0;
}

/* An offset beyond the 32 bits DOS has counts as a failure, as lseek's and
 * fstat's -1 does. */
static int32_t dos_offset(off_t offset)
{
    return offset > INT32_MAX ? -1 : (int32_t)offset;
}

int32_t file_position(int handle)
{
    return dos_offset(lseek(handle, 0, SEEK_CUR));
}

int32_t file_length(int handle)
{
    struct stat status;
    return fstat(handle, &status) != 0 ? -1 : dos_offset(status.st_size);
}

/* A failed length is -1, so it counts as the end too. */
int is_at_end(int handle)
{
    int32_t position = file_position(handle);
    return position < 0 || position >= file_length(handle);
}

void close_handle(int handle)
{
    if (handle >= 0)
        close(handle);
}

/* A patch replaces a file by removing it and renaming the rebuilt one to
 * its name.  By then the name no longer exists, so the rename alone would
 * spell it as the archive does; remembering how the file removed last was
 * spelled on disk lets the replacement keep that spelling. */
static char removed_path[PATH_BUFFER_SIZE];
static char removed_host[PATH_BUFFER_SIZE];

int remove_file(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    if (check_file(path, host, 1) != 0 || unlink(host) != 0)
        return -1;
    text_copy(removed_path, sizeof removed_path, path);
    text_copy(removed_host, sizeof removed_host, host);
    return 0;
}

int rename_file(const char *old_path, const char *new_path)
{
    char old_host[PATH_BUFFER_SIZE];
    char new_host[PATH_BUFFER_SIZE];
    struct stat status;
    if (resolve_host_path(old_path, old_host) != 0 || resolve_host_path(new_path, new_host) != 0)
        return -1;
    if (lstat(new_host, &status) != 0 && text_equal_nocase(new_path, removed_path))
        text_copy(new_host, sizeof new_host, removed_host);
    if (renameat2(AT_FDCWD, old_host, AT_FDCWD, new_host, RENAME_NOREPLACE) == 0)
        return 0;
    /* A file system without the no-replace flag: look before renaming. */
    if ((errno != EINVAL && errno != ENOSYS) || lstat(new_host, &status) == 0)
        return -1;
    return rename(old_host, new_host);
}

/* Linux keeps file times in UTC, as the archive does.  DOS has one time per
 * file, so the access time gets it too. */
int set_file_time(const char *path, int32_t archive_time)
{
    char host[PATH_BUFFER_SIZE];
    if (check_file(path, host, 1) != 0)
        return -1;
    int handle = open(host, O_WRONLY);
    if (handle < 0)
        return -1;
    struct timespec times[2] = {{archive_time, 0}, {archive_time, 0}};
    int result = futimens(handle, times);
    close(handle);
    return result;
}

/* ---- directories ------------------------------------------------------ */

int make_directory(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    if (resolve_host_path(path, host) != 0)
        return -1;
    return mkdir(host, 0777);
}

int change_directory(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    if (resolve_host_path(path, host) != 0)
        return -1;
    return chdir(host);
}

int current_directory(char *buffer)
{
    return getcwd(buffer, PATH_BUFFER_SIZE) != NULL ? 0 : -1;
}

int directory_exists(const char *dir)
{
    char pattern[PATH_BUFFER_SIZE];
    FindRecord record;
    size_t length = text_length(dir);
    char last = length > 0 ? dir[length - 1] : '\\';
    const char *separator = (last == '\\' || last == '/' || last == ':') ? "" : "\\";
    if (text_copy(pattern, sizeof pattern, dir) != 0 ||
        text_append(pattern, sizeof pattern, separator) != 0 ||
        text_append(pattern, sizeof pattern, "*.*") != 0)
        return 0;
    return find_first(pattern, FA_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY, &record) == 0;
}

/* Length up to the last dot (all of it without one), and where the
 * extension behind that dot starts. */
static const char *split_at_last_dot(const char *name, size_t *base_length)
{
    const char *dot = strrchr(name, '.');
    *base_length = dot != NULL ? (size_t)(dot - name) : text_length(name);
    return dot != NULL ? dot + 1 : "";
}

static int part_matches(const char *pattern, size_t pattern_length, const char *name,
                        size_t name_length)
{
    size_t i;
    for (i = 0; i < pattern_length && pattern[i] != '*'; i++) {
        if (pattern[i] == '?')
            continue;
        if (i >= name_length || ascii_upper(pattern[i]) != ascii_upper(name[i]))
            return 0;
    }
    return i < pattern_length || name_length <= pattern_length;
}

int dos_name_matches(const char *pattern, const char *name)
{
    size_t pattern_base;
    size_t name_base;
    const char *pattern_extension = split_at_last_dot(pattern, &pattern_base);
    const char *name_extension = split_at_last_dot(name, &name_base);
    return part_matches(pattern, pattern_base, name, name_base) &&
           part_matches(pattern_extension, text_length(pattern_extension), name_extension,
                        text_length(name_extension));
}

/* The search keeps no directory open between calls: each step rescans the
 * directory for the smallest matching name above the last one returned, so
 * that removing returned files cannot disturb it. */
typedef struct FindState {
    char dir[PATH_BUFFER_SIZE]; /* host directory, empty or ending in `/` */
    char pattern[FIND_NAME_SIZE]; /* the pattern's last component */
    char last[FIND_NAME_SIZE]; /* the name returned last, empty at first */
    unsigned char attributes; /* the search's attribute byte */
} FindState;

static_assert(sizeof(FindState) <= sizeof(FindRecord::state), "FindRecord too small");

/* 1 for a file or directory whose attributes are all among those the
 * search asked for; never for devices, pipes, sockets or dangling links. */
static int entry_wanted(const FindState *state, const char *name)
{
    char host[PATH_BUFFER_SIZE];
    struct stat status;
    text_copy(host, sizeof host, state->dir);
    if (text_append(host, sizeof host, name) != 0 || stat(host, &status) != 0)
        return 0;
    int attributes = hidden_and_system(host);
    if (S_ISDIR(status.st_mode))
        attributes |= ATTR_DIRECTORY;
    else if (!S_ISREG(status.st_mode))
        return 0;
    return (attributes & ~state->attributes) == 0;
}

int find_first(const char *pattern, uint16_t attributes, FindRecord *record)
{
    FindState *state = (FindState *)record->state;
    if (resolve_host_path(pattern, state->dir) != 0)
        return -1;
    char *tail = strrchr(state->dir, '/');
    tail = tail != NULL ? tail + 1 : state->dir;
    if (text_copy(state->pattern, sizeof state->pattern, tail) != 0)
        return -1;
    *tail = '\0';
    state->last[0] = '\0';
    state->attributes = (unsigned char)attributes;
    return find_next(record);
}

int find_next(FindRecord *record)
{
    FindState *state = (FindState *)record->state;
    DIR *dir = open_prefix(state->dir);
    if (dir == NULL)
        return -1;
    int found = 0;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        const char *name = entry->d_name;
        if (strcmp(name, state->last) > 0 && (!found || strcmp(name, record->name) < 0) &&
            dos_name_matches(state->pattern, name) && entry_wanted(state, name)) {
            text_copy(record->name, sizeof record->name, name);
            found = 1;
        }
    }
    closedir(dir);
    if (!found)
        return -1;
    text_copy(state->last, sizeof state->last, record->name);
    return 0;
}

/* ---- console and keyboard -------------------------------------------- */

void console_print(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
}

void console_flush(void)
{
    fflush(stdout);
}

/* The terminal's settings while read_key has it unechoed, and whether it
 * has. */
static struct termios saved_terminal;
static int terminal_changed;

static const int stop_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
enum { STOP_SIGNAL_COUNT = sizeof stop_signals / sizeof stop_signals[0] };

static void restore_terminal(void)
{
    if (terminal_changed)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    terminal_changed = 0;
}

/* A signal that stops the program during the read leaves the terminal as
 * it was found, then takes its ordinary course. */
static void stop_on_signal(int signal_number)
{
    restore_terminal();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

/* The terminal is unechoed and unbuffered only for the read itself, so no
 * other way out of the program can leave it so. */
int read_key(void)
{
    void (*previous[STOP_SIGNAL_COUNT])(int);
    for (int i = 0; i < STOP_SIGNAL_COUNT; i++) {
        previous[i] = signal(stop_signals[i], stop_on_signal);
        /* A signal the program was started to ignore stays ignored. */
        if (previous[i] == SIG_IGN)
            signal(stop_signals[i], SIG_IGN);
    }
    if (tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
        struct termios raw = saved_terminal;
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        terminal_changed = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    unsigned char key;
    ssize_t length;
    while ((length = read(STDIN_FILENO, &key, 1)) < 0 && errno == EINTR)
        ;
    restore_terminal();
    for (int i = 0; i < STOP_SIGNAL_COUNT; i++)
        signal(stop_signals[i], previous[i]);
    return length == 1 ? key : -1;
}

/* ---- memory and process ---------------------------------------------- */

/* Room for one block, as in the DOS memory the patcher was sized for, so
 * that a buffer not given back shows as the next allocation failing. */
alignas(16) static unsigned char work_memory[WORK_BUFFER_SIZE];
static int work_memory_taken;

void *allocate_work_buffer(void)
{
    if (work_memory_taken)
        return NULL;
    work_memory_taken = 1;
    return work_memory;
}

void release_work_buffer(void *buffer)
{
    if (buffer == work_memory)
        work_memory_taken = 0;
}

/* exit flushes standard output; read_key never leaves the terminal
 * changed. */
void end_process(int status)
{
    exit(status);
}

const char *program_path(const char *word0)
{
    static char path[PATH_BUFFER_SIZE];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0 || length >= (ssize_t)sizeof path - 1)
        return word0;
    path[length] = '\0';
    return path;
}
