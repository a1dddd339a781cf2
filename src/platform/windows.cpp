/* The Windows backend: DOS file semantics over Win32, for the Windows stub
 * and vorn.exe.  It calls kernel32 only and needs no C runtime, so that the
 * stub can be built without one (windows_start.cpp starts it).
 *
 * Names are DOS text: every path the core hands in is taken as bytes of
 * code page 437, the one of the DOS machines the archives were made for,
 * and goes to the wide-character calls through it; names found on disk
 * come back through it, and a name it cannot spell is not found at all.
 * Windows itself would let some things through that the patcher must
 * refuse (a process with backup rights, or wine run as root, writes over
 * read-only files), and its own wildcard search matches 8.3 aliases and
 * has rules of its own, so read-only is enforced and the search matched
 * here.  Windows has links as well (junctions, which any user may make,
 * mount points and symbolic links): the run is kept inside its tree as on
 * Linux, by where Windows says each file lies (the tree, below). */
#include "platform/platform.h"
#include "platform/native.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "common/console_text.h"
#include "common/dos_names.h"
#include "common/run_state.h"
#include "common/text.h"

/* The code page the bytes of names are read in. */
enum { NAME_CODE_PAGE = 437 };

/* ---- names ------------------------------------------------------------ */

typedef struct WidePath {
    WCHAR text[PATH_BUFFER_SIZE];
} WidePath;

enum { SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE };

static HANDLE open_wide(const WCHAR *path, DWORD access, DWORD disposition, DWORD flags)
{
    return CreateFileW(path, access, SHARE_ALL, NULL, disposition, flags, NULL);
}

static int leads_out(const char *path, WCHAR *wide);

/* The DOS path as the wide-character calls take it; -1 when it does not
 * fit, or lies below the tree in a directory outside it. */
static int widen(const char *path, WidePath *wide)
{
    if (path[0] == '\0') {
        wide->text[0] = 0;
        return 0;
    }
    if (MultiByteToWideChar(NAME_CODE_PAGE, 0, path, -1, wide->text, PATH_BUFFER_SIZE) <= 0)
        return -1;
    return leads_out(path, wide->text) ? -1 : 0;
}

/* A name or path from Windows as DOS text into size bytes; -1 when it does
 * not fit or holds a character the code page cannot spell exactly. */
static int narrow(const WCHAR *wide, char *buffer, int size)
{
    BOOL lossy = FALSE;
    int length = WideCharToMultiByte(NAME_CODE_PAGE, WC_NO_BEST_FIT_CHARS, wide, -1, buffer, size,
                                     NULL, &lossy);
    return length > 0 && !lossy ? 0 : -1;
}

/* The attributes of the entry at path, or INVALID_FILE_ATTRIBUTES where
 * there is none (or the path does not convert). */
static DWORD attributes_of(const char *path)
{
    WidePath wide;
    if (widen(path, &wide) != 0)
        return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(wide.text);
}

/* Windows finds a name whatever its letter case, so a path needs no
 * matching: it is the DOS path with `/` for each separator, which Windows
 * takes as well. */
int resolve_host_path(const char *dos_path, char *host)
{
    size_t length = text_length(dos_path);
    if (length >= PATH_BUFFER_SIZE)
        return -1;
    for (size_t i = 0; i <= length; i++)
        host[i] = dos_path[i] == '\\' ? '/' : dos_path[i];
    return 0;
}

/* ---- the tree --------------------------------------------------------- */

/* Once the run has entered its target directory, a path below it counts
 * only where the directory it names its entry in lies in the tree as
 * Windows resolves it, every link on the way followed
 * (GetFinalPathNameByHandleW): a junction, mount point or symbolic link
 * that leads out counts as missing, so that nothing outside the tree is
 * created, written, removed or re-timed through it, and one that stays
 * inside is followed.  A link in the last component is an entry of its
 * own: a file is read through it only where that file lies in the tree,
 * it is replaced itself, and its time is never set.  A reparse point is
 * removed itself, and a file made in its place.  Wine 8 shows a Unix
 * symbolic link as what it leads to (one to a directory marked a reparse
 * point, one to a file not at all) and gives the final path of what it
 * leads to, so that the same checks hold there; but it would remove,
 * truncate or re-time the file a link to a file leads to, so such a link,
 * told by where its file lies, is neither removed nor made anew.  Between
 * a check and the call after it the tree may change: only a read checks
 * the very file it opened. */
