#include "run/recover.h"

#include "archive/archive.h"
#include "common/constants.h"
#include "common/run_state.h"
#include "ops/copy.h"
#include "ops/ops.h"
#include "platform/platform.h"

/* The work buffer's halves: the temp file's chunk, the archive's beside it. */
enum { HALF_BUFFER = WORK_BUFFER_SIZE / 2 };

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

/* No entry of the archive but the end of its walk. */
enum { WALK_ENDS = -1 };

/* The command at the archive's position, read by the rules of the run: the
 * same codes and the same cut end the walk as end the run, and so does a
 * list the run stops in wherever it applies it (a copy of 2 GiB or more),
 * so that the recovery never takes for an entry what the run may never
 * reach.  Its
 * code, or WALK_ENDS.  For an Add and a Patch, *time and *length are its
 * new content's time and length, and for a Patch *crc is its CRC; the
 * archive then stands at an Add's data or behind the Patch. */
static int read_command(char *name, ArchiveTime *time, int32_t *length, uint32_t *crc)
{
    uint16_t code = 0;
    uint16_t name_length;
    if (read_field(&code, 2) != 0)
        return WALK_ENDS;
    switch (code) {
    case CMD_ADD:
    case CMD_DELETE:
    case CMD_PATCH:
    case CMD_TOUCH:
    case CMD_PURGE:
        break;
    default: /* CMD_END, and every code that is no command */
        return WALK_ENDS;
    }
    if (read_counted_name(name, &name_length) != NAME_OK)
        return WALK_ENDS;
    if (code == CMD_ADD && (read_field(time, 4) != 0 || read_field(length, 4) != 0 || *length < 0))
        return WALK_ENDS;
    if (code == CMD_PATCH) {
        PatchHeader header;
        uint32_t rebuilt;
        uint16_t list_code;
        if (read_field(&header, sizeof header) != 0 || header.old_length < 0 ||
            walk_patch_list(&rebuilt, crc, &list_code) != LIST_ENDED)
            return WALK_ENDS;
        *time = header.new_time;
        *length = (int32_t)rebuilt;
    }
    if (code == CMD_TOUCH && read_field(time, 4) != 0)
        return WALK_ENDS;
    return code;
}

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
    int found = 0;
    int code = CMD_ADD;
    while (buffer != 0 && !found && code != WALK_ENDS) {
        int32_t length = 0;
        uint32_t crc = 0;
        code = read_command(name, &time, &length, &crc);
        if (code != CMD_ADD && code != CMD_PATCH)
            continue;
        int32_t data_start = file_position(archive);
        entry_path(path, target_directory, name);
        found = length == temp_length && no_file_at(path) &&
                temp_holds(temp, buffer, length, code == CMD_ADD) &&
                (code == CMD_ADD || run_state.crc_register == crc);
        if (code == CMD_ADD)
            pass_over(data_start, length);
    }
    close_handle(temp);
    if (found && rename_file(temp_path, path) == 0) {
        set_file_time(path, time);
        console_print("Recover: %s\n", name);
    }
    release_work_buffer(buffer);
    seek_to(archive, ARCHIVE_OFFSET + sizeof(ArchiveHeader), SEEK_FROM_START);
}
