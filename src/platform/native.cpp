/* The Linux backend: DOS file semantics over POSIX.
 *
 * Linux names are case-sensitive and DOS names are not, so every path is
 * resolved component by component against the directories it passes.  DOS
 * keeps read-only, hidden and system as attributes; here read-only is the
 * owner's write permission and hidden and system live in the extended
 * attribute Samba uses for them.  Root may write through permissions, so
 * the layer enforces read-only itself.  DOS has no links: once the run has
 * entered its target directory, every path inside it is resolved beneath
 * it, so that no link can take a change outside the tree.
 *
 * The sections of this file:
 *
 *   system calls   the one point through which the layer calls the kernel
 *   paths          DOS paths onto host paths, case-blind; remembered names
 *   the tree       the target directory, held open, and what lies beneath
 *   attributes     read-only, hidden and system
 *   files          buffered handles: open, create, read, write, seek, close
 *   names          remove, rename, replace, file times
 *   directories    make, change, the current one, the search
 *   console        output, the key, the terminal
 *   process        work memory, the end, the program's own path
 *   seams          the test build's fault injection (native_seams.h)
 */
#include "platform/platform.h"
#include "platform/native.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include "common/dos_attributes.h"
#include "common/dos_names.h"
#include "common/run_state.h"
#include "common/text.h"

/* In the test build every procedure first passes its seam, where a test can
 * count it, make it fail or end the process at it; in the stub and in vorn
 * the seams are nothing at all. */
#if defined(VORN_PLATFORM_SEAMS)
#include "platform/native_seams.h"
static void seam_call(void);
static int seam_fault(FaultKind kind);
static void seam_end(int status);
static void seam_failed(long number);
static void seam_path(const char *host);
#define SEAM_CALL() seam_call()
#define SEAM_FAULT(kind) seam_fault(kind)
#define SEAM_END(status) seam_end(status)
#define SEAM_FAILED(number) seam_failed(number)
#define SEAM_PATH(host) seam_path(host)
#else
#define SEAM_CALL() ((void)0)
#define SEAM_FAULT(kind) 0
#define SEAM_END(status) ((void)0)
#define SEAM_FAILED(number) ((void)0)
#define SEAM_PATH(host) ((void)0)
#endif

/* ---- system calls ----------------------------------------------------- */

/* The layer calls the kernel through the C library's one generic entry
 * rather than a wrapper for each call: every function the stub imports
 * costs it some seventy bytes of tables, of the 19004 it has in all.  This
 * is the one point where a call fails: -1 with errno set, and in the test
 * build the call and the path being worked on are kept for a test to
 * tell. */
static long os(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    long result = syscall(number, a, b, c, d, e);
    if (result == -1)
        SEAM_FAILED(number);
    return result;
}

static int open_at(int dir, const char *name, int flags, int mode = 0)
{
    return (int)os(SYS_openat, dir, (long)name, flags | O_CLOEXEC, mode);
}

static int close_descriptor(int descriptor)
{
    return (int)os(SYS_close, descriptor);
}

static int status_at(int dir, const char *name, struct stat *status, int flags)
{
    return (int)os(SYS_newfstatat, dir, (long)name, (long)status, flags);
}

static int status_of(const char *host, struct stat *status)
{
    return status_at(AT_FDCWD, host, status, 0);
}

static int descriptor_status(int descriptor, struct stat *status)
{
    return (int)os(SYS_fstat, descriptor, (long)status);
}

static int same_text(const char *a, const char *b)
{
    return strcmp(a, b) == 0;
}

/* Linux's layout of one directory entry, as getdents64 gives it. */
typedef struct DirectoryEntry {
    uint64_t inode;
    int64_t next;
    uint16_t length;
    uint8_t type;
    char name[1];
} DirectoryEntry;

/* Reads an open directory a buffer at a time. */
typedef struct DirectoryReader {
    int descriptor;
    long count;
    long at;
    char buffer[8192];
} DirectoryReader;

/* The next name of the directory, "." and ".." included; NULL at its end
 * or when it cannot be read. */
static const char *next_name(DirectoryReader *reader)
{
    if (reader->at >= reader->count) {
        reader->count =
            os(SYS_getdents64, reader->descriptor, (long)reader->buffer, sizeof reader->buffer);
        reader->at = 0;
        if (reader->count <= 0)
            return NULL;
    }
    DirectoryEntry *entry = (DirectoryEntry *)(reader->buffer + reader->at);
    reader->at += entry->length;
    return entry->name;
}
/* ---- paths ------------------------------------------------------------ */

