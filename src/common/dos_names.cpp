/*
 * Compares, splits and checks DOS names byte by byte, with no state and no allocation. Letter case
 * is folded through ascii_upper wherever two texts are compared. The wildcard match cuts pattern
 * and name at their last dot and compares the halves separately, while the 8.3 check cuts at the
 * first dot and reports the first rule broken, in a fixed order that its later steps rely on.
 */
#include "common/dos_names.h"

#include <stddef.h>

#include "common/text.h"

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

int text_equal_nocase(const char *a, const char *b)
{
    // Testing only a for its end is enough: a shorter b stops the loop by its NUL, and the final
    // comparison tells whether both ended together.
    while (*a != '\0' && ascii_upper(*a) == ascii_upper(*b)) {
        a++;
        b++;
    }
    return ascii_upper(*a) == ascii_upper(*b);
}

size_t last_component(const char *path)
{
    size_t cut = 0;
    for (size_t i = 0; path[i] != '\0'; i++)
        if (path[i] == '\\' || path[i] == '/' || path[i] == ':')
            cut = i + 1;
    return cut;
}

/* Length up to the last dot (all of it without one), and where the
 * extension behind that dot starts. */
static const char *split_at_last_dot(const char *name, size_t *base_length)
{
    size_t length = text_length(name);
    size_t dot = length;
    // Ends one past the last dot: README.TXT gives dot 7, so a base of 6 and an extension starting
    // at index 7.
    while (dot > 0 && name[dot - 1] != '.')
        dot--;
    if (dot == 0) {
        *base_length = length;
        // The name's own NUL serves as an empty extension, which a * matches; so *.* also finds
        // README.
        return name + length;
    }
    *base_length = dot - 1;
    return name + dot;
}

static int part_matches(const char *pattern, size_t pattern_length, const char *name,
                        size_t name_length)
{
    size_t i;
    // Only the pattern up to its first * counts; what follows the * in the same part is ignored,
    // so A*B matches AC.
    for (i = 0; i < pattern_length && pattern[i] != '*'; i++) {
        if (pattern[i] == '?')
            continue;
        if (i >= name_length || ascii_upper(pattern[i]) != ascii_upper(name[i]))
            return 0;
    }
    // Stopping early means a * was met and takes the rest. Otherwise the name may not be longer
    // than the pattern; it can be shorter only where ? stood, as AB? matches AB.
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

static int is_name_character(char c)
{
    static const char signs[] = "!#$%&'()-@^_`{}~";
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return 1;
    for (const char *s = signs; *s != '\0'; s++)
        if (*s == c)
            return 1;
    return 0;
}

/* 1 when the length bytes of text are the device name, case aside. */
static int names_device(const char *text, size_t length, const char *device)
{
    size_t i = 0;
    // Only text is folded, so the device names in the tables must be upper case.
    while (i < length && device[i] != '\0' && ascii_upper(text[i]) == device[i])
        i++;
    return i == length && device[i] == '\0';
}

int dos_name_check(const char *component, size_t length, size_t *detail)
{
    static const char *const devices[] = {"AUX", "CLOCK$", "CON", "NUL", "PRN"};
    static const char *const numbered[] = {"COM", "LPT"};
    size_t dot = 0;
    while (dot < length && component[dot] != '.')
        dot++;
    size_t extension = dot < length ? length - dot - 1 : 0;
    // Comes before the dot count, so an empty component, a single dot and two dots are all
    // reported as having no base.
    if (dot == 0)
        return DOS_NAME_NO_BASE;
    for (size_t i = dot + 1; i < length; i++)
        if (component[i] == '.')
            return DOS_NAME_TWO_DOTS;
    if (dot < length && extension == 0)
        return DOS_NAME_ENDS_IN_DOT;
    if (dot > 8) {
        *detail = dot;
        return DOS_NAME_LONG_BASE;
    }
    if (extension > 3) {
        *detail = extension;
        return DOS_NAME_LONG_EXTENSION;
    }
    for (size_t i = 0; i < length; i++) {
        // The dot itself is no name character and is skipped; a second one was ruled out above.
        if (i != dot && !is_name_character(component[i])) {
            *detail = i;
            return DOS_NAME_BAD_BYTE;
        }
    }
    // Only the base is compared, so nul.txt is a device too.
    for (size_t i = 0; i < sizeof devices / sizeof devices[0]; i++)
        if (names_device(component, dot, devices[i]))
            return DOS_NAME_DEVICE;
    // dot == 4 is tested first, so component[3] is read only where the base has it. COM1.TXT is
    // refused, COM0 and COM10 are not.
    for (size_t i = 0; i < sizeof numbered / sizeof numbered[0]; i++)
        if (dot == 4 && names_device(component, 3, numbered[i]) && component[3] >= '1' &&
            component[3] <= '9')
            return DOS_NAME_DEVICE;
    return DOS_NAME_OK;
}
