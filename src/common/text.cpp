/*
 * Measures, copies and joins NUL-terminated texts in buffers of a given size. The two path
 * builders chain text_copy and text_append and give up at the first piece that does not fit, when
 * result may already hold the pieces before it.
 */
#include "common/text.h"

size_t text_length(const char *text)
{
    size_t n = 0;
    while (text[n] != '\0')
        n++;
    return n;
}

int text_copy(char *buffer, size_t size, const char *text)
{
    size_t n = text_length(text);
    if (n >= size) {
        if (size > 0)
            buffer[0] = '\0';
        return -1;
    }
    for (size_t i = 0; i <= n; i++)
        buffer[i] = text[i];
    return 0;
}

int text_append(char *buffer, size_t size, const char *text)
{
    size_t used = text_length(buffer);
    size_t n = text_length(text);
    // Equality is refused too, since the NUL needs a byte: 5 used and 3 more need a size of 9.
    if (used + n >= size)
        return -1;
    for (size_t i = 0; i <= n; i++)
        buffer[used + i] = text[i];
    return 0;
}

int search_all_pattern(char *result, size_t size, const char *dir)
{
    size_t length = text_length(dir);
    // An empty dir counts as ending in a separator, so the result is "*.*" alone.
    char last = length > 0 ? dir[length - 1] : '\\';
    const char *separator = (last == '\\' || last == '/' || last == ':') ? "" : "\\";
    if (text_copy(result, size, dir) != 0 || text_append(result, size, separator) != 0)
        return -1;
    return text_append(result, size, "*.*");
}

int join_path(char *result, size_t size, const char *dir, const char *name)
{
    if (dir == NULL || dir[0] == '\0')
        return text_copy(result, size, name);
    if (text_copy(result, size, dir) != 0)
        return -1;
    if (dir[text_length(dir) - 1] != '\\' && text_append(result, size, "\\") != 0)
        return -1;
    return text_append(result, size, name);
}