/* A directory given as a path prefix (empty for the current directory, or
 * ending in `/`) as a path of its own. */
static const char *prefix_path(const char *prefix)
{
    return prefix[0] != '\0' ? prefix : ".";
}

/* The directories the layer looked into last, remembered: for every name
 * in each, a count in a table indexed by a hash of the name's upper-case
 * spelling, so that a count of zero proves no entry is equal to a name but
 * for case.  Every file an archive adds is new, and without this each
 * would cost a scan of its directory, over a run the square of a large
 * directory's size; a path whose every component differs in case from the
 * disk passes a directory at each level, hence a few.  The counts go down
 * as the layer removes names, since the temp file comes and goes with
 * every added and patched file.  Each directory is held open, so that its
 * inode cannot pass to another one while it is remembered; it is scanned
 * again once its modification time moves, unless the move was the layer's
 * own (slot_now, note_change). */
enum { NAME_SLOTS = 4, NAME_COUNTS = 1 << 17, COUNT_STUCK = 255 };

typedef struct NameSlot {
    int held;                          /* the directory's descriptor + 1; 0 for a free slot */
    unsigned used;                     /* when it was last looked at */
    struct stat status;                /* the directory as it was when its names were read */
    unsigned char counts[NAME_COUNTS]; /* a full count stays, as it may be more */
} NameSlot;

static NameSlot name_slots[NAME_SLOTS];
static unsigned name_clock;

static unsigned char *name_count(NameSlot *slot, const char *name)
{
    uint32_t hash = 2166136261u;
    for (; *name != '\0'; name++)
        hash = (hash ^ (unsigned char)ascii_upper(*name)) * 16777619u;
    return &slot->counts[hash % NAME_COUNTS];
}

/* A name counted once more, or, with gone, once less.  Counting a name
 * twice (a file made over one that was there) costs a scan at most;
 * counting one less than there are is never done. */
static void count_name(NameSlot *slot, const char *name, int gone)
{
    unsigned char *count = name_count(slot, name);
    if (*count != COUNT_STUCK && (!gone || *count != 0))
        *count = (unsigned char)(gone ? *count - 1 : *count + 1);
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
        close_descriptor(slot->held - 1);
    slot->held = 0;
}

/* A slot for the directory just opened, whose names the caller reads
 * into it: its own if it had one, else the one looked at longest ago.
 * NULL where it cannot be held. */
static NameSlot *slot_for(NameSlot *slot, int dir, const struct stat *status)
{
    if (slot == NULL) {
        slot = &name_slots[0];
        for (int i = 1; i < NAME_SLOTS; i++)
            if (name_slots[i].used < slot->used)
                slot = &name_slots[i];
        forget_slot(slot);
        slot->held = (int)os(SYS_fcntl, dir, F_DUPFD_CLOEXEC, 0) + 1;
    }
    if (slot->held == 0 || descriptor_status(dir, &slot->status) != 0 ||
        !same_directory(status, &slot->status)) {
        forget_slot(slot);
        return NULL;
    }
    memset(slot->counts, 0, sizeof slot->counts);
    return slot;
}

static const char *last_slash(const char *text)
{
    const char *slash = NULL;
    for (; *text != '\0'; text++)
        if (*text == '/')
            slash = text;
    return slash;
}

/* The directory host's entry is in, into dir (PATH_BUFFER_SIZE bytes);
 * the entry's name in host. */
static const char *split_parent(const char *host, char *dir)
{
    const char *slash = last_slash(host);
    if (slash == NULL) {
        text_copy(dir, PATH_BUFFER_SIZE, ".");
        return host;
    }
    size_t length = slash == host ? 1 : (size_t)(slash - host);
    memcpy(dir, host, length);
    dir[length] = '\0';
    return slash + 1;
}

/* The slot that knows the open directory as it is now, or NULL: asked
 * before the layer changes that directory, so that afterwards only a change
 * of the layer's own is taken as known. */
static NameSlot *slot_now(int dir)
{
    struct stat status;
    if (descriptor_status(dir, &status) != 0)
        return NULL;
    NameSlot *slot = slot_of(&status);
    return is_current(slot, &status) ? slot : NULL;
}

/* The layer has made the entry name in the open directory, or with gone
 * removed it, where slot knew the directory just before: it knows it
 * still. */
static void note_change(NameSlot *slot, int dir, const char *name, int gone)
{
    struct stat status;
    if (slot != NULL && descriptor_status(dir, &status) == 0 &&
        same_directory(&status, &slot->status)) {
        count_name(slot, name, gone);
        slot->status = status;
    }
}

