/* The text console_print gives, from the formats the core prints with: one
 * formatter for the backends that have no C library to do it (DOS,
 * Windows) and for the overlay, which must print what the native one
 * does. */
#ifndef VORN_COMMON_CONSOLE_TEXT_H
#define VORN_COMMON_CONSOLE_TEXT_H

#include <stdarg.h>
#include <stddef.h>

/* How a line ends on the console: as it is, or as a DOS program's text-mode
 * output ends it. */
enum { LINE_FEEDS = 0, CR_LF = 1 };

/* Formats into buffer (size bytes, at least 1) the text console_print
 * sends.  With CR_LF every "\n", from the format or from an argument,
 * becomes CR LF; a "\r" stays as it is.  Conversions: %d and %x of an int,
 * %ld and %lx of a long, %s, and %%; each may have the 0 flag and a width,
 * given as digits or as * (an int argument).  Negative numbers carry their
 * minus sign in front of any zero padding.  Text that does not fit is cut;
 * the result is always NUL-terminated.  Returns the length. */
size_t format_console_text(char *buffer, size_t size, const char *format, va_list arguments,
                           int line_ends);

#endif
