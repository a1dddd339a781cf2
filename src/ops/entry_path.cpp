/*
 * Joins directory and name for the operations, which use the result without checking its length
 * themselves.
 */
#include "ops/ops.h"

#include "common/constants.h"
#include "common/report_error.h"
#include "common/text.h"

void entry_path(char *result, const char *target_directory, const char *name)
{
    if (join_path(result, PATH_BUFFER_SIZE, target_directory, name) != 0)
        report_error("Path of '%s' is too long\n", name, 0);
}
