/* The Windows command line as words, the way Microsoft's C runtime splits
 * it, as plain computation so that the tests build it natively too. */
#ifndef VORN_PLATFORM_WINDOWS_WORDS_H
#define VORN_PLATFORM_WINDOWS_WORDS_H

/* Splits line, in place, into at most max_words words, each
 * NUL-terminated inside line and stored in words; returns their number.
 * Word 0, the program, ends at the first space or tab, or when it starts
 * with a double quote at the next one, and takes no escapes.  The other
 * words are separated by spaces and tabs outside double quotes; 2n
 * backslashes before a double quote give n backslashes and the quote opens
 * or closes quoting, 2n + 1 give n and a literal quote; inside quotes a
 * doubled quote gives one; other backslashes are themselves. */
int split_command_line(char *line, char **words, int max_words);

#endif
