/* The patch archive behind the stub: its header, its command and
 * sub-command codes, and the reading primitives over run_state's archive
 * handle.  All integers are little-endian and fields follow one another
 * without padding; both targets are x86, so fields are read straight into
 * their variables. */
#ifndef VORN_ARCHIVE_ARCHIVE_H
#define VORN_ARCHIVE_ARCHIVE_H

#include <stdint.h>

/* "0ROV" as the two 16-bit words the header starts with. */
#define ARCHIVE_MAGIC_LOW 0x5230
#define ARCHIVE_MAGIC_HIGH 0x564F

enum { CMD_ADD = 0, CMD_DELETE = 1, CMD_PATCH = 2, CMD_END = 3, CMD_TOUCH = 4, CMD_PURGE = 6 };

enum { PATCH_COPY = 0x14, PATCH_INSERT = 0x15, PATCH_END = 0x17 };

/* Seconds since 1970-01-01 00:00:00 UTC. */
typedef int32_t ArchiveTime;

typedef struct __attribute__((packed)) ArchiveHeader {
    uint16_t magic[2];
    uint16_t patch_number;
    char first_path[128];
    char second_path[128];
    uint8_t reserved[6];
} ArchiveHeader;

typedef struct __attribute__((packed)) PatchHeader {
    ArchiveTime new_time;
    int32_t old_length;
    ArchiveTime extra_time; /* read with the header, never used */
} PatchHeader;

typedef struct __attribute__((packed)) CopyOperands {
    int32_t offset;
    int32_t length;
} CopyOperands;

static_assert(sizeof(ArchiveHeader) == 268, "archive header layout");
static_assert(sizeof(PatchHeader) == 12, "patch header layout");

/* Reads exactly width bytes of one field from the archive: 0 when they all
 * arrived, -1 when the read failed or the archive ended inside the field. */
int read_field(void *field, uint16_t width);

/* Moves the archive to `length` bytes behind `start`, wherever a failed
 * copy left it inside those bytes, so that the next field is read from the
 * right place. */
void pass_over(int32_t start, int32_t length);

/* What read_counted_name found. */
enum {
    NAME_OK = 0,
    NAME_CUT_SHORT = 1, /* the archive ends inside the name */
    NAME_MALFORMED = 2, /* n is 0 or above COUNTED_NAME_SIZE, or no zero byte */
    NAME_OUTSIDE = 3    /* absolute, with a drive, or with a ".." component */
};

/* Reads a CountedName into buffer (at least COUNTED_NAME_SIZE bytes).
 * Never writes past COUNTED_NAME_SIZE bytes; on NAME_OK the buffer holds
 * the name, NUL-terminated.  *length receives the stored n. */
int read_counted_name(char *buffer, uint16_t *length);

/* 1 when a name from the archive stays inside the target directory: not
 * absolute, no drive letter, no ".." component (`\` and `/` both
 * separate). */
int name_stays_inside(const char *name);

#endif
