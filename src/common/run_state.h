/* The process-wide state of one patch run.  Every part reads and writes it
 * directly; there is exactly one, defined in run_state.cpp. */
#ifndef VORN_COMMON_RUN_STATE_H
#define VORN_COMMON_RUN_STATE_H

#include <stdint.h>

typedef struct RunState {
    /* The open patch executable; negative while none is open. */
    int archive_handle;
    /* Bytes moved by the last read_block or write_block that succeeded. */
    uint16_t transfer_count;
    /* Raised by a failed copy or CRC check, never cleared within a run: from
     * then on no verified patch may replace its old file. */
    uint8_t run_failed;
    /* Raised by every entry that leaves its file other than the archive
     * says (run_failed raised, a file that could not be patched, added,
     * removed or re-timed, a purge that could not look), and by a stamp
     * that could not be written: the run then ends with EXIT_INCOMPLETE. */
    uint8_t run_incomplete;
    /* What the last Patch came to (OUTCOME_* of ops/ops.h). */
    uint8_t patch_outcome;
    uint32_t crc_register;
    uint32_t crc_table[256];
    /* The program path as opened, for messages about the archive itself. */
    const char *archive_path;
} RunState;

extern RunState run_state;

#endif
