#include "common/dos_names.h"

#include <stddef.h>

#include "common/text.h"

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

int text_equal_nocase(const char *a, const char *b)
{
    while (*a != '\0' && ascii_upper(*a) == ascii_upper(*b)) {
        a++;
        b++;
    }
    return ascii_upper(*a) == ascii_upper(*b);
}

/* Length up to the last dot (all of it without one), and where the
 * extension behind that dot starts. */
static const char *split_at_last_dot(const char *name, size_t *base_length)
{
    size_t length = text_length(name);
    size_t dot = length;
    while (dot > 0 && name[dot - 1] != '.')
        dot--;
    if (dot == 0) {
        *base_length = length;
        return name + length;
    }
    *base_length = dot - 1;
    return name + dot;
}

static int part_matches(const char *pattern, size_t pattern_length, const char *name,
                        size_t name_length)
{
    size_t i;
    for (i = 0; i < pattern_length && pattern[i] != '*'; i++) {
        if (pattern[i] == '?')
            continue;
        if (i >= name_length || ascii_upper(pattern[i]) != ascii_upper(name[i]))
            return 0;
    }
    return i < pattern_length || name_length <= pattern_length;
}

int dos_name_matches(const char *pattern, const char *name)
{
    size_t pattern_base;
    size_t name_base;
    const char *pattern_extension = split_at_last_dot(pattern, &pattern_base);
    const char *name_extension = split_at_last_dot(name, &name_base);
    return part_matches(pattern, pattern_base, name, name_base) &&
           part_matches(pattern_extension, text_length(pattern_extension), name_extension,
                        text_length(name_extension));
}