enum { PLACE_SIZE = 4 * PATH_BUFFER_SIZE };

/* The target directory as the run names it, with the separator join_path
 * puts behind it, and where Windows says it lies: tree_place_length is 0
 * while no tree is held, and where Windows cannot say (then nothing is
 * held back).  parent_place is where the directory of the path widened
 * last lies, when that path lies below the tree. */
static char tree_text[PATH_BUFFER_SIZE];
static WCHAR tree_place[PLACE_SIZE];
static DWORD tree_place_length;
static WCHAR parent_place[PLACE_SIZE];
static DWORD parent_place_length;

/* 1 when path names something below the tree as the core names it: the
 * tree's path, then more.  Below an empty tree, the current directory, lie
 * the relative paths. */
static int below_tree(const char *path)
{
    const char *rest = path;
    for (const char *tree = tree_text; *tree != '\0'; tree++, rest++)
        if (*rest != *tree)
            return 0;
    return tree_place_length != 0 && *rest != '\0' &&
           (tree_text[0] != '\0' || (path[0] != '\\' && path[0] != '/' && path[1] != ':'));
}

/* Where the file open as handle lies, into place (PLACE_SIZE characters):
 * its length, or 0 where Windows cannot say. */
static DWORD place_of(HANDLE file, WCHAR *place)
{
    DWORD length = GetFinalPathNameByHandleW(file, place, PLACE_SIZE, 0);
    return length < PLACE_SIZE ? length : 0;
}

/* 1 when the place of that length lies in the tree. */
static int in_tree(const WCHAR *place, DWORD length)
{
    if (length < tree_place_length)
        return 0;
    for (DWORD i = 0; i < tree_place_length; i++)
        if (place[i] != tree_place[i])
            return 0;
    return place[tree_place_length] == '\\' || place[tree_place_length] == 0 ||
           tree_place[tree_place_length - 1] == '\\';
}

/* The file open as handle, for path; closed, and INVALID_HANDLE_VALUE in
 * its place, where path lies below the tree and the file does not lie in
 * it. */
