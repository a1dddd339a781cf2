/* Small freestanding string routines.  The core links no C library, so
 * these are the only string helpers it has. */
#ifndef VORN_COMMON_TEXT_H
#define VORN_COMMON_TEXT_H

#include <stddef.h>

size_t text_length(const char *text);

/* Copies text with its NUL into a buffer of size bytes.  Returns 0, or -1
 * (the buffer left holding an empty string) when it does not fit. */
int text_copy(char *buffer, size_t size, const char *text);

/* Appends text behind what the buffer holds; 0, or -1 when it does not fit
 * (the buffer then keeps its former contents). */
int text_append(char *buffer, size_t size, const char *text);

/* join_path: dir, then a backslash unless dir is empty or already ends in
 * one, then name; an empty dir gives name alone.  0, or -1 when the result
 * does not fit in size bytes. */
int join_path(char *result, size_t size, const char *dir, const char *name);

/* The search for every entry of dir: dir, a backslash unless dir is empty
 * or ends in a colon, `\` or `/`, then "*.*".  0, or -1 when it does not
 * fit in size bytes. */
int search_all_pattern(char *result, size_t size, const char *dir);

#endif
