/* Fatal conditions and the one question the patcher ever asks, for every
 * part of the run: the command loop, the gate and the operations alike.  It
 * speaks through the platform's console, key, close_handle and end_process,
 * so it is the one part of common built on platform.h. */
#ifndef VORN_COMMON_REPORT_ERROR_H
#define VORN_COMMON_REPORT_ERROR_H

#include <stdint.h>

/* Prints "*ERROR: " and message (a format with exactly one placeholder,
 * ending in its own line feed) filled with argument.  With ask false it
 * closes the archive and ends the process with EXIT_FATAL; with ask true it
 * first asks "Do you wish to continue anyway?" and returns only when the
 * answer is a lower-case y. */
void report_error(const char *message, const char *argument, int ask);
void report_error(const char *message, int argument, int ask);

/* Lengths and offsets in the archive are below 2^31; anything else read
 * there (negative as a signed value) means a broken archive and stops the
 * run before it is used. */
void require_archive_value(int32_t value);

/* Stops the run: the archive ends inside an entry's fixed fields. */
void report_archive_cut_short(void);

#endif