/* Set while the last path resolved passed a directory the layer could not
 * list: a name it did not find there may be there in another case. */
static int listing_denied;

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
    int exists = status_of(dir_path, &status) == 0;
    component[0] = first;
    if (!exists)
        return;
    NameSlot *slot = slot_of(&status);
    int remembered = is_current(slot, &status);
    if (remembered) {
        slot->used = ++name_clock;
        if (*name_count(slot, component) == 0)
            return;
    }
    component[0] = '\0';
    DirectoryReader reader;
    reader.descriptor = open_at(AT_FDCWD, dir_path, O_RDONLY | O_DIRECTORY);
    reader.count = reader.at = 0;
    component[0] = first;
    if (reader.descriptor < 0) {
        listing_denied = 1;
        return;
    }
    if (!remembered) {
        slot = slot_for(slot, reader.descriptor, &status);
        if (slot != NULL)
            slot->used = ++name_clock;
    }
    int found = 0;
    const char *name;
    while ((name = next_name(&reader)) != NULL) {
        if (!remembered && slot != NULL)
            count_name(slot, name, 0);
        if (text_equal_nocase(name, component) && (!found || strcmp(name, component) < 0)) {
            memcpy(component, name, text_length(component));
            found = 1;
        }
    }
    close_descriptor(reader.descriptor);
}

/* The type of what the last path resolved named as it was spelled (a link
 * as a link), from the one look its resolution took; 0 where that found
 * nothing. */
static mode_t host_mode;

/* Gives host, up to end, the spelling it has on disk.  A path that exists
 * as it is spelled costs one look; one that does not has its parent
 * matched first, then its last component.  The type of what the look
 * found, or 0. */
