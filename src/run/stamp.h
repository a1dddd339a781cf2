/* The stamp file: the number of the last patch applied to a directory, two
 * bytes little-endian in a hidden file of its own. */
#ifndef VORN_RUN_STAMP_H
#define VORN_RUN_STAMP_H

#include <stdint.h>

/* -1 when the directory cannot be listed; 0 when it has no stamp (or one
 * holding 0); otherwise the stored value, so that 0xFFFF reads as -1. */
int16_t read_patch_number(const char *target_directory);

/* 0 when written, -1 when the stamp cannot be created. */
int write_patch_number(const char *target_directory, uint16_t number);

#endif
