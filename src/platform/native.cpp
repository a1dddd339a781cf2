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
#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include "common/run_state.h"
#include "common/dos_names.h"
#include "common/text.h"

/* In the test build every procedure first passes its seam, where a test can
 * count it, make it fail or end the process at it; in the stub and in vorn
 * the seams are nothing at all. */
#if defined(VORN_PLATFORM_SEAMS)
#include "platform/native_seams.h"
static void seam_call(void);
static int seam_fault(FaultKind kind);
static void seam_end(int status);
#define SEAM_CALL() seam_call()
#define SEAM_FAULT(kind) seam_fault(kind)
#define SEAM_END(status) seam_end(status)
#else
#define SEAM_CALL() ((void)0)
#define SEAM_FAULT(kind) 0
#define SEAM_END(status) ((void)0)
#endif

/* Samba's name; it holds the DOS attribute byte as hex text. */
#define DOS_ATTRIBUTE_NAME "user.DOSATTRIB"

/* ---- paths ------------------------------------------------------------ */

/* A directory given as a path prefix (empty for the current directory, or
 * ending in `/`) as a path of its own. */
static const char *prefix_path(const char *prefix)
{
    return prefix[0] != '\0' ? prefix : ".";
}

/* The directories the layer looked into last, remembered: a bit for every
 * name in each, by a hash of the name's upper-case spelling, so that a bit
 * left clear proves no entry is equal to a name but for case.  Every file
 * an archive adds is new, and without this each would cost a scan of its
 * directory, over a run the square of a large directory's size; a path
 * whose every component differs in case from the disk passes a directory
 * at each level, hence a few.  Each directory is held open, so that its
 * inode cannot pass to another one while it is remembered; it is scanned
 * again once its modification time moves, unless the move was the layer's
 * own (slot_now, note_change). */
enum { NAME_SLOTS = 4, NAME_BITS = 1 << 17 };

typedef struct NameSlot {
    int held;           /* the directory's descriptor + 1; 0 for a free slot */
    unsigned used;      /* when it was last looked at */
    struct stat status; /* the directory as it was when its names were read */
    unsigned char bits[NAME_BITS / 8];
} NameSlot;

static NameSlot name_slots[NAME_SLOTS];
static unsigned name_clock;

static uint32_t name_bit(const char *name)
{
    uint32_t hash = 2166136261u;
    for (; *name != '\0'; name++)
        hash = (hash ^ (unsigned char)ascii_upper(*name)) * 16777619u;
    return hash % NAME_BITS;
}

static int name_may_be_there(const NameSlot *slot, const char *name)
{
    uint32_t bit = name_bit(name);
    return slot->bits[bit / 8] >> (bit % 8) & 1;
}

static void remember_name(NameSlot *slot, const char *name)
{
    uint32_t bit = name_bit(name);
    slot->bits[bit / 8] |= (unsigned char)(1 << (bit % 8));
}

