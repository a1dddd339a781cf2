#include "run/stamp.h"

#include "common/constants.h"
#include "common/run_state.h"
#include "ops/ops.h"
#include "platform/platform.h"

int16_t read_patch_number(const char *target_directory)
{
    if (!directory_exists(target_directory))
        return -1;
    char path[PATH_BUFFER_SIZE];
    entry_path(path, target_directory, STAMP_FILE_NAME);
    int stamp = open_for_reading(path);
    if (stamp < 0)
        return 0;
    /* A stamp shorter than two bytes gives what it holds, the missing high
     * byte taken as zero; one that is longer gives its first two. */
    uint16_t value = 0;
    read_block(stamp, &value, 2);
    close_handle(stamp);
    return (int16_t)value;
}

/* Written under a name of its own and put in place whole, so that the
 * stamp always holds the old number or the new one. */
int write_patch_number(const char *target_directory, uint16_t number)
{
    char path[PATH_BUFFER_SIZE];
    char temp_path[PATH_BUFFER_SIZE];
    entry_path(path, target_directory, STAMP_FILE_NAME);
    entry_path(temp_path, target_directory, STAMP_TEMP_NAME);
    int stamp = create_file(temp_path, FA_HIDDEN);
    if (stamp < 0)
        return -1;
    int written = write_block(stamp, &number, 2) == 0 && run_state.transfer_count == 2;
    if (close_handle(stamp) == 0 && written && replace_file(temp_path, path) == 0)
        return 0;
    remove_file(temp_path);
    return -1;
}
