/*
 * Cuts a command line into words inside its own buffer: in reads ahead while out writes behind it,
 * so nothing is allocated and the stored pointers live as long as line. Word 0 goes by its own
 * rule, then each turn of the loop yields one more word.
 */
#include "platform/windows_words.h"

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int split_command_line(char *line, char **words, int max_words)
{
    char *in = line;
    int count = 0;
    if (max_words == 0)
        return 0;
    words[count++] = in;
    if (*in == '"') {
        words[0] = ++in;
        while (*in != '\0' && *in != '"')
            in++;
    } else {
        while (*in != '\0' && !is_blank(*in))
            in++;
    }
    if (*in != '\0')
        *in++ = '\0';
    /* Each word is written over its own text, which it never outgrows. */
    for (;;) {
        while (is_blank(*in))
            in++;
        if (*in == '\0' || count == max_words)
            return count;
        char *out = in;
        words[count++] = out;
        int quoted = 0;
        while (*in != '\0' && (quoted || !is_blank(*in))) {
            if (*in == '\\') {
                int slashes = 0;
                while (*in == '\\') {
                    slashes++;
                    in++;
                }
                if (*in != '"') {
                    while (slashes-- > 0)
                        *out++ = '\\';
                    continue;
                }
                for (int i = 0; i < slashes / 2; i++)
                    *out++ = '\\';
                // Three backslashes and a quote come out as one backslash and a quote; the even
                // case falls through with the quote unread, to switch quoting below.
                if (slashes % 2 == 1) {
                    *out++ = *in++;
                    continue;
                }
            }
            if (*in == '"') {
                if (quoted && in[1] == '"') {
                    *out++ = '"';
                    in += 2;
                } else {
                    quoted = !quoted;
                    in++;
                }
                continue;
            }
            *out++ = *in++;
        }
        // Read before the terminator is written: when nothing was dropped, out equals in and the
        // write lands on the separator itself.
        int ended = *in != '\0';
        *out = '\0';
        if (ended)
            in++;
        else
            return count;
    }
}
