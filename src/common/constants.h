/* Constants shared by every part of the patcher, and the few sizes that
 * differ between the DOS target and the native one (chosen here, once). */
#ifndef VORN_COMMON_CONSTANTS_H
#define VORN_COMMON_CONSTANTS_H

#include <stdint.h>

/* The archive starts where the stub's declared program image ends:
 * 37 blocks of 512 bytes plus 60 bytes in the 38th. */
#define ARCHIVE_OFFSET 19004L

/* One chunk of every copy, and the size of the one work buffer an Add or a
 * Patch owns. */
#define WORK_BUFFER_SIZE 0x7000

/* A CountedName's n, zero byte included, never exceeds this: the format's
 * own limit, the same on every target. */
#define COUNTED_NAME_SIZE 128

#define EXIT_FATAL 21
/* A run that reached its end, but not every entry of it took effect. */
#define EXIT_INCOMPLETE 1

#define FA_NORMAL 0
#define FA_HIDDEN 2
/* Attribute bits only the platform layer looks at. */
#define FA_SYSTEM 4
#define FA_DIRECTORY 0x10

#define STAMP_FILE_NAME "VORNPCH0.VER"
/* Where the stamp is written before it takes the old one's place: a name
 * of its own, so that it never meets a rebuilt file left in the temp file
 * of a patch. */
#define STAMP_TEMP_NAME "VORNPCH0.NEW"

/* Where a Patch builds the new file: always directly in the target
 * directory, whatever subdirectory the file itself is in. */
#define TEMP_FILE_NAME "VTmpFl69.pch"

#if defined(VORN_TARGET_DOS)
/* DOS paths never exceed 128 bytes with their NUL; the DTA holds an 8.3
 * name, and the search state is the 43-byte DTA itself. */
#define PATH_BUFFER_SIZE 128
#define FIND_NAME_SIZE 13
#define FIND_STATE_WORDS 11
/* Bytes the CRC takes per step; each needs a 1 KB table in the one 64 KB
 * segment the program, its buffer and its stack share. */
#define CRC_STEP 8
#elif defined(VORN_TARGET_WINDOWS)
/* Windows paths without the long-path prefix end at MAX_PATH (260
 * characters with the NUL), a name at 255; each character of DOS text is
 * one byte.  The search state holds the directory, the pattern's last
 * component and the last name returned. */
#define PATH_BUFFER_SIZE 260
#define FIND_NAME_SIZE 256
#define FIND_STATE_WORDS ((PATH_BUFFER_SIZE + 2 * FIND_NAME_SIZE + 16) / 4)
#define CRC_STEP 16
#else
/* Linux directories nest far deeper than DOS allowed, and a directory entry
 * may be 255 bytes long.  The search state is the backend's own: the
 * overlay's holds the host directory, the pattern's last component and the
 * last name returned. */
#define PATH_BUFFER_SIZE 4096
#define FIND_NAME_SIZE 256
#define FIND_STATE_WORDS ((PATH_BUFFER_SIZE + 2 * FIND_NAME_SIZE + 16) / 4)
#define CRC_STEP 16
#endif

#endif
