/* The DOS rules for names that every backend and the toolkit share: letter
 * case, and the wildcard match of a directory search.  Plain computation
 * over bytes, so that each target compiles the very same file. */
#ifndef VORN_COMMON_DOS_NAMES_H
#define VORN_COMMON_DOS_NAMES_H

/* DOS folds only the ASCII letters; every other byte is its own upper
 * case. */
char ascii_upper(char c);

/* 1 when the two texts are equal ignoring the case of ASCII letters. */
int text_equal_nocase(const char *a, const char *b);

/* 1 when name matches the wildcard pattern as a DOS directory search
 * matches it, 0 otherwise: name and pattern are split at their last `.`
 * into base and extension, each part matched on its own; `*` matches the
 * rest of its part, `?` one character or the end of the part, letters
 * compare without case.  Names are not cut to 8.3 first. */
int dos_name_matches(const char *pattern, const char *name);

#endif