static mode_t match_path(char *host, size_t end)
{
    struct stat status;
    char kept = host[end];
    host[end] = '\0';
    status.st_mode = 0;
    if (status_at(AT_FDCWD, host, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        size_t start = end;
        while (start > 0 && host[start - 1] != '/')
            start--;
        if (start > 1)
            match_path(host, start - 1);
        if (start < end)
            match_component(host, start);
    }
    host[end] = kept;
    return status.st_mode;
}

int resolve_host_path(const char *dos_path, char *host)
{
    size_t length = 0;
    listing_denied = 0;
    for (; dos_path[length] != '\0'; length++) {
        if (length + 1 >= PATH_BUFFER_SIZE)
            return -1;
        char c = dos_path[length];
        host[length] = c == '\\' ? '/' : c;
    }
    host[length] = '\0';
    host_mode = match_path(host, length);
    SEAM_PATH(host);
    return 0;
}


/* ---- the tree --------------------------------------------------------- */

/* The target directory of the run, held open from enter_target_directory
 * on (its lock lives as long as the descriptor), and its host path as the
 * layer resolved it, without a separator at its end.  Paths that lie
 * inside it are resolved beneath the descriptor, so that a link met on the
 * way is followed only while it stays inside the tree; one that leads out
 * counts as missing.  The tree itself may be reached through a link. */
static int tree_descriptor = -1;
static char tree_host[PATH_BUFFER_SIZE];

/* The part of host below the tree ("" for the tree itself), or NULL when
 * host lies outside it or no tree has been entered. */
static const char *inside_tree(const char *host)
{
    if (tree_descriptor < 0)
        return NULL;
    /* A tree given as the empty path is the current directory. */
    if (tree_host[0] == '\0')
        return host[0] != '/' ? host : NULL;
    const char *rest = host;
    for (const char *tree = tree_host; *tree != '\0'; tree++, rest++)
        if (*rest != *tree)
            return NULL;
    if (*rest != '\0' && *rest != '/' && rest[-1] != '/')
        return NULL;
    while (*rest == '/')
        rest++;
    return rest;
}

/* Opens rel beneath the tree.  The kernel's RESOLVE_BENEATH follows links
 * that stay inside and refuses the others; where the kernel is older than
 * that call, the walk takes one level at a time without following any
 * link, so that a link on the way counts as missing. */
static int open_beneath(const char *rel, int flags)
{
    struct open_how how = {};
    how.flags = (uint64_t)(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int descriptor = (int)os(SYS_openat2, tree_descriptor, (long)(rel[0] != '\0' ? rel : "."),
                             (long)&how, sizeof how);
    if (descriptor >= 0 || errno != ENOSYS)
        return descriptor;
    char level[PATH_BUFFER_SIZE];
    descriptor = open_at(tree_descriptor, ".", O_RDONLY | O_DIRECTORY);
    while (descriptor >= 0 && *rel != '\0') {
        size_t n = 0;
        while (rel[n] != '\0' && rel[n] != '/')
            n++;
        memcpy(level, rel, n);
        level[n] = '\0';
        rel += n;
        while (*rel == '/')
            rel++;
        int next = open_at(descriptor, level,
                           (*rel != '\0' ? O_RDONLY | O_DIRECTORY : flags) | O_NOFOLLOW);
        close_descriptor(descriptor);
        descriptor = next;
    }
    return descriptor;
}

/* Opens the host path for reading or as a directory: beneath the tree when
 * it lies inside, as it stands otherwise. */
static int open_host(const char *host, int flags)
{
    const char *rel = inside_tree(host);
    return rel != NULL ? open_beneath(rel, flags) : open_at(AT_FDCWD, host, flags);
}

/* The directory the entry host is in, opened (beneath the tree where it
 * lies inside), and the entry's name in *name: every change the layer
 * makes to an entry is made relative to its directory, with links in the
 * last component taken as entries of their own.  -1 when the directory
 * cannot be reached.  The descriptor belongs to the layer: inside the tree
 * the last directories stay open, since an archive's entries come a
 * directory at a time and the temp file stands in the tree's top, and the
 * run holds the tree; a new tree forgets them. */
enum { PARENT_SLOTS = 2 };

typedef struct ParentSlot {
    int held; /* the directory's descriptor + 1; 0 for a free slot */
    char host[PATH_BUFFER_SIZE];
} ParentSlot;

static ParentSlot parent_slots[PARENT_SLOTS];
/* The slot given last, which a rename's second directory never takes. */
static int parent_last;
/* Outside the tree nothing is kept but the last two, for a rename. */
static int parents_outside[2] = {-1, -1};
static int outside_next;

static void forget_parents(void)
{
    for (int i = 0; i < PARENT_SLOTS; i++) {
        if (parent_slots[i].held != 0)
            close_descriptor(parent_slots[i].held - 1);
        parent_slots[i].held = 0;
    }
}

static int open_parent(const char *host, const char **name)
{
    char dir[PATH_BUFFER_SIZE];
    *name = split_parent(host, dir);
    if (inside_tree(dir) == NULL) {
        int *kept = &parents_outside[outside_next++ % 2];
        if (*kept >= 0)
            close_descriptor(*kept);
        return *kept = open_at(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY);
    }
    for (int i = 0; i < PARENT_SLOTS; i++) {
        if (parent_slots[i].held != 0 && same_text(parent_slots[i].host, dir)) {
            parent_last = i;
            return parent_slots[i].held - 1;
        }
    }
    int descriptor = open_host(dir, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return -1;
    parent_last = (parent_last + 1) % PARENT_SLOTS;
    ParentSlot *slot = &parent_slots[parent_last];
    if (slot->held != 0)
        close_descriptor(slot->held - 1);
    slot->held = descriptor + 1;
    text_copy(slot->host, sizeof slot->host, dir);
    return descriptor;
}

/* open_parent of the host path that path resolves to, in host. */
static int open_entry(const char *path, char *host, const char **name)
{
    return resolve_host_path(path, host) != 0 ? -1 : open_parent(host, name);
}

int enter_target_directory(const char *dir)
{
    char host[PATH_BUFFER_SIZE];
    SEAM_CALL();
    if (resolve_host_path(dir, host) != 0)
        return 0;
    int descriptor = open_at(AT_FDCWD, host[0] != '\0' ? host : ".", O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return 0;
    if (os(SYS_flock, descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close_descriptor(descriptor);
        return -1;
    }
    /* One run at a time in a process: a new run's tree ends the last one's
     * lock. */
    if (tree_descriptor >= 0)
        close_descriptor(tree_descriptor);
    forget_parents();
    tree_descriptor = descriptor;
    size_t length = text_length(host);
    while (length > 1 && host[length - 1] == '/')
        length--;
    host[length] = '\0';
    text_copy(tree_host, sizeof tree_host, host);
    return 0;
}

/* ---- attributes ------------------------------------------------------- */

/* The hidden and system bits of an entry (common/dos_attributes.h).  Links
 * carry no user attributes. */
static int hidden_and_system(const char *host)
{
    char value[DOS_ATTRIBUTE_VALUE_SIZE];
    long length =
        os(SYS_lgetxattr, (long)host, (long)DOS_ATTRIBUTE_NAME, (long)value, sizeof value);
    return dos_attributes_from_text(value, length) & (FA_HIDDEN | FA_SYSTEM);
}

static int is_read_only(const struct stat *status)
{
    return (status->st_mode & S_IWUSR) == 0;
}

/* What DOS would refuse to write to: a directory or device, and a
 * read-only file.  A link is an entry of its own and may be replaced. */
static int refuses_writing(const struct stat *status)
{
    return !S_ISLNK(status->st_mode) && (!S_ISREG(status->st_mode) || is_read_only(status));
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
        close_descriptor(descriptor);
    return -1;
}

/* Reading follows a link in the last component too, where it stays inside
 * the tree.  DOS opens no directory or device as a file, and nothing but a
 * regular file is opened here, not even to look: the open of a FIFO waits
 * for a writer, that of a device may act on it.  The entry's type is asked
 * first, and the open itself does not wait, should the entry have changed
 * in between. */
int open_for_reading(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    struct stat status;
    if (SEAM_FAULT(FAULT_OPEN) || resolve_host_path(path, host) != 0 ||
        (!S_ISREG(host_mode) && (status_of(host, &status) != 0 || !S_ISREG(status.st_mode))))
        return -1;
    return give_slot(open_host(host, O_RDONLY | O_NONBLOCK | O_NOCTTY), 0);
}

/* A link where the file is to be is taken away first, so that the new file
 * stands in its place and nothing is written through it. */
int create_file(const char *path, uint16_t attributes)
{
    char host[PATH_BUFFER_SIZE];
    const char *name;
    struct stat status;
    if (SEAM_FAULT(FAULT_CREATE))
        return -1;
    int dir = open_entry(path, host, &name);
    if (dir < 0)
        return -1;
    NameSlot *names = slot_now(dir);
    int exists = status_at(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    int descriptor = -1;
    if (!(exists && refuses_writing(&status)) &&
        !(exists && S_ISLNK(status.st_mode) && os(SYS_unlinkat, dir, (long)name, 0) != 0))
        descriptor = open_at(dir, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    int handle = give_slot(descriptor, 1);
    if (handle < 0)
        return -1;
    note_change(names, dir, name, 0);
    /* Where user attributes are not supported the file is simply made
     * without one, so the results are not looked at; a file made new has
     * none to take away. */
    if (attributes & FA_HIDDEN)
        os(SYS_fsetxattr, handle, (long)DOS_ATTRIBUTE_NAME, (long)DOS_ATTRIBUTE_HIDDEN,
           sizeof DOS_ATTRIBUTE_HIDDEN - 1, 0);
    else if (exists)
        os(SYS_fremovexattr, handle, (long)DOS_ATTRIBUTE_NAME);
    return handle;
}

int can_create_file(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    const char *name;
    struct stat status;
    SEAM_CALL();
    int dir = open_entry(path, host, &name);
    /* A path that ends in a separator names a directory, never a file. */
    if (dir < 0 || name[0] == '\0')
        return -1;
    int refused =
        status_at(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && refuses_writing(&status);
    return refused ? -1 : 0;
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
        long number = offset == NULL ? (writing ? SYS_write : SYS_read)
                                     : (writing ? SYS_pwrite64 : SYS_pread64);
        long moved = os(number, descriptor, (long)(bytes + done), count - done,
                        offset != NULL ? *offset + done : 0);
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
        os(SYS_sync_file_range, file->descriptor, file->unsent, end - file->unsent,
           SYNC_FILE_RANGE_WRITE);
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
    if (file == NULL || stop_writing(file) != 0 || descriptor_status(handle, &status) != 0)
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
    return close_descriptor(handle) != 0 ? -1 : result;
}

/* The bytes still held by files left open, as a fatal stop leaves them, go
 * to their files, as DOS's closing of every handle at the end would. */
static void write_all_held(void)
{
    for (int i = 0; i < OPEN_FILES; i++)
        if (open_files[i].in_use)
            stop_writing(&open_files[i]);
}

/* ---- names -------------------------------------------------------------- */

/* A link goes as a file would: the link itself, never what it points at. */
int remove_file(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    const char *name;
    struct stat status;
    if (SEAM_FAULT(FAULT_REMOVE))
        return -1;
    int dir = open_entry(path, host, &name);
    if (dir < 0)
        return -1;
    NameSlot *names = slot_now(dir);
    int removed = status_at(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                  !refuses_writing(&status) && os(SYS_unlinkat, dir, (long)name, 0) == 0;
    if (!removed)
        return -1;
    note_change(names, dir, name, 1);
    return 0;
}

/* A name the kernel says is not there, also where a link on the way leads
 * out of the tree (which counts as missing), is missing only where no
 * directory on the way hid it by denying its listing. */
int no_file_at(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    const char *name;
    struct stat status;
    SEAM_CALL();
    int dir = open_entry(path, host, &name);
    if (dir >= 0 && status_at(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISDIR(status.st_mode);
    return (errno == ENOENT || errno == ENOTDIR || errno == EXDEV || errno == ELOOP) &&
           !listing_denied;
}

/* Two entries, each in its directory, as the renames take them. */
typedef struct Move {
    char old_host[PATH_BUFFER_SIZE];
    char new_host[PATH_BUFFER_SIZE];
    const char *old_name;
    const char *new_name;
    int old_dir;
    int new_dir;
} Move;

static int open_move(Move *move, const char *old_path, const char *new_path)
{
    move->old_dir = open_entry(old_path, move->old_host, &move->old_name);
    move->new_dir = open_entry(new_path, move->new_host, &move->new_name);
    return move->old_dir >= 0 && move->new_dir >= 0 ? 0 : -1;
}

/* Renames, the new name in place of the old one in the remembered names;
 * without replacing, a name that is taken fails the rename. */
static int complete_move(Move *move, int replacing)
{
    struct stat status;
    NameSlot *from = slot_now(move->old_dir);
    NameSlot *to = slot_now(move->new_dir);
    long moved = os(SYS_renameat2, move->old_dir, (long)move->old_name, move->new_dir,
                    (long)move->new_name, replacing ? 0 : RENAME_NOREPLACE);
    /* A file system without the no-replace flag: look before renaming. */
    if (moved != 0 && !replacing && errno == EINVAL &&
        status_at(move->new_dir, move->new_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        moved = os(SYS_renameat2, move->old_dir, (long)move->old_name, move->new_dir,
                   (long)move->new_name, 0);
    if (moved != 0)
        return -1;
    note_change(from, move->old_dir, move->old_name, 1);
    note_change(to, move->new_dir, move->new_name, 0);
    return 0;
}

int rename_file(const char *old_path, const char *new_path)
{
    Move move;
    int result = -1;
    if (!SEAM_FAULT(FAULT_RENAME) && open_move(&move, old_path, new_path) == 0)
        result = complete_move(&move, 0);
    return result;
}

/* Waits until what was written to the entry is on the disk.  A file
 * system that cannot flush at all (EINVAL) has nothing to wait for. */
static int flush_to_disk(int dir, const char *name, int flags)
{
    int descriptor = open_at(dir, name, O_RDONLY | O_NOFOLLOW | flags);
    if (descriptor < 0)
        return -1;
    int result = os(SYS_fsync, descriptor) == 0 || errno == EINVAL ? 0 : -1;
    close_descriptor(descriptor);
    return result;
}

/* The rebuilt file takes over what the old one's entry carried besides its
 * content: the owner and group where the process may give them (the
 * results are not looked at: an ordinary user keeps the file as his own),
 * then the permission bits, after the owner, as a change of owner clears
 * the set-id bits.  Its content reaches the disk before the name moves,
 * and the name moves in one step, so that a crash or power cut at any
 * moment leaves the target with its old content or its new one.  A link
 * in the target's place is replaced as an entry of its own, and a file
 * that is not there yet has no old content to keep safe. */
int replace_file(const char *temp_path, const char *target_path)
{
    Move move;
    struct stat target;
    int result = -1;
    if (!SEAM_FAULT(FAULT_RENAME) && open_move(&move, temp_path, target_path) == 0) {
        int exists = status_at(move.new_dir, move.new_name, &target, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists) {
            result = complete_move(&move, 0);
        } else if (!refuses_writing(&target)) {
            int is_file = S_ISREG(target.st_mode);
            /* An empty old file (a new file's empty add, patched to its
             * content) has nothing to keep safe: no flush, of the file or
             * of its directory. */
            int at_stake = is_file && target.st_size > 0;
            if (is_file) {
                os(SYS_fchownat, move.old_dir, (long)move.old_name, target.st_uid, target.st_gid,
                   AT_SYMLINK_NOFOLLOW);
                os(SYS_fchmodat, move.old_dir, (long)move.old_name, target.st_mode & 07777);
            }
            if ((!at_stake || flush_to_disk(move.old_dir, move.old_name, 0) == 0) &&
                complete_move(&move, 1) == 0)
                result = 0;
        }
    }
    return result;
}

/* The names the run moved reach the disk with the file system's next
 * commit; this is that commit, once for the whole run, where a flush of
 * each directory as a file went into it would cost the disk a commit per
 * file. */
int flush_changes(void)
{
    SEAM_CALL();
    return tree_descriptor < 0 || os(SYS_syncfs, tree_descriptor) == 0 ? 0 : -1;
}

/* Linux keeps file times in UTC, as the archive does.  DOS has one time per
 * file, so the access time gets it too.  A link keeps its time: setting
 * one would change nothing DOS could see. */
int set_file_time(const char *path, int32_t archive_time)
{
    char host[PATH_BUFFER_SIZE];
    const char *name;
    struct stat status;
    if (SEAM_FAULT(FAULT_SET_TIME))
        return -1;
    int dir = open_entry(path, host, &name);
    if (dir < 0)
        return -1;
    struct timespec times[2] = {{archive_time, 0}, {archive_time, 0}};
    int result = status_at(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                         !S_ISLNK(status.st_mode) && !refuses_writing(&status)
                     ? (int)os(SYS_utimensat, dir, (long)name, (long)times, AT_SYMLINK_NOFOLLOW)
                     : -1;
    return result;
}

/* ---- directories ------------------------------------------------------ */

int make_directory(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    const char *name;
    SEAM_CALL();
    int dir = open_entry(path, host, &name);
    if (dir < 0)
        return -1;
    NameSlot *names = slot_now(dir);
    int made = (int)os(SYS_mkdirat, dir, (long)name, 0777);
    if (made != 0)
        return -1;
    note_change(names, dir, name, 0);
    return 0;
}

int change_directory(const char *path)
{
    char host[PATH_BUFFER_SIZE];
    SEAM_CALL();
    if (resolve_host_path(path, host) != 0)
        return -1;
    int dir = open_host(host[0] != '\0' ? host : ".", O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return -1;
    int changed = (int)os(SYS_fchdir, dir);
    close_descriptor(dir);
    return changed;
}

int current_directory(char *buffer)
{
    SEAM_CALL();
    return os(SYS_getcwd, (long)buffer, PATH_BUFFER_SIZE) > 0 ? 0 : -1;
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

/* The names a search found, taken from the directory all at once when it
 * starts, in ascending byte order: removing the files it returned cannot
 * disturb it, and a purge of n files reads its directory once.  One search
 * runs at a time; a new one takes the place of the last. */
static char *found_names;     /* the names, each behind the last with its NUL */
static size_t *found_offsets; /* where each begins, in order */
static size_t found_count;
static size_t found_room; /* the offsets there is room for */

static int by_name(const void *a, const void *b)
{
    return strcmp(found_names + *(const size_t *)a, found_names + *(const size_t *)b);
}

/* The search state kept in the record: the next name to give. */
typedef struct FindState {
    size_t next;
} FindState;

static_assert(sizeof(FindState) <= sizeof(FindRecord::state), "FindRecord too small");

/* 1 for a file or directory whose attributes are all among those the
 * search asked for; never devices, pipes or sockets; FIND_DENIED where the
 * directory denies examining its entries.  A link counts as what
 * it leads to where that stays inside the tree (a purge then removes the
 * link itself, as remove_file does), and is not found where it leads out
 * of the tree or nowhere. */
static int entry_wanted(int dir, const char *dir_host, const char *name, int attributes)
{
    char host[PATH_BUFFER_SIZE];
    struct stat status;
    text_copy(host, sizeof host, dir_host);
    if (text_append(host, sizeof host, name) != 0)
        return 0;
    if (status_at(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == EACCES ? FIND_DENIED : 0;
    if (S_ISLNK(status.st_mode)) {
        int target = open_host(host, O_PATH);
        int reached = target >= 0 && descriptor_status(target, &status) == 0;
        close_descriptor(target);
        if (!reached)
            return 0;
    }
    int found = hidden_and_system(host);
    if (S_ISDIR(status.st_mode))
        found |= FA_DIRECTORY;
    else if (!S_ISREG(status.st_mode))
        return 0;
    return (found & ~attributes) == 0;
}

/* Keeps the name behind the others; 0, or -1 when memory runs out. */
static int keep_name(const char *name, size_t *used, size_t *room)
{
    size_t length = text_length(name) + 1;
    if (*used + length > *room) {
        *room = (*room + length) * 2;
        char *grown = (char *)realloc(found_names, *room);
        if (grown == NULL)
            return -1;
        found_names = grown;
    }
    if (found_count == found_room) {
        found_room = found_room * 2 + 64;
        size_t *offsets = (size_t *)realloc(found_offsets, found_room * sizeof *offsets);
        if (offsets == NULL)
            return -1;
        found_offsets = offsets;
    }
    memcpy(found_names + *used, name, length);
    found_offsets[found_count++] = *used;
    *used += length;
    return 0;
}

int find_first(const char *pattern, uint16_t attributes, FindRecord *record)
{
    char dir_host[PATH_BUFFER_SIZE];
    char last[FIND_NAME_SIZE];
    static size_t room;
    size_t used = 0;
    FindState *state = (FindState *)record->state;
    SEAM_CALL();
    if (resolve_host_path(pattern, dir_host) != 0)
        return -1;
    const char *slash = last_slash(dir_host);
    char *tail = slash != NULL ? dir_host + (slash - dir_host) + 1 : dir_host;
    if (text_copy(last, sizeof last, tail) != 0)
        return -1;
    *tail = '\0';
    DirectoryReader reader;
    reader.descriptor = open_host(dir_host[0] != '\0' ? dir_host : ".", O_RDONLY | O_DIRECTORY);
    reader.count = reader.at = 0;
    if (reader.descriptor < 0)
        return errno == EACCES || listing_denied ? FIND_DENIED : -1;
    found_count = 0;
    const char *name;
    int kept = 0;
    while (kept == 0 && (name = next_name(&reader)) != NULL) {
        if (!dos_name_matches(last, name))
            continue;
        int wanted = entry_wanted(reader.descriptor, dir_host, name, attributes);
        kept = wanted == FIND_DENIED ? FIND_DENIED : wanted ? keep_name(name, &used, &room) : 0;
    }
    close_descriptor(reader.descriptor);
    if (kept == FIND_DENIED)
        return FIND_DENIED;
    if (kept != 0 || found_count == 0)
        return -1;
    qsort(found_offsets, found_count, sizeof *found_offsets, by_name);
    state->next = 0;
    return find_next(record);
}

int find_next(FindRecord *record)
{
    FindState *state = (FindState *)record->state;
    SEAM_CALL();
    if (state->next >= found_count)
        return -1;
    text_copy(record->name, sizeof record->name, found_names + found_offsets[state->next++]);
    return 0;
}

/* ---- console and keyboard -------------------------------------------- */

/* The kernel's own terminal calls: its settings block is the first part of
 * the C library's struct termios, which is larger. */
static int is_terminal(int descriptor)
{
    struct termios settings;
    return os(SYS_ioctl, descriptor, TCGETS, (long)&settings) == 0;
}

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
        terminal = is_terminal(STDOUT_FILENO);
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
        os(SYS_ioctl, STDIN_FILENO, TCSETS, (long)&saved_terminal);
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
    if (os(SYS_ioctl, STDIN_FILENO, TCGETS, (long)&saved_terminal) == 0) {
        struct termios raw = saved_terminal;
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        terminal_changed = os(SYS_ioctl, STDIN_FILENO, TCSETS, (long)&raw) == 0;
    }
    unsigned char key;
    long length;
    fflush(stdout);
    while ((length = os(SYS_read, STDIN_FILENO, (long)&key, 1)) < 0 && errno == EINTR)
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
    long length = os(SYS_readlink, (long)"/proc/self/exe", (long)path, sizeof path - 1);
    if (length <= 0 || length >= (long)sizeof path - 1)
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

static char seam_host[PATH_BUFFER_SIZE];
static char failure[PATH_BUFFER_SIZE + 64];

static void seam_path(const char *host)
{
    text_copy(seam_host, sizeof seam_host, host);
}

static void seam_failed(long number)
{
    snprintf(failure, sizeof failure, "system call %ld on '%s': %s", number, seam_host,
             strerror(errno));
}

const char *last_failure(void)
{
    return failure;
}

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
            close_descriptor(open_files[i].descriptor);
            open_files[i].in_use = 0;
            still_open++;
        }
    }
    unsigned taken = (unsigned)work_memory_taken;
    work_memory_taken = 0;
    if (tree_descriptor >= 0)
        close_descriptor(tree_descriptor);
    tree_descriptor = -1;
    forget_parents();
    for (int i = 0; i < 2; i++) {
        if (parents_outside[i] >= 0)
            close_descriptor(parents_outside[i]);
        parents_outside[i] = -1;
    }
    for (int i = 0; i < NAME_SLOTS; i++)
        forget_slot(&name_slots[i]);
    end_handler = NULL;
    failure[0] = '\0';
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
