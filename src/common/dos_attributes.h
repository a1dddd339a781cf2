/* DOS's hidden and system attributes as a Linux file carries them: where
 * Samba keeps them, and wine, in the extended attribute user.DOSATTRIB,
 * the attribute byte as hex text ("0x22"), which newer Samba versions
 * follow with a NUL and a binary block of their own.  Read-only is not
 * among them on Linux: it is the owner's write permission.
 *
 * The native backend reads and writes them here, the overlay reads them as
 * the native backend does, and the toolkit and the tests write them in the
 * same words.  The native stub has little room, so the routines are small
 * and inline. */
#ifndef VORN_COMMON_DOS_ATTRIBUTES_H
#define VORN_COMMON_DOS_ATTRIBUTES_H

#include <stddef.h>

#define DOS_ATTRIBUTE_NAME "user.DOSATTRIB"

/* The most of a value that is read; a longer one fails to read (ERANGE)
 * and counts as none. */
#define DOS_ATTRIBUTE_VALUE_SIZE 255

/* The text of FA_HIDDEN alone, the one value the patcher writes. */
#define DOS_ATTRIBUTE_HIDDEN "0x2"

/* Room for the text of any attribute byte and its NUL. */
#define DOS_ATTRIBUTE_TEXT_SIZE 5

/* The attributes that the length bytes of value give (no NUL needed; a
 * negative length, a value that could not be read, gives none): the hex
 * digits after an optional "0x", up to the first byte that is no digit.
 * A byte is taken with bit 5 set, so that letters of either case count
 * (and so do the bytes 0x10 to 0x19, as digits; Samba's NUL ends the
 * text before any binary byte).  A text too long for an int wraps, its
 * low bits kept. */
static inline int dos_attributes_from_text(const char *value, long length)
{
    int bits = 0;
    for (long i = length > 1 && value[0] == '0' && (value[1] | 0x20) == 'x' ? 2 : 0; i < length;
         i++) {
        char c = (char)(value[i] | 0x20);
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            break;
        bits = (int)((unsigned)bits * 16 + (unsigned)digit);
    }
    return bits;
}

/* The text of the attribute byte, as Samba writes it: "0x" and lower-case
 * hex digits without leading zeros, then a NUL, into DOS_ATTRIBUTE_TEXT_SIZE
 * bytes; its length without the NUL. */
static inline size_t dos_attributes_text(char *text, unsigned attributes)
{
    static const char digits[] = "0123456789abcdef";
    size_t length = 0;
    text[length++] = '0';
    text[length++] = 'x';
    attributes &= 0xFF;
    if (attributes >= 16)
        text[length++] = digits[attributes >> 4];
    text[length++] = digits[attributes & 15];
    text[length] = '\0';
    return length;
}

#endif
