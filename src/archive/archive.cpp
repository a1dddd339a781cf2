/*
 * Reads fields and names through the archive handle in run_state, whose file position carries the
 * reading order from one call to the next. read_counted_name builds on read_field and lets
 * name_stays_inside judge the text last.
 */
#include "archive/archive.h"

#include "common/constants.h"
#include "common/run_state.h"
#include "platform/platform.h"

int read_field(void *field, uint16_t width)
{
    if (read_block(run_state.archive_handle, field, width) != 0)
        return -1;
    // A read that succeeds can still deliver fewer bytes at the end of the archive, so the count
    // must match too.
    return run_state.transfer_count == width ? 0 : -1;
}

void pass_over(int32_t start, int32_t length)
{
    int32_t consumed = file_position(run_state.archive_handle) - start;
    // A position outside the range, or already at its end, is left as it is.
    if (consumed >= 0 && consumed < length)
        seek_to(run_state.archive_handle, length - consumed, SEEK_FROM_CURRENT);
}

static int is_separator(char c)
{
    return c == '\\' || c == '/';
}

int name_stays_inside(const char *name)
{
    if (is_separator(name[0]))
        return 0;
    if (name[0] != '\0' && name[1] == ':')
        return 0;
    const char *component = name;
    for (const char *p = name;; p++) {
        if (*p == '\0' || is_separator(*p)) {
            // Only a whole component of two dots is refused: "A\.." fails, "A\..B" passes.
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return 0;
            if (*p == '\0')
                return 1;
            component = p + 1;
        }
    }
}

int read_counted_name(char *buffer, uint16_t *length)
{
    uint16_t n = 0;
    if (read_field(&n, 2) != 0)
        return NAME_CUT_SHORT;
    *length = n;
    if (n == 0 || n > COUNTED_NAME_SIZE)
        return NAME_MALFORMED;
    if (read_field(buffer, n) != 0)
        return NAME_CUT_SHORT;
    uint16_t end = 0;
    while (end < n && buffer[end] != '\0')
        end++;
    if (end == n)
        return NAME_MALFORMED;
    return name_stays_inside(buffer) ? NAME_OK : NAME_OUTSIDE;
}
