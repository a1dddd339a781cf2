/* The Windows stub's start-up, in place of a C runtime: the command line
 * as words, main, and the process's end, through end_process as a fatal
 * stop's, so that a window of the patch's own stays either way; and the
 * few memory routines the compiler may call.  vorn.exe has the C runtime
 * and links none of this. */
#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows_words.h"

int main(int argc, char **argv);

/* A command line is at most 32767 characters; as DOS text each is one
 * byte, and a word takes at least two of them with its separator. */
enum { COMMAND_LINE_SIZE = 32768, MAX_WORDS = COMMAND_LINE_SIZE / 2 + 1 };
static char command_line[COMMAND_LINE_SIZE];
static char *words[MAX_WORDS + 1];

/* The entry point the linker is given.  The command line comes through the
 * code page the patcher reads names in, so that a target directory named
 * there is the directory the patcher's own paths name. */
extern "C" void windows_start(void)
{
    if (WideCharToMultiByte(437, 0, GetCommandLineW(), -1, command_line, sizeof command_line, NULL,
                            NULL) == 0)
        command_line[0] = '\0';
    int count = split_command_line(command_line, words, MAX_WORDS);
    words[count] = NULL;
    end_process(main(count, words));
}

extern "C" {
/* GCC's Windows targets call this from main to run static constructors;
 * the patcher has none. */
void __main(void)
{
}

void *memcpy(void *destination, const void *source, size_t count)
{
    unsigned char *d = (unsigned char *)destination;
    const unsigned char *s = (const unsigned char *)source;
    for (; count > 0; count--)
        *d++ = *s++;
    return destination;
}

void *memmove(void *destination, const void *source, size_t count)
{
    unsigned char *d = (unsigned char *)destination;
    const unsigned char *s = (const unsigned char *)source;
    if ((uintptr_t)d - (uintptr_t)s >= count)
        return memcpy(destination, source, count);
    /* An overlap with the source in front: copy from the end backwards. */
    while (count > 0) {
        count--;
        d[count] = s[count];
    }
    return destination;
}

void *memset(void *destination, int value, size_t count)
{
    unsigned char *d = (unsigned char *)destination;
    for (; count > 0; count--)
        *d++ = (unsigned char)value;
    return destination;
}

int memcmp(const void *a, const void *b, size_t count)
{
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (; count > 0; count--, p++, q++)
        if (*p != *q)
            return *p - *q;
    return 0;
}
}
