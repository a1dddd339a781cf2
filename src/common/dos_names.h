/* The DOS rules for names that every backend and the toolkit share: letter
 * case, the wildcard match of a directory search, and what an 8.3 name
 * may hold.  Plain computation
 * over bytes, so that each target compiles the very same file. */
#ifndef VORN_COMMON_DOS_NAMES_H
#define VORN_COMMON_DOS_NAMES_H

#include <stddef.h>

/* DOS folds only the ASCII letters; every other byte is its own upper
 * case. */
char ascii_upper(char c);

/* 1 when the two texts are equal ignoring the case of ASCII letters. */
int text_equal_nocase(const char *a, const char *b);

/* Where the last component of a DOS path starts: behind its last `\`, `/`
 * or a drive's colon (the length of the path where it ends in one). */
size_t last_component(const char *path);

/* 1 when name matches the wildcard pattern as a DOS directory search
 * matches it, 0 otherwise: name and pattern are split at their last `.`
 * into base and extension, each part matched on its own; `*` matches the
 * rest of its part, `?` one character or the end of the part, letters
 * compare without case.  Names are not cut to 8.3 first. */
int dos_name_matches(const char *pattern, const char *name);

/* What keeps one level of a path from being a DOS 8.3 name: a base of 1 to
 * 8 characters, optionally a dot and an extension of 1 to 3, of letters,
 * digits, the characters ! # $ % & ' ( ) - @ ^ _ ` { } ~ and no other byte,
 * and not the name of a DOS device. */
enum {
    DOS_NAME_OK = 0,
    DOS_NAME_NO_BASE,  /* nothing before its dot */
    DOS_NAME_TWO_DOTS, /* more than one dot */
    DOS_NAME_ENDS_IN_DOT,
    DOS_NAME_LONG_BASE,      /* *detail: the base's length */
    DOS_NAME_LONG_EXTENSION, /* *detail: the extension's length */
    DOS_NAME_BAD_BYTE,       /* *detail: where the byte is */
    DOS_NAME_DEVICE          /* CON, NUL, COM1 and the like */
};

/* The first reason the length bytes of component are no DOS name, or
 * DOS_NAME_OK; *detail as the reasons say. */
int dos_name_check(const char *component, size_t length, size_t *detail);

#endif