static HANDLE confined(const char *path, HANDLE file)
{
    WCHAR place[PLACE_SIZE];
    if (file != INVALID_HANDLE_VALUE && below_tree(path) &&
        !in_tree(place, place_of(file, place))) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

/* 1 when path lies below the tree and the directory it names its entry in
 * (wide is path as the wide calls take it) lies outside; the path then
 * counts as not found.  A directory that does not open leaves the call
 * that follows to fail on its own. */
static int leads_out(const char *path, WCHAR *wide)
{
    parent_place_length = 0;
    if (!below_tree(path))
        return 0;
    int cut = -1;
    for (int i = 0; wide[i] != 0; i++)
        if (wide[i] == '\\' || wide[i] == '/')
            cut = i;
    /* A separator at the start or behind a drive's colon is the root's. */
    if (cut == 0 || (cut > 0 && wide[cut - 1] == ':'))
        cut++;
    WCHAR kept = 0;
    if (cut >= 0) {
        kept = wide[cut];
        wide[cut] = 0;
    }
    HANDLE dir = open_wide(cut >= 0 ? wide : L".", 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (cut >= 0)
        wide[cut] = kept;
    if (dir == INVALID_HANDLE_VALUE)
        return 0;
    parent_place_length = place_of(dir, parent_place);
    CloseHandle(dir);
    if (in_tree(parent_place, parent_place_length))
        return 0;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 1;
}

/* 0 when the entry at path, below the tree, is no reparse point and yet
 * the file it opens lies elsewhere than in its directory under its own
 * name: a link as wine shows one.  1 otherwise, and where nothing is
 * there. */
static int is_itself(const char *path)
{
    WidePath wide;
    WIN32_FIND_DATAW found;
    WCHAR place[PLACE_SIZE];
    if (!below_tree(path) || widen(path, &wide) != 0)
        return 1;
    DWORD at = parent_place_length;
    HANDLE search = FindFirstFileW(wide.text, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 1;
    FindClose(search);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return 1;
    HANDLE file = open_wide(wide.text, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD length = place_of(file, place);
    CloseHandle(file);
    if (length <= at || at == 0)
        return 0;
    for (DWORD i = 0; i < at; i++)
        if (place[i] != parent_place[i])
            return 0;
    if (parent_place[at - 1] != '\\' && place[at++] != '\\')
        return 0;
    for (const WCHAR *name = found.cFileName; *name != 0; name++)
        if (place[at++] != *name)
            return 0;
    return at == length;
}

/* ---- files ------------------------------------------------------------ */

/* As under DOS's FILES= limit, only so many files are open at once; a
 * handle is an index into this table. */
enum { OPEN_FILES = 8 };
static HANDLE open_files[OPEN_FILES];

static HANDLE handle_of(int handle)
{
    return handle >= 0 && handle < OPEN_FILES && open_files[handle] != NULL ? open_files[handle]
                                                                            : INVALID_HANDLE_VALUE;
}

/* The file opened as a handle, in a free slot; with none left it is closed
 * again and the open fails. */
static int give_slot(HANDLE file)
{
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    for (int i = 0; i < OPEN_FILES; i++) {
        if (open_files[i] == NULL) {
            open_files[i] = file;
            return i;
        }
    }
    CloseHandle(file);
    return -1;
}

static HANDLE open_path(const char *path, DWORD access, DWORD disposition, DWORD flags)
{
    WidePath wide;
    if (widen(path, &wide) != 0)
        return INVALID_HANDLE_VALUE;
    return open_wide(wide.text, access, disposition, flags);
}

/* Windows opens a device by its name (CON, NUL, AUX...) in any directory,
 * as DOS did, and its attributes do not always say so: a handle opened for
 * neither reading nor writing, which acts on nothing, tells. */
static int names_device(const char *path)
{
    HANDLE file = open_path(path, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    int device = GetFileType(file) != FILE_TYPE_DISK;
    CloseHandle(file);
    return device;
}

/* Refuses what DOS would refuse to treat as a file: a directory or device,
 * and for writing a read-only file.  A missing file passes, for the call
 * that follows to create or to fail on. */
static int check_file(const char *path, int writing)
{
    DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return names_device(path) ? -1 : 0;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
        names_device(path))
        return -1;
    return writing && (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? -1 : 0;
}

int open_for_reading(const char *path)
{
    if (check_file(path, 0) != 0)
        return -1;
    return give_slot(
        confined(path, open_path(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)));
}

/* The file is made anew in the place of what stood there, so that a link
 * is never written through (nor a file that other names share).  A new
 * file gets the attribute of archiving too: the attributes are set once
 * more after. */
int create_file(const char *path, uint16_t attributes)
{
    WidePath wide;
    if (check_file(path, 1) != 0 || widen(path, &wide) != 0)
        return -1;
    DWORD wanted = (attributes & FA_HIDDEN) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
    if (!is_itself(path))
        return -1;
    DeleteFileW(wide.text);
    int handle = give_slot(open_wide(wide.text, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, wanted));
    if (handle >= 0)
        SetFileAttributesW(wide.text, wanted);
    return handle;
}

/* A file that another program holds open without letting it go (one that
 * is running) can neither be removed nor replaced: opening it to be
 * deleted tells. */
int can_create_file(const char *path)
{
    char directory[PATH_BUFFER_SIZE];
    if (check_file(path, 1) != 0)
        return -1;
    if (attributes_of(path) != INVALID_FILE_ATTRIBUTES) {
        HANDLE file = open_path(path, DELETE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
        if (file == INVALID_HANDLE_VALUE)
            return -1;
        CloseHandle(file);
        return 0;
    }
    text_copy(directory, sizeof directory, path);
    directory[last_component(path)] = '\0';
    return directory_exists(directory) ? 0 : -1;
}

/* A write that finds the disk full moves what fitted, as DOS reports it. */
static int transfer_block(int handle, void *buffer, uint16_t count, int writing)
{
    HANDLE file = handle_of(handle);
    DWORD moved = 0;
    BOOL done = writing ? WriteFile(file, buffer, count, &moved, NULL)
                        : ReadFile(file, buffer, count, &moved, NULL);
    if (!done) {
        DWORD error = GetLastError();
        if (!writing || (error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL))
            return -1;
    }
    run_state.transfer_count = (uint16_t)moved;
    return 0;
}

int read_block(int handle, void *buffer, uint16_t count)
{
    return transfer_block(handle, buffer, count, 0);
}

int write_block(int handle, const void *buffer, uint16_t count)
{
    return transfer_block(handle, (void *)buffer, count, 1);
}

/* The position moved by offset from origin, or -1; positions of 2 GiB and
 * more are beyond the patcher's 32-bit offsets. */
static int32_t move_position(int handle, int32_t offset, DWORD origin)
{
    LARGE_INTEGER distance;
    LARGE_INTEGER position;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(handle_of(handle), distance, &position, origin) ||
        position.QuadPart > INT32_MAX)
        return -1;
    return (int32_t)position.QuadPart;
}

int seek_to(int handle, int32_t offset, int origin)
{
    return move_position(handle, offset, origin == SEEK_FROM_CURRENT ? FILE_CURRENT : FILE_BEGIN) <
                   0
               ? -1
               : 0;
}

int32_t file_position(int handle)
{
    return move_position(handle, 0, FILE_CURRENT);
}

int32_t file_length(int handle)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(handle), &size) || size.QuadPart > INT32_MAX)
        return -1;
    return (int32_t)size.QuadPart;
}

int is_at_end(int handle)
{
    int32_t position = file_position(handle);
    return position < 0 || position >= file_length(handle);
}

int close_handle(int handle)
{
    if (handle < 0)
        return 0;
    HANDLE file = handle_of(handle);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    open_files[handle] = NULL;
    return CloseHandle(file) ? 0 : -1;
}

int remove_file(const char *path)
{
    WidePath wide;
    if (attributes_of(path) == INVALID_FILE_ATTRIBUTES || check_file(path, 1) != 0 ||
        !is_itself(path) || widen(path, &wide) != 0)
        return -1;
    return DeleteFileW(wide.text) ? 0 : -1;
}

/* Windows says which of a name and its directory it did not find. */
int no_file_at(const char *path)
{
    DWORD attributes = attributes_of(path);
    if (names_device(path))
        return 0;
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

int rename_file(const char *old_path, const char *new_path)
{
    WidePath from;
    WidePath to;
    if (widen(old_path, &from) != 0 || widen(new_path, &to) != 0)
        return -1;
    return MoveFileExW(from.text, to.text, 0) ? 0 : -1;
}

/* The new content reaches the disk before the name moves, and the name
 * moves over the old file in one step with the move itself written
 * through, so that a crash at any moment leaves the old content or the new
 * one under the name.  The target keeps the spelling it has on disk, which
 * the move would otherwise take from the path; its DOS attributes are the
 * temp file's, as a file written anew has them on DOS.  A read-only target
 * is refused here: Windows refuses it too, but not for every process. */
int replace_file(const char *temp_path, const char *target_path)
{
    if (attributes_of(target_path) == INVALID_FILE_ATTRIBUTES)
        return rename_file(temp_path, target_path);
    char target[PATH_BUFFER_SIZE];
    WidePath from;
    WidePath to;
    WIN32_FIND_DATAW found;
    if (check_file(target_path, 1) != 0 || widen(temp_path, &from) != 0 ||
        widen(target_path, &to) != 0)
        return -1;
    HANDLE search = FindFirstFileW(to.text, &found);
    /* An empty old file (a new file's empty add, patched to its content)
     * has nothing to keep safe: no flush. */
    int at_stake = 1;
    if (search != INVALID_HANDLE_VALUE) {
        at_stake = (found.nFileSizeHigh | found.nFileSizeLow) != 0;
        FindClose(search);
        size_t cut = last_component(target_path);
        text_copy(target, sizeof target, target_path);
        target[cut] = '\0';
        if (narrow(found.cFileName, target + cut, (int)(sizeof target - cut)) != 0 ||
            widen(target, &to) != 0)
            return -1;
    }
    BOOL flushed = TRUE;
    if (at_stake) {
        HANDLE file = open_path(temp_path, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (file == INVALID_HANDLE_VALUE)
            return -1;
        flushed = FlushFileBuffers(file);
        CloseHandle(file);
    }
    if (!flushed ||
        !MoveFileExW(from.text, to.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return -1;
    return 0;
}

/* Windows keeps file times in UTC, as the archive does, in 100-nanosecond
 * steps from 1601.  DOS has one time per file, so the access time gets it
 * too.  A link keeps its time, and so does what it leads to. */
int set_file_time(const char *path, int32_t time)
{
    DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        check_file(path, 1) != 0 || !is_itself(path))
        return -1;
    HANDLE file = confined(path, open_path(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT));
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    ULARGE_INTEGER ticks;
    ticks.QuadPart = ((uint64_t)((int64_t)time + 11644473600LL)) * 10000000ULL;
    FILETIME stamp;
    stamp.dwLowDateTime = ticks.LowPart;
    stamp.dwHighDateTime = ticks.HighPart;
    BOOL set = SetFileTime(file, NULL, &stamp, &stamp);
    CloseHandle(file);
    return set ? 0 : -1;
}

/* Each replace wrote its file and its name through already. */
int flush_changes(void)
{
    return 0;
}

/* ---- directories ------------------------------------------------------ */

int make_directory(const char *path)
{
    WidePath wide;
    return widen(path, &wide) == 0 && CreateDirectoryW(wide.text, NULL) ? 0 : -1;
}

/* A directory below the tree that lies outside it cannot be entered. */
int change_directory(const char *path)
{
    WidePath wide;
    if (below_tree(path)) {
        HANDLE dir = confined(path, open_path(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
        if (dir == INVALID_HANDLE_VALUE)
            return -1;
        CloseHandle(dir);
    }
    return widen(path, &wide) == 0 && SetCurrentDirectoryW(wide.text) ? 0 : -1;
}

int current_directory(char *buffer)
{
    WidePath wide;
    DWORD length = GetCurrentDirectoryW(PATH_BUFFER_SIZE, wide.text);
    if (length == 0 || length >= PATH_BUFFER_SIZE)
        return -1;
    return narrow(wide.text, buffer, PATH_BUFFER_SIZE);
}

/* directory_exists is shared_calls.cpp's. */

/* The directory is known by its volume and its file index, whatever path
 * names it; the run holds a mutex of that name until the process ends,
 * when Windows lets go of it, however the process ends.  Global\ names
 * reach every session, so that runs of other users are kept out too. */
static HANDLE lock_mutex;

int enter_target_directory(const char *dir)
{
    tree_place_length = 0;
    HANDLE handle =
        open_path(dir[0] != '\0' ? dir : ".", 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION facts;
    BOOL known = GetFileInformationByHandle(handle, &facts);
    DWORD place = place_of(handle, tree_place);
    CloseHandle(handle);
    join_path(tree_text, sizeof tree_text, dir, "");
    tree_place_length = place;
    if (!known)
        return 0;
    static const char prefix[] = "Global\\vorn-";
    char name[sizeof prefix + 3 * 8];
    text_copy(name, sizeof name, prefix);
    uint32_t parts[3] = {facts.dwVolumeSerialNumber, facts.nFileIndexHigh, facts.nFileIndexLow};
    char *digits = name + sizeof prefix - 1;
    for (int part = 0; part < 3; part++)
        for (int shift = 28; shift >= 0; shift -= 4)
            *digits++ = "0123456789abcdef"[parts[part] >> shift & 0xF];
    *digits = '\0';
    HANDLE mutex = CreateMutexA(NULL, FALSE, name);
    DWORD error = GetLastError();
    if (mutex == NULL)
        return error == ERROR_ACCESS_DENIED ? -1 : 0;
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return -1;
    }
    /* One run at a time in a process: a new run's lock ends the last one's. */
    if (lock_mutex != NULL)
        CloseHandle(lock_mutex);
    lock_mutex = mutex;
    return 0;
}

/* The search keeps no directory open between calls: each step lists the
 * directory for the smallest matching name above the last one returned,
 * so that removing returned files cannot disturb it, and names come in
 * byte order whatever order the file system keeps. */
typedef struct FindState {
    char dir[PATH_BUFFER_SIZE];   /* the pattern up to its last component */
    char pattern[FIND_NAME_SIZE]; /* the pattern's last component */
    char last[FIND_NAME_SIZE];    /* the name returned last, empty at first */
    unsigned char attributes;     /* the search's attribute byte */
} FindState;

static_assert(sizeof(FindState) <= sizeof(FindRecord::state), "FindRecord too small");

/* Byte order, as unsigned bytes. */
static int compare_names(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

int find_first(const char *pattern, uint16_t attributes, FindRecord *record)
{
    FindState *state = (FindState *)record->state;
    size_t cut = last_component(pattern);
    if (text_copy(state->dir, sizeof state->dir, pattern) != 0 ||
        text_copy(state->pattern, sizeof state->pattern, pattern + cut) != 0)
        return -1;
    state->dir[cut] = '\0';
    state->last[0] = '\0';
    state->attributes = (unsigned char)attributes;
    return find_next(record);
}

int find_next(FindRecord *record)
{
    FindState *state = (FindState *)record->state;
    char every[PATH_BUFFER_SIZE];
    WidePath wide;
    if (text_copy(every, sizeof every, state->dir) != 0 ||
        text_append(every, sizeof every, "*") != 0 || widen(every, &wide) != 0)
        return -1;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(wide.text, &entry);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED ? FIND_DENIED : -1;
    int found = 0;
    do {
        char name[FIND_NAME_SIZE];
        DWORD kinds = entry.dwFileAttributes &
                      (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY);
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0 &&
            (kinds & ~(DWORD)state->attributes) == 0 &&
            narrow(entry.cFileName, name, sizeof name) == 0 &&
            compare_names(name, state->last) > 0 &&
            (!found || compare_names(name, record->name) < 0) &&
            dos_name_matches(state->pattern, name)) {
            text_copy(record->name, sizeof record->name, name);
            found = 1;
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    if (!found)
        return -1;
    text_copy(state->last, sizeof state->last, record->name);
    return 0;
}

/* ---- console and keyboard -------------------------------------------- */

/* Every message of the core fits: the longest is a line of text around a
 * path of at most PATH_BUFFER_SIZE bytes. */
enum { CONSOLE_LINE_SIZE = PATH_BUFFER_SIZE + 200 };

/* The console gets DOS's text: every "\n" as CR LF. */
void console_print(const char *format, ...)
{
    char text[CONSOLE_LINE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    size_t length = format_console_text(text, sizeof text, format, arguments, CR_LF);
    va_end(arguments);
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)length, &written, NULL);
}

/* Output is written as it is printed: nothing waits. */
void console_flush(void)
{
}

/* At a console the key is read without echo and without waiting for a
 * line; Ctrl+C then comes as a key (not y) rather than ending the run with
 * the console left so.  Redirected input gives its next byte. */
int read_key(void)
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    BOOL console = GetConsoleMode(input, &mode);
    if (console)
        SetConsoleMode(input, 0);
    unsigned char key;
    DWORD count = 0;
    BOOL read = ReadFile(input, &key, 1, &count, NULL);
    if (console)
        SetConsoleMode(input, mode);
    return read && count == 1 ? key : -1;
}

/* ---- memory and process ---------------------------------------------- */

/* The work memory is shared_calls.cpp's. */

/* Windows closes the process's files and lets go of the lock.  A console
 * that is the process's alone was made for it (a patch started from
 * Explorer) and closes with it: the last lines stay until a key is
 * pressed, and keys pressed before do not count.  Started from a console
 * or a script, or with its input redirected, the process ends at once. */
void end_process(int status)
{
    DWORD processes[2];
    DWORD mode;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleProcessList(processes, 2) == 1 && GetConsoleMode(input, &mode)) {
        console_print("Press any key to close this window.");
        FlushConsoleInputBuffer(input);
        read_key();
    }
    ExitProcess((UINT)status);
}

const char *program_path(const char *word0)
{
    static char path[PATH_BUFFER_SIZE];
    WidePath wide;
    DWORD length = GetModuleFileNameW(NULL, wide.text, PATH_BUFFER_SIZE);
    if (length == 0 || length >= PATH_BUFFER_SIZE || narrow(wide.text, path, sizeof path) != 0)
        return word0;
    return path;
}
