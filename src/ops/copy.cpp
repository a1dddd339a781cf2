/*
 * Moves file content in chunks and keeps a running CRC-32 of it. build_crc_table must run first,
 * as both loops of crc32_accumulate look up its tables. copy_block carries its CRC on in
 * run_state.crc_register, which it never resets, so a caller sets the start value and may then
 * chain several copies. crc_of_file keeps a register of its own, but its reads too overwrite
 * run_state.transfer_count.
 */
#include "ops/copy.h"

#include "common/constants.h"
#include "common/run_state.h"
#include "platform/platform.h"

/* crc_slices[k - 1][i] is the register contribution of byte i followed by
 * k zero bytes.  With them the register takes CRC_STEP bytes per step,
 * still one table lookup per byte, and the copy keeps pace with the disk. */
static uint32_t crc_slices[CRC_STEP - 1][256];

static const uint32_t *slice(int k)
{
    return k == 0 ? run_state.crc_table : crc_slices[k - 1];
}

void build_crc_table(void)
{
    uint32_t *table = run_state.crc_table;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t entry = i;
        for (int bit = 0; bit < 8; bit++)
            entry = (entry & 1) ? (entry >> 1) ^ 0xEDB88320UL : entry >> 1;
        table[i] = entry;
    }
    // Needs the finished table: the low byte of an entry may index a row above i.
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t entry = table[i];
        for (int k = 0; k < CRC_STEP - 1; k++) {
            entry = (entry >> 8) ^ table[entry & 0xFF];
            crc_slices[k][i] = entry;
        }
    }
}

static uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t crc32_accumulate(const uint8_t *bytes, uint32_t count, uint32_t crc)
{
    for (; count >= CRC_STEP; count -= CRC_STEP, bytes += CRC_STEP) {
        uint32_t next = 0;
#pragma GCC unroll 8
        for (int w = 0; w < CRC_STEP / 4; w++) {
            uint32_t word = load_le32(bytes + 4 * w) ^ (w == 0 ? crc : 0);
            // k counts the bytes of the step behind this word's first byte, so CRC_STEP must be a
            // multiple of 4. With a step of 8, word 0 would use slices 7 to 4 and word 1 slices 3
            // to 0.
            int k = CRC_STEP - 1 - 4 * w;
            next ^= slice(k)[word & 0xFF] ^ slice(k - 1)[(word >> 8) & 0xFF] ^
                    slice(k - 2)[(word >> 16) & 0xFF] ^ slice(k - 3)[word >> 24];
        }
        crc = next;
    }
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
        // Compared in 32 bits before the cast: 70000 bytes left would narrow to 4464.
        uint16_t chunk = (length - done <= WORK_BUFFER_SIZE) ? (uint16_t)(length - done)
                                                             : (uint16_t)WORK_BUFFER_SIZE;
        console_print("Writing...%8ld\r", (long)(int32_t)figure);
        console_flush();
        figure += chunk;
        // A read that meets the end early still returns 0, so the count is checked too, before the
        // write replaces it.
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

int crc_of_file(uint8_t *buffer, int handle, uint32_t *crc)
{
    uint32_t value = 0xFFFFFFFFUL;
    if (seek_to(handle, 0, SEEK_FROM_START) != 0)
        return -1;
    // A length that is an exact multiple of WORK_BUFFER_SIZE takes one more read, of 0 bytes,
    // which leaves value unchanged.
    do {
        if (read_block(handle, buffer, WORK_BUFFER_SIZE) != 0)
            return -1;
        value = crc32_accumulate(buffer, run_state.transfer_count, value);
    } while (run_state.transfer_count == WORK_BUFFER_SIZE);
    *crc = value;
    return 0;
}

void clear_progress_line(void)
{
    console_print("\r%*s\r", 79, "");
}