static int same_directory(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* The slot remembering the directory, or NULL. */
static NameSlot *slot_of(const struct stat *status)
{
    for (int i = 0; i < NAME_SLOTS; i++)
        if (name_slots[i].held != 0 && same_directory(status, &name_slots[i].status))
            return &name_slots[i];
    return NULL;
}

/* 1 when the slot's names are those of the directory as it is now. */
static int is_current(const NameSlot *slot, const struct stat *status)
{
    return slot != NULL && status->st_mtim.tv_sec == slot->status.st_mtim.tv_sec &&
           status->st_mtim.tv_nsec == slot->status.st_mtim.tv_nsec;
}

static void forget_slot(NameSlot *slot)
{
    if (slot->held != 0)
        close(slot->held - 1);
    slot->held = 0;
}

/* A slot for the directory just opened, whose names the caller reads
 * into it: its own if it had one, else the one looked at longest ago.
 * NULL where it cannot be held. */
static NameSlot *slot_for(NameSlot *slot, DIR *dir, const struct stat *status)
{
    if (slot == NULL) {
        slot = &name_slots[0];
        for (int i = 1; i < NAME_SLOTS; i++)
            if (name_slots[i].used < slot->used)
                slot = &name_slots[i];
        forget_slot(slot);
        slot->held = fcntl(dirfd(dir), F_DUPFD_CLOEXEC, 0) + 1;
    }
    if (slot->held == 0 || fstat(dirfd(dir), &slot->status) != 0 ||
        !same_directory(status, &slot->status)) {
        forget_slot(slot);
        return NULL;
    }
    memset(slot->bits, 0, sizeof slot->bits);
    return slot;
}

/* The directory host's entry is in, into dir (PATH_BUFFER_SIZE bytes);
 * the entry's name in host. */
static const char *split_parent(const char *host, char *dir)
{
    const char *slash = strrchr(host, '/');
    if (slash == NULL) {
        text_copy(dir, PATH_BUFFER_SIZE, ".");
        return host;
    }
    size_t length = slash == host ? 1 : (size_t)(slash - host);
    memcpy(dir, host, length);
    dir[length] = '\0';
    return slash + 1;
}

/* The slot that knows the directory of the entry host as it is now, or
 * NULL: asked before the layer changes that directory, so that afterwards
 * only a change of the layer's own is taken as known. */
static NameSlot *slot_now(const char *host)
{
    char dir[PATH_BUFFER_SIZE];
    struct stat status;
    split_parent(host, dir);
    if (stat(dir, &status) != 0)
        return NULL;
    NameSlot *slot = slot_of(&status);
    return is_current(slot, &status) ? slot : NULL;
}

/* The layer has made or removed the entry host, in a directory that slot
 * knew just before: it knows it still, the entry's name remembered (a
 * removed one keeps its bit, which costs a scan at most). */
static void note_change(NameSlot *slot, const char *host)
{
    char dir[PATH_BUFFER_SIZE];
    struct stat status;
    const char *name = split_parent(host, dir);
    if (slot != NULL && stat(dir, &status) == 0 && same_directory(&status, &slot->status)) {
        remember_name(slot, name);
        slot->status = status;
    }
}

/* When the component of host from start to its end names nothing, it takes
 * the spelling of the entry equal to it but for case (the spellings are
 * equally long, so it is rewritten in place); of several, the smallest in
 * byte order. */
static void match_component(char *host, size_t start)
{
    char *component = host + start;
    char first = component[0];
    struct stat status;
    component[0] = '\0';
    const char *dir_path = prefix_path(host);
    int exists = stat(dir_path, &status) == 0;
    component[0] = first;
    if (!exists)
        return;
    NameSlot *slot = slot_of(&status);
    int remembered = is_current(slot, &status);
    if (remembered) {
        slot->used = ++name_clock;
        if (!name_may_be_there(slot, component))
            return;
    }
    component[0] = '\0';
    DIR *dir = opendir(dir_path);
    component[0] = first;
    if (dir == NULL)
        return;
    if (!remembered) {
        slot = slot_for(slot, dir, &status);
        if (slot != NULL)
            slot->used = ++name_clock;
    }
    int found = 0;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (!remembered && slot != NULL)
            remember_name(slot, entry->d_name);
        if (text_equal_nocase(entry->d_name, component) &&
            (!found || strcmp(entry->d_name, component) < 0)) {
            memcpy(component, entry->d_name, text_length(component));
            found = 1;
        }
    }
    closedir(dir);
}

/* Gives host, up to end, the spelling it has on disk.  A path that exists
 * as it is spelled costs one look; one that does not has its parent
 * matched first, then its last component. */
static void match_path(char *host, size_t end)
{
    struct stat status;
    char kept = host[end];
    host[end] = '\0';
    if (lstat(host, &status) != 0 && errno == ENOENT) {
        size_t start = end;
        while (start > 0 && host[start - 1] != '/')
            start--;
        if (start > 1)
            match_path(host, start - 1);
        if (start < end)
            match_component(host, start);
    }
    host[end] = kept;
}

