#include "run/recover.h"

#include "archive/archive.h"
#include "common/constants.h"
#include "common/run_state.h"
#include "ops/copy.h"
#include "ops/ops.h"
#include "platform/platform.h"

/* The work buffer's halves: the temp file's chunk, the archive's beside it. */
enum { HALF_BUFFER = WORK_BUFFER_SIZE / 2 };

/* 1 when the file cannot be opened: the replacement took it away. */
static int is_missing(const char *path)
{
    int handle = open_for_reading(path);
    close_handle(handle);
    return handle < 0;
}

/* Reads the temp file's first length bytes (all of it, when its length was
 * checked) into run_state.crc_register, as a Patch computes its CRC.  With
 * against_archive, the archive's next length bytes must equal them too.  1
 * when everything was read (and equal); 0 otherwise. */
static int temp_holds(int temp, uint8_t *buffer, int32_t length, int against_archive)
{
    seek_to(temp, 0, SEEK_FROM_START);
    run_state.crc_register = 0xFFFFFFFFUL;
    while (length > 0) {
        uint16_t chunk = length < HALF_BUFFER ? (uint16_t)length : (uint16_t)HALF_BUFFER;
        if (read_block(temp, buffer, chunk) != 0 || run_state.transfer_count != chunk)
            return 0;
        if (against_archive) {
            if (read_field(buffer + HALF_BUFFER, chunk) != 0)
                return 0;
            for (uint16_t i = 0; i < chunk; i++)
                if (buffer[i] != buffer[HALF_BUFFER + i])
                    return 0;
        }
        run_state.crc_register = crc32_accumulate(buffer, chunk, run_state.crc_register);
        length -= chunk;
    }
    return 1;
}

/* The fields behind each code (a command's behind its name), by code;
 * NO_CODE for the codes the archive never holds.  A command's fields start
 * with its time; an Add's size and an insert's length are what they move. */
enum { NO_CODE = 0xFF };
static const uint8_t field_width[PATCH_END + 1] = {
    8, 0, sizeof(PatchHeader), NO_CODE, 4, NO_CODE, 0, NO_CODE, NO_CODE, NO_CODE,
    NO_CODE, NO_CODE, NO_CODE, NO_CODE, NO_CODE, NO_CODE, NO_CODE, NO_CODE, NO_CODE, NO_CODE,
    sizeof(CopyOperands), 4, NO_CODE, 4};

void recover_temp_file(const char *target_directory, char *name)
{
    char temp_path[PATH_BUFFER_SIZE];
    char path[PATH_BUFFER_SIZE];
    entry_path(temp_path, target_directory, TEMP_FILE_NAME);
    int temp = open_for_reading(temp_path);
    if (temp < 0)
        return;
    int archive = run_state.archive_handle;
    int32_t temp_length = file_length(temp);
    uint8_t *buffer = (uint8_t *)allocate_work_buffer();
    ArchiveTime time = 0;
    int32_t length = 0;
    int found = 0;
    /* Commands and a Patch's sub-commands have codes of their own, so one
     * loop reads both: a Patch's rebuilt length is the sum of its copies
     * and inserts, checked at its PATCH_END. */
    while (buffer != 0 && !found) {
        uint16_t code = 0;
        uint16_t name_length;
        int32_t fields[3];
        if (read_field(&code, 2) != 0 || code > PATCH_END || field_width[code] == NO_CODE ||
            (code <= CMD_PURGE && read_counted_name(name, &name_length) != NAME_OK) ||
            read_field(fields, field_width[code]) != 0)
            break;
        int32_t part = fields[code != PATCH_INSERT];
        /* A negative length is a broken archive, and would walk backwards. */
        if ((code == CMD_ADD || code == PATCH_INSERT) && part < 0)
            break;
        if (code == CMD_ADD || code == CMD_PATCH) {
            time = fields[0];
            length = 0;
        }
        if (code == CMD_ADD || code == PATCH_COPY || code == PATCH_INSERT)
            length += part;
        if (code == PATCH_INSERT)
            seek_to(archive, part, SEEK_FROM_CURRENT);
        if (code == CMD_ADD || code == PATCH_END) {
            int32_t data_start = file_position(archive);
            entry_path(path, target_directory, name);
            found = length == temp_length && is_missing(path) &&
                    temp_holds(temp, buffer, length, code == CMD_ADD) &&
                    (code == CMD_ADD || run_state.crc_register == (uint32_t)fields[0]);
            if (code == CMD_ADD)
                pass_over(data_start, length);
        }
    }
    close_handle(temp);
    if (found && rename_file(temp_path, path) == 0) {
        set_file_time(path, time);
        console_print("Recover: %s\n", name);
    }
    release_work_buffer(buffer);
    seek_to(archive, ARCHIVE_OFFSET + sizeof(ArchiveHeader), SEEK_FROM_START);
}
