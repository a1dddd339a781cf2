/* The platform calls the DOS and Windows backends give in the same words,
 * over their own find_first.  (The Linux backend has its own, behind its
 * test seams.) */
#include "platform/platform.h"

#include "common/text.h"

int directory_exists(const char *dir)
{
    char pattern[PATH_BUFFER_SIZE];
    FindRecord record;
    if (search_all_pattern(pattern, sizeof pattern, dir) != 0)
        return 0;
    return find_first(pattern, FA_HIDDEN | FA_SYSTEM | FA_DIRECTORY, &record) == 0;
}

/* Room for one block, as in the DOS memory the patcher was sized for, so
 * that a buffer not given back shows as the next allocation failing; on DOS
 * it lies in the program's own segment. */
alignas(16) static unsigned char work_memory[WORK_BUFFER_SIZE];
static int work_memory_taken;

void *allocate_work_buffer(void)
{
    if (work_memory_taken)
        return 0;
    work_memory_taken = 1;
    return work_memory;
}

void release_work_buffer(void *buffer)
{
    if (buffer == work_memory)
        work_memory_taken = 0;
}
