#include "ops/copy.h"

#include "common/constants.h"
#include "common/run_state.h"
#include "platform/platform.h"

void build_crc_table(void)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t entry = i;
        for (int bit = 0; bit < 8; bit++)
            entry = (entry & 1) ? (entry >> 1) ^ 0xEDB88320UL : entry >> 1;
        run_state.crc_table[i] = entry;
    }
}

uint32_t crc32_accumulate(const uint8_t *bytes, uint32_t count, uint32_t crc)
{
    const uint32_t *table = run_state.crc_table;
    while (count-- > 0)
        crc = table[(crc ^ *bytes++) & 0xFF] ^ (crc >> 8);
    return crc;
}

int copy_block(uint8_t *buffer, int source, int destination, int32_t length,
               int32_t progress_origin)
{
    int32_t done = 0;
    /* Counted unsigned: the figure of a rebuilt file made of many copies may
     * pass 2^31, and it is only ever printed. */
    uint32_t figure = (uint32_t)progress_origin;
    while (done < length) {
        uint16_t chunk = (length - done <= WORK_BUFFER_SIZE)
                             ? (uint16_t)(length - done)
                             : (uint16_t)WORK_BUFFER_SIZE;
        console_print("Writing...%8ld\r", (long)(int32_t)figure);
        console_flush();
        figure += chunk;
        if (read_block(source, buffer, chunk) != 0 || run_state.transfer_count != chunk)
            return COPY_READ_FAILED;
        if (write_block(destination, buffer, chunk) != 0 || run_state.transfer_count != chunk)
            return COPY_WRITE_FAILED;
        run_state.crc_register = crc32_accumulate(buffer, chunk, run_state.crc_register);
        done += chunk;
    }
    clear_progress_line();
    return COPY_DONE;
}

void clear_progress_line(void)
{
    console_print("\r%*s\r", 79, "");
}
