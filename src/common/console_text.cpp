/*
 * Formats console text into a caller's buffer in one pass over the format. Plain characters and
 * conversions go through small put helpers that all end in put_byte, and these share one Output
 * holding the write position and its limit, so the cutting of long text is decided in a single
 * place. The terminating NUL is stored after the pass, in the byte the limit keeps free.
 */
#include "common/console_text.h"

#include "common/text.h"

typedef struct Output {
    char *next;
    char *last; /* the byte kept for the NUL */
    int text_mode;
} Output;

static void put_byte(Output *out, char c)
{
    // Once next reaches last it stays there, so every later byte is dropped as well and the caller
    // is not told.
    if (out->next < out->last)
        *out->next++ = c;
}

/* In text mode a line feed goes out behind a carriage return. */
static void put_char(Output *out, char c)
{
    // The pair is stored byte by byte: with one place left, the carriage return stays and the line
    // feed is cut.
    if (c == '\n' && out->text_mode)
        put_byte(out, '\r');
    put_byte(out, c);
}

static void put_padding(Output *out, char pad, int count)
{
    // A count of zero or less writes nothing, so callers pass width minus length without a check.
    for (; count > 0; count--)
        put_byte(out, pad);
}

static void put_number(Output *out, unsigned long magnitude, int negative, unsigned base, int width,
                       char pad)
{
    char digits[24];
    int count = 0;
    // Runs at least once, so that 0 gives one digit. Digits come out lowest first and are written
    // back in reverse below.
    do {
        digits[count++] = "0123456789abcdef"[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    // negative is 1 or 0 and takes one column: -42 with %05d leaves 5 - 2 - 1 = 2 zeros, giving
    // -0042.
    int padding = width - count - negative;
    /* Zeros go between the sign and the digits, spaces in front of both. */
    if (pad == ' ')
        put_padding(out, pad, padding);
    if (negative)
        put_byte(out, '-');
    if (pad == '0')
        put_padding(out, pad, padding);
    while (count > 0)
        put_byte(out, digits[--count]);
}

size_t format_console_text(char *buffer, size_t size, const char *format, va_list arguments,
                           int line_ends)
{
    Output out = {buffer, buffer + size - 1, line_ends == CR_LF};
    for (const char *p = format; *p != '\0'; p++) {
        if (*p != '%') {
            put_char(&out, *p);
            continue;
        }
        p++;
        char pad = ' ';
        if (*p == '0') {
            pad = '0';
            p++;
        }
        int width = 0;
        if (*p == '*') {
            width = va_arg(arguments, int);
            p++;
        }
        for (; *p >= '0' && *p <= '9'; p++)
            width = width * 10 + (*p - '0');
        int is_long = 0;
        if (*p == 'l') {
            is_long = 1;
            p++;
        }
        switch (*p) {
        case 'd': {
            long value = is_long ? va_arg(arguments, long) : va_arg(arguments, int);
            /* Taken modulo the width of unsigned long, so that the most
             * negative value needs no larger type. */
            unsigned long magnitude = (unsigned long)value;
            if (value < 0)
                magnitude = 0UL - magnitude;
            put_number(&out, magnitude, value < 0, 10, width, pad);
            break;
        }
        case 'x': {
            unsigned long value =
                is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned int);
            put_number(&out, value, 0, 16, width, pad);
            break;
        }
        case 's': {
            const char *text = va_arg(arguments, const char *);
            // Pads with spaces even under the 0 flag. The width counts the text's own bytes, not
            // carriage returns added on output.
            put_padding(&out, ' ', width - (int)text_length(text));
            for (; *text != '\0'; text++)
                put_char(&out, *text);
            break;
        }
        // Stepping back lets the loop's own p++ land on the NUL again; without it the loop would
        // run past the format's end.
        case '\0':
            p--; /* a lone % at the end */
            break;
        // %% arrives here, and so does an unknown letter, which is printed without its flag and
        // width.
        default:
            put_char(&out, *p);
        }
    }
    *out.next = '\0';
    return (size_t)(out.next - buffer);
}
