/* The work behind each command of the archive.  Each operation opens, uses
 * and closes its own files, and returns with the archive at the next
 * command code. */
#ifndef VORN_OPS_OPS_H
#define VORN_OPS_OPS_H

#include <stdint.h>

#include "archive/archive.h"

/* join_path into a buffer of PATH_BUFFER_SIZE bytes; a path that does not
 * fit stops the run, naming `name`. */
void entry_path(char *result, const char *target_directory, const char *name);

/* The archive stands at the entry's size bytes of content. */
void add_file(const char *target_directory, const char *name, int32_t size, ArchiveTime time);

/* The archive stands at the patch header. */
void patch_file(const char *target_directory, const char *name);

/* What a Patch came to, which patch_file leaves in run_state.patch_outcome
 * and each message of the entry tells a person: the dry run, the same run
 * over the overlay backend, judges the entry by it.  The first two are a
 * patch that took effect. */
enum {
    OUTCOME_PATCHED = 0,  /* the rebuilt file took the old one's place */
    OUTCOME_UP_TO_DATE,   /* the file held its new content already, and took its time */
    OUTCOME_UNTIMED,      /* ... but its time could not be set */
    OUTCOME_NOT_OPENED,   /* the old file cannot be opened */
    OUTCOME_SIZE_CHANGED, /* the old file has another length */
    OUTCOME_TEMP_REFUSED, /* the temp file cannot be made (the user went on) */
    OUTCOME_READ_FAILED,  /* a copy read short: the old file or the archive */
    OUTCOME_WRITE_FAILED, /* the rebuilt file could not be written */
    OUTCOME_CUT_SHORT,    /* the archive ended inside the list */
    OUTCOME_CRC_FAILED,   /* the rebuilt file's CRC is not the stored one */
    OUTCOME_KEPT,         /* verified, but an earlier failure keeps the old file */
    OUTCOME_NOT_PUT       /* verified, but the old file cannot be given up (477) */
};

/* What walk_patch_list found at the end of its walk.  LIST_ENDED_PAST_LIMIT:
 * ended, but a copy's operands hold 2 GiB or more, which a list passed over
 * discards and an applied one stops the run at. */
enum {
    LIST_CUT_SHORT = 0,
    LIST_ENDED = 1,
    LIST_ILLEGAL = 2,
    LIST_TOO_LONG = 3,
    LIST_ENDED_PAST_LIMIT = 4
};

/* Reads the rest of a patch's sub-commands, up to and including its
 * PATCH_END, without applying them, and stops without ending the run at
 * what ends it (a code that is no sub-command, in *code; an insert of
 * 2 GiB or more), so that the caller can first say what it found.
 * LIST_ENDED with *length the bytes its copies and inserts add up to and
 * *stored_crc its CRC; LIST_CUT_SHORT when the archive ended first. */
int walk_patch_list(uint32_t *length, uint32_t *stored_crc, uint16_t *code);

/* The same walk, which ends the run where the list is broken.  Its
 * result but for the two that end the run. */
int skip_patch_commands(uint32_t *length, uint32_t *stored_crc);

void delete_file(const char *target_directory, const char *name);
void touch_file(const char *target_directory, const char *name, ArchiveTime time);
void purge_files(const char *target_directory, const char *pattern);

/* 1 for a found name the purge never removes: the directory entries, the
 * stamp, and names of at least 7 characters ending in ".VOR" (a stem of one
 * or two letters is not spared). */
int purge_spares(const char *name);

#endif