int resolve_host_path(const char *dos_path, char *host)
{
    size_t length = 0;
    for (; dos_path[length] != '\0'; length++) {
        if (length + 1 >= PATH_BUFFER_SIZE)
            return -1;
        char c = dos_path[length];
        host[length] = c == '\\' ? '/' : c;
    }
    host[length] = '\0';
    match_path(host, length);
    return 0;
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
    return (int)strtoul(value, NULL, 16) & (FA_HIDDEN | FA_SYSTEM);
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

/* The archive is read a field at a time and a rebuilt file grows a copy at
 * a time: a few bytes a call, which DOS's disk buffers absorbed.  Here each
 * file the layer opens has a buffer of its own, so that those calls cost no
 * system call each.  A file's position is kept here and the kernel's offset
 * is never used (pread, pwrite): a seek is free, and one that stays among
 * the bytes read ahead reads nothing.  Written bytes are held until the
 * buffer is full or the file is seeked, measured, read or closed; a held
 * write that fails then makes every later write fail and the close report
 * it, so that no failure goes unseen.  As under DOS's FILES= limit, only so
 * many files are open at once. */
enum { OPEN_FILES = 8, FILE_BUFFER_SIZE = 32768 };

typedef struct OpenFile {
    int in_use;
    int descriptor;
    int writable;
    int writing;    /* data holds bytes, from start, not yet written */
    int failed;     /* a held write failed */
    uint32_t count; /* the bytes in data, read ahead or held */
    off_t start;    /* where in the file data begins */
    off_t position; /* the position the core sees */
    off_t unsent;   /* where the written bytes not yet sent to the disk start */
    unsigned char data[FILE_BUFFER_SIZE];
} OpenFile;

/* Zero is a free slot, so the table costs the stub no file bytes. */
static OpenFile open_files[OPEN_FILES];

static OpenFile *open_file(int handle)
{
    for (int i = 0; i < OPEN_FILES; i++)
        if (open_files[i].in_use && open_files[i].descriptor == handle)
            return &open_files[i];
    return NULL;
}

/* The descriptor as a handle, in a free slot; with none left it is closed
 * again and the open fails. */
static int give_slot(int descriptor, int writable)
{
    for (int i = 0; descriptor >= 0 && i < OPEN_FILES; i++) {
        OpenFile *file = &open_files[i];
        if (!file->in_use) {
            memset(file, 0, offsetof(OpenFile, data));
            file->in_use = 1;
            file->descriptor = descriptor;
            file->writable = writable;
            return descriptor;
        }
    }
    if (descriptor >= 0)
        close(descriptor);
    return -1;
}

int open_for_reading(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    if (SEAM_FAULT(FAULT_OPEN) || check_file(path, host, 0) != 0)
        return -1;
    return give_slot(open(host, O_RDONLY), 0);
}

int create_file(const char *path, uint16_t attributes)
{
    char host[PATH_BUFFER_SIZE];
    if (SEAM_FAULT(FAULT_CREATE) || check_file(path, host, 1) != 0)
        return -1;
    NameSlot *names = slot_now(host);
    int handle = give_slot(open(host, O_RDWR | O_CREAT | O_TRUNC, 0666), 1);
    if (handle < 0)
        return -1;
    note_change(names, host);
    /* Where user attributes are not supported the file is simply made
     * without one, so the results are not looked at. */
    if (attributes & FA_HIDDEN)
        fsetxattr(handle, DOS_ATTRIBUTE_NAME, "0x2", 3, 0);
    else
        fremovexattr(handle, DOS_ATTRIBUTE_NAME);
    return handle;
}

int can_create_file(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    char dir[PATH_BUFFER_SIZE];
    struct stat status;
    if (check_file(path, host, 1) != 0)
        return -1;
    if (lstat(host, &status) == 0)
        return 0;
    split_parent(host, dir);
    return stat(dir, &status) == 0 && S_ISDIR(status.st_mode) ? 0 : -1;
}

/* Moves count bytes at *offset, or without one at the descriptor's own
 * position, going on over the partial transfers of pipes and signals, so
 * that a short count means what it does on DOS: the end of the file, or
 * for a write a full disk.  The count moved, or -1. */
static long transfer(int descriptor, unsigned char *bytes, uint32_t count, int writing,
                     off_t *offset)
{
    uint32_t done = 0;
    while (done < count) {
        ssize_t moved;
        if (offset == NULL)
            moved = writing ? write(descriptor, bytes + done, count - done)
                            : read(descriptor, bytes + done, count - done);
        else
            moved = writing ? pwrite(descriptor, bytes + done, count - done, *offset + done)
                            : pread(descriptor, bytes + done, count - done, *offset + done);
        if (moved == 0)
            break;
        if (moved > 0)
            done += (uint32_t)moved;
        else if (errno == ENOSPC || errno == EDQUOT)
            break;
        else if (errno != EINTR)
            return -1;
    }
    if (offset != NULL)
        *offset += done;
    return done;
}

/* A rebuilt file is flushed to the disk before it replaces the old one.
 * Starting the disk on what was written, a stretch at a time, lets that go
 * on while the rest is built, so the flush at the end waits for little;
 * what is written and then removed costs the disk the same. */
enum { SEND_STRETCH = 1 << 20 };

static void start_sending(OpenFile *file, off_t end)
{
    if (end - file->unsent >= SEND_STRETCH) {
        sync_file_range(file->descriptor, file->unsent, end - file->unsent, SYNC_FILE_RANGE_WRITE);
        file->unsent = end;
    }
}

/* Writes what the file holds; -1 when that, or an earlier one, failed. */
static int write_held(OpenFile *file)
{
    if (file->writing && file->count > 0 && !file->failed) {
        off_t at = file->start;
        if (transfer(file->descriptor, file->data, file->count, 1, &at) != (long)file->count)
            file->failed = 1;
        start_sending(file, at);
    }
    file->count = 0;
    file->start = file->position;
    return file->failed ? -1 : 0;
}

/* Ends the file's writing, if it was, before it is read or measured. */
static int stop_writing(OpenFile *file)
{
    if (!file->writing)
        return 0;
    int result = write_held(file);
    file->writing = 0;
    return result;
}

static long read_buffered(OpenFile *file, unsigned char *bytes, uint32_t count)
{
    if (stop_writing(file) != 0)
        return -1;
    uint32_t done = 0;
    while (done < count) {
        off_t ahead = file->start + file->count - file->position;
        if (file->position >= file->start && ahead > 0) {
            uint32_t take = ahead < count - done ? (uint32_t)ahead : count - done;
            memcpy(bytes + done, file->data + (file->position - file->start), take);
            file->position += take;
            done += take;
        } else if (count - done >= FILE_BUFFER_SIZE / 2) {
            long moved = transfer(file->descriptor, bytes + done, count - done, 0, &file->position);
            if (moved < 0)
                return -1;
            return done + moved;
        } else {
            /* A whole buffer only where reading goes on from the last one
             * (the archive); the copies of a rebuilt file jump about the
             * old one and use a few hundred bytes each. */
            uint32_t ahead_size = file->position == file->start + (off_t)file->count
                                      ? FILE_BUFFER_SIZE
                                      : FILE_BUFFER_SIZE / 8;
            off_t at = file->position;
            long moved = transfer(file->descriptor, file->data, ahead_size, 0, &at);
            if (moved < 0)
                return -1;
            file->start = file->position;
            file->count = (uint32_t)moved;
            if (moved == 0)
                break;
        }
    }
    return done;
}

static long write_buffered(OpenFile *file, const unsigned char *bytes, uint32_t count)
{
    if (!file->writable)
        return -1;
    if (!file->writing) {
        file->writing = 1;
        file->count = 0;
        file->start = file->position;
    }
    int direct = count >= FILE_BUFFER_SIZE / 2;
    if ((direct || file->count + count > FILE_BUFFER_SIZE) && write_held(file) != 0)
        return -1;
    if (file->failed)
        return -1;
    if (direct) {
        long moved = transfer(file->descriptor, (unsigned char *)bytes, count, 1, &file->position);
        file->start = file->position;
        start_sending(file, file->position);
        return moved;
    }
    memcpy(file->data + file->count, bytes, count);
    file->count += count;
    file->position += count;
    return count;
}

/* A handle this layer did not open (a standard stream) is read and written
 * at its own position.  An injected fault moves nothing: a read as at the
 * end of the file, a write as on a disk that is full. */
int read_block(int handle, void *buffer, uint16_t count)
{
    if (SEAM_FAULT(FAULT_READ))
        count = 0;
    OpenFile *file = open_file(handle);
    long moved = file != NULL ? read_buffered(file, (unsigned char *)buffer, count)
                              : transfer(handle, (unsigned char *)buffer, count, 0, NULL);
    if (moved < 0)
        return -1;
    run_state.transfer_count = (uint16_t)moved;
    return 0;
}

int write_block(int handle, const void *buffer, uint16_t count)
{
    if (SEAM_FAULT(FAULT_WRITE))
        count = 0;
    OpenFile *file = open_file(handle);
    long moved = file != NULL ? write_buffered(file, (const unsigned char *)buffer, count)
                              : transfer(handle, (unsigned char *)buffer, count, 1, NULL);
    if (moved < 0)
        return -1;
    run_state.transfer_count = (uint16_t)moved;
    return 0;
}

int seek_to(int handle, int32_t offset, int origin)
{
    SEAM_CALL();
    OpenFile *file = open_file(handle);
    if (file == NULL || stop_writing(file) != 0)
        return -1;
    off_t position = (origin == SEEK_FROM_CURRENT ? file->position : 0) + offset;
    if (position < 0)
        return -1;
    file->position = position;
    return 0;
}

/* An offset beyond the 32 bits DOS has counts as a failure, as fstat's -1
 * does. */
static int32_t dos_offset(off_t offset)
{
    return offset > INT32_MAX ? -1 : (int32_t)offset;
}

int32_t file_position(int handle)
{
    SEAM_CALL();
    OpenFile *file = open_file(handle);
    return file == NULL ? -1 : dos_offset(file->position);
}

int32_t file_length(int handle)
{
    struct stat status;
    SEAM_CALL();
    OpenFile *file = open_file(handle);
    if (file == NULL || stop_writing(file) != 0 || fstat(handle, &status) != 0)
        return -1;
    return dos_offset(status.st_size);
}

/* Bytes read ahead are proof enough; a failed length is -1, so it counts as
 * the end too. */
int is_at_end(int handle)
{
    SEAM_CALL();
    OpenFile *file = open_file(handle);
    if (file == NULL)
        return 1;
    if (!file->writing && file->position >= file->start &&
        file->position < file->start + (off_t)file->count)
        return 0;
    int32_t length = file_length(handle);
    return length < 0 || file->position >= length;
}

int close_handle(int handle)
{
    SEAM_CALL();
    OpenFile *file = open_file(handle);
    if (file == NULL)
        return handle < 0 ? 0 : -1;
    int result = stop_writing(file);
    file->in_use = 0;
    return close(handle) != 0 ? -1 : result;
}

/* The bytes still held by files left open, as a fatal stop leaves them, go
 * to their files, as DOS's closing of every handle at the end would. */
static void write_all_held(void)
{
    for (int i = 0; i < OPEN_FILES; i++)
        if (open_files[i].in_use)
            stop_writing(&open_files[i]);
}

int remove_file(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    if (SEAM_FAULT(FAULT_REMOVE) || check_file(path, host, 1) != 0)
        return -1;
    NameSlot *names = slot_now(host);
    if (unlink(host) != 0)
        return -1;
    note_change(names, host);
    return 0;
}

/* Renames, the new name in place of the old one in the remembered names. */
static int move(const char *old_host, const char *new_host, int replacing)
{
    struct stat status;
    NameSlot *from = slot_now(old_host);
    NameSlot *to = slot_now(new_host);
    int moved = replacing ? rename(old_host, new_host)
                          : renameat2(AT_FDCWD, old_host, AT_FDCWD, new_host, RENAME_NOREPLACE);
    /* A file system without the no-replace flag: look before renaming. */
    if (moved != 0 && !replacing && (errno == EINVAL || errno == ENOSYS) &&
        lstat(new_host, &status) != 0)
        moved = rename(old_host, new_host);
    if (moved != 0)
        return -1;
    note_change(from, old_host);
    note_change(to, new_host);
    return 0;
}

int rename_file(const char *old_path, const char *new_path)
{
    char old_host[PATH_BUFFER_SIZE];
    char new_host[PATH_BUFFER_SIZE];
    if (SEAM_FAULT(FAULT_RENAME) || resolve_host_path(old_path, old_host) != 0 ||
        resolve_host_path(new_path, new_host) != 0)
        return -1;
    return move(old_host, new_host, 0);
}

/* Waits until what was written to host is on the disk.  A file system
 * that cannot flush at all (EINVAL, ENOSYS) has nothing to wait for. */
static int flush_to_disk(const char *host, int flags)
{
    int handle = open(host, flags);
    if (handle < 0)
        return -1;
    int result = fsync(handle) == 0 || errno == EINVAL || errno == ENOSYS ? 0 : -1;
    close(handle);
    return result;
}

/* The new content reaches the disk before the name moves, and the name
 * moves in one step, so that a crash or power cut at any moment leaves the
 * target with its old content or its new one.  The target is resolved as
 * it is spelled on disk, which the rename keeps. */
int replace_file(const char *temp_path, const char *target_path)
{
    char temp_host[PATH_BUFFER_SIZE];
    char target_host[PATH_BUFFER_SIZE];
    struct stat status;
    if (SEAM_FAULT(FAULT_RENAME) || resolve_host_path(temp_path, temp_host) != 0 ||
        check_file(target_path, target_host, 1) != 0 || flush_to_disk(temp_host, O_RDONLY) != 0)
        return -1;
    if (move(temp_host, target_host, lstat(target_host, &status) == 0) != 0)
        return -1;
    /* The directory's new entry is flushed too; the file is in place
     * whatever that gives. */
    char dir[PATH_BUFFER_SIZE];
    split_parent(target_host, dir);
    flush_to_disk(dir, O_RDONLY | O_DIRECTORY);
    return 0;
}

/* Linux keeps file times in UTC, as the archive does.  DOS has one time per
 * file, so the access time gets it too. */
int set_file_time(const char *path, int32_t archive_time)
{
    char host[PATH_BUFFER_SIZE];
    if (SEAM_FAULT(FAULT_SET_TIME) || check_file(path, host, 1) != 0)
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
    SEAM_CALL();
    if (resolve_host_path(path, host) != 0)
        return -1;
    NameSlot *names = slot_now(host);
    if (mkdir(host, 0777) != 0)
        return -1;
    note_change(names, host);
    return 0;
}

int change_directory(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    SEAM_CALL();
    if (resolve_host_path(path, host) != 0)
        return -1;
    return chdir(host);
}

int current_directory(char *buffer)
{
    SEAM_CALL();
    return getcwd(buffer, PATH_BUFFER_SIZE) != NULL ? 0 : -1;
}

int directory_exists(const char *dir)
{
    char pattern[PATH_BUFFER_SIZE];
    FindRecord record;
    SEAM_CALL();
    if (search_all_pattern(pattern, sizeof pattern, dir) != 0)
        return 0;
    return find_first(pattern, FA_HIDDEN | FA_SYSTEM | FA_DIRECTORY, &record) == 0;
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
        attributes |= FA_DIRECTORY;
    else if (!S_ISREG(status.st_mode))
        return 0;
    return (attributes & ~state->attributes) == 0;
}

int find_first(const char *pattern, uint16_t attributes, FindRecord *record)
{
    FindState *state = (FindState *)record->state;
    SEAM_CALL();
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
    SEAM_CALL();
    DIR *dir = opendir(prefix_path(state->dir));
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

/* The locked directory of the run, held open until the process ends: the
 * kernel lets go of the lock then, however the process ends. */
static int lock_handle = -1;

int enter_target_directory(const char *dir)
{
    char host[PATH_BUFFER_SIZE];
    SEAM_CALL();
    if (resolve_host_path(dir, host) != 0)
        return 0;
    int handle = open(host[0] != '\0' ? host : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0)
        return 0;
    if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
        int held = errno == EWOULDBLOCK;
        close(handle);
        return held ? -1 : 0;
    }
    /* One run at a time in a process: a new run's lock ends the last one's. */
    if (lock_handle >= 0)
        close(lock_handle);
    lock_handle = handle;
    return 0;
}

/* ---- console and keyboard -------------------------------------------- */

void console_print(const char *format, ...)
{
    va_list arguments;
    SEAM_CALL();
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
}

/* The progress line is flushed for every chunk a copy moves; only a
 * person at a terminal sees it move, and a log file or pipe would take one
 * write per line, so there the output waits for the buffer to fill, for a
 * key to be read, or for the end. */
void console_flush(void)
{
    static int terminal = -1;
    SEAM_CALL();
    if (terminal < 0)
        terminal = isatty(STDOUT_FILENO);
    if (terminal)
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
    SEAM_CALL();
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
    fflush(stdout);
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
    if (SEAM_FAULT(FAULT_ALLOCATE) || work_memory_taken)
        return NULL;
    work_memory_taken = 1;
    return work_memory;
}

void release_work_buffer(void *buffer)
{
    SEAM_CALL();
    if (buffer == work_memory)
        work_memory_taken = 0;
}

/* exit flushes standard output; read_key never leaves the terminal
 * changed. */
void end_process(int status)
{
    write_all_held();
    SEAM_END(status);
    exit(status);
}

const char *program_path(const char *word0)
{
    static char path[PATH_BUFFER_SIZE];
    SEAM_CALL();
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0 || length >= (ssize_t)sizeof path - 1)
        return word0;
    path[length] = '\0';
    return path;
}

