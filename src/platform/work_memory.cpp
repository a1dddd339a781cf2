/* The work memory of the DOS and Windows backends: room for one block, as
 * in the DOS memory the patcher was sized for, so that a buffer not given
 * back shows as the next allocation failing.  On DOS it lies in the
 * program's own segment.  (The Linux backend keeps its own, behind its
 * test seams.) */
#include "platform/platform.h"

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
