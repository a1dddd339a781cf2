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
void add_file(const char *target_directory, const char *name, int32_t size,
              ArchiveTime time);

/* The archive stands at the patch header. */
void patch_file(const char *target_directory, const char *name);

/* Passes over the rest of a patch's sub-commands, up to and including its
 * PATCH_END, without applying them.  1 when PATCH_END was read, with
 * *length the bytes its copies and inserts add up to and *stored_crc its
 * CRC; 0 when the archive ended first. */
int skip_patch_commands(uint32_t *length, uint32_t *stored_crc);

void delete_file(const char *target_directory, const char *name);
void touch_file(const char *target_directory, const char *name, ArchiveTime time);
void purge_files(const char *target_directory, const char *pattern);

/* 1 for a found name the purge never removes: the directory entries, the
 * stamp, and names of at least 7 characters ending in ".VOR" (a stem of one
 * or two letters is not spared). */
int purge_spares(const char *name);

#endif