/* ---- seams ------------------------------------------------------------- */

#if defined(VORN_PLATFORM_SEAMS)

/* How a process ends at an injected crash: the status a shell shows for a
 * process killed by SIGKILL, which no patch run gives. */
enum { CRASH_STATUS = 128 + SIGKILL };

static EndHandler end_handler;
static unsigned calls;
static unsigned crash_at;
static unsigned kind_calls[FAULT_KINDS];
static unsigned fault_at[FAULT_KINDS];
static int fault_persistent[FAULT_KINDS];

static void seam_call(void)
{
    if (++calls == crash_at)
        _exit(CRASH_STATUS);
}

static int seam_fault(FaultKind kind)
{
    seam_call();
    unsigned n = ++kind_calls[kind];
    unsigned nth = fault_at[kind];
    return nth != 0 && (n == nth || (fault_persistent[kind] && n > nth));
}

/* Output is flushed as exit would flush it, so that what the run printed
 * is all there when the handler takes over. */
static void seam_end(int status)
{
    seam_call();
    if (end_handler != NULL) {
        fflush(stdout);
        end_handler(status);
    }
}

void set_end_handler(EndHandler handler)
{
    end_handler = handler;
}

void set_fault(FaultKind kind, unsigned nth, int persistent)
{
    fault_at[kind] = nth;
    fault_persistent[kind] = persistent;
}

void set_crash_at(unsigned nth)
{
    crash_at = nth;
}

unsigned fault_calls(FaultKind kind)
{
    return kind_calls[kind];
}

unsigned platform_calls(void)
{
    return calls;
}

/* The directory lock is let go of too, as the end of the process would,
 * without counting as a leak: a run keeps it to its end by design. */
unsigned reset_platform(void)
{
    unsigned still_open = 0;
    for (int i = 0; i < OPEN_FILES; i++) {
        if (open_files[i].in_use) {
            close(open_files[i].descriptor);
            open_files[i].in_use = 0;
            still_open++;
        }
    }
    unsigned taken = (unsigned)work_memory_taken;
    work_memory_taken = 0;
    if (lock_handle >= 0)
        close(lock_handle);
    lock_handle = -1;
    for (int i = 0; i < NAME_SLOTS; i++)
        forget_slot(&name_slots[i]);
    end_handler = NULL;
    calls = 0;
    crash_at = 0;
    for (int kind = 0; kind < FAULT_KINDS; kind++) {
        kind_calls[kind] = 0;
        fault_at[kind] = 0;
        fault_persistent[kind] = 0;
    }
    return still_open + 1000 * taken;
}

#endif
