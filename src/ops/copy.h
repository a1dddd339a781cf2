/* The one road by which file content moves, and the CRC-32 every byte
 * written runs through. */
#ifndef VORN_OPS_COPY_H
#define VORN_OPS_COPY_H

#include <stdint.h>

/* Fills run_state.crc_table: the reflected CRC-32 table of polynomial
 * 0xEDB88320. */
void build_crc_table(void);

/* The register after count bytes, from the register crc: no inversion at
 * either end, so from 0xFFFFFFFF it ends as the complement of the standard
 * CRC-32.  Feeding the bytes in pieces gives the same value. */
uint32_t crc32_accumulate(const uint8_t *bytes, uint32_t count, uint32_t crc);

enum { COPY_DONE = 0, COPY_READ_FAILED = 1, COPY_WRITE_FAILED = 2 };

/* Moves length bytes from source to destination through buffer (at least
 * WORK_BUFFER_SIZE bytes) in chunks of at most WORK_BUFFER_SIZE, printing
 * the progress figure (from progress_origin) before each chunk and adding
 * each chunk written in full to run_state.crc_register. */
int copy_block(uint8_t *buffer, int source, int destination, int32_t length,
               int32_t progress_origin);

/* The CRC register over the whole of the open file, from 0xFFFFFFFF, as a
 * copy of all of it would leave it, read through buffer (WORK_BUFFER_SIZE
 * bytes).  0, or -1 when the file cannot be read to its end. */
int crc_of_file(uint8_t *buffer, int handle, uint32_t *crc);

/* Wipes the progress line, leaving the cursor at the start of a blank one. */
void clear_progress_line(void);

#endif
