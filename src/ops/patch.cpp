#include "ops/ops.h"

#include "common/constants.h"
#include "common/report_error.h"
#include "common/run_state.h"
#include "ops/copy.h"
#include "platform/platform.h"

/* One field of the patch list.  Cut short at the archive's end, the list
 * merely ends there; anywhere else the read failed, and what follows it
 * cannot be found: the run stops, as it does for the command loop's own
 * fields, before anything behind it is taken for a command. */
static int read_list_field(void *field, uint16_t width)
{
    if (read_field(field, width) == 0)
        return 0;
    if (!is_at_end(run_state.archive_handle))
        report_archive_cut_short();
    return -1;
}

int walk_patch_list(uint32_t *length, uint32_t *stored_crc, uint16_t *code)
{
    int ended = LIST_ENDED;
    *length = 0;
    while (!is_at_end(run_state.archive_handle)) {
        if (read_list_field(code, 2) != 0)
            return LIST_CUT_SHORT;
        if (*code == PATCH_COPY) {
            CopyOperands operands;
            if (read_list_field(&operands, sizeof operands) != 0)
                return LIST_CUT_SHORT;
            /* Passed over, the operands are discarded; applied, one of
             * 2 GiB or more stops the run, which the walk tells. */
            if (operands.offset < 0 || operands.length < 0)
                ended = LIST_ENDED_PAST_LIMIT;
            *length += (uint32_t)operands.length;
        } else if (*code == PATCH_INSERT) {
            int32_t insert_length = 0;
            if (read_list_field(&insert_length, 4) != 0)
                return LIST_CUT_SHORT;
            /* A negative length would move the archive backwards and could
             * walk the same bytes for ever. */
            if (insert_length < 0)
                return LIST_TOO_LONG;
            seek_to(run_state.archive_handle, insert_length, SEEK_FROM_CURRENT);
            *length += (uint32_t)insert_length;
        } else if (*code == PATCH_END) {
            return read_list_field(stored_crc, 4) == 0 ? ended : LIST_CUT_SHORT;
        } else {
            return LIST_ILLEGAL;
        }
    }
    return LIST_CUT_SHORT;
}

/* Ends the run where the walk found the list broken.  An illegal code is
 * told directly, not through report_error: no question could make the
 * rest of the list readable. */
static void stop_if_broken(int walked, uint16_t code)
{
    if (walked == LIST_TOO_LONG)
        require_archive_value(-1);
    if (walked == LIST_ILLEGAL) {
        console_print("*ERROR (%d): Got illegal commands %x\n", 194, (int)code);
        close_handle(run_state.archive_handle);
        end_process(EXIT_FATAL);
    }
}

int skip_patch_commands(uint32_t *length, uint32_t *stored_crc)
{
    uint16_t code = 0;
    int walked = walk_patch_list(length, stored_crc, &code);
    stop_if_broken(walked, code);
    return walked;
}

/* Passes over the rest of a list whose file is not rebuilt. */
static void pass_over_list(void)
{
    uint32_t length;
    uint32_t stored_crc;
    skip_patch_commands(&length, &stored_crc);
}

/* 1 when the open file holds length bytes whose CRC register is
 * stored_crc: what the patch rebuilds.  An earlier run that was cut off
 * after it had replaced the file leaves it so, and the patch then cannot
 * be applied to it; this is looked at only on those paths, so that a clean
 * run reads no file twice. */
static int holds_new_content(uint8_t *buffer, int file, uint32_t length, uint32_t stored_crc)
{
    uint32_t crc;
    return (uint32_t)file_length(file) == length && crc_of_file(buffer, file, &crc) == 0 &&
           crc == stored_crc;
}

/* Says what the Patch came to, in run_state.patch_outcome; 0, the file
 * left short of its new content, for the paths that end there. */
static int came_to(uint8_t outcome)
{
    run_state.patch_outcome = outcome;
    return 0;
}

/* The file counts as patched: it takes its new time. */
static int already_up_to_date(const char *target_path, ArchiveTime time)
{
    console_print("'%s' is already up to date\n", target_path);
    run_state.patch_outcome = OUTCOME_UP_TO_DATE;
    return set_file_time(target_path, time) == 0 || came_to(OUTCOME_UNTIMED);
}

/* The archive ended before the list did: the file cannot be checked, and
 * the run must not count as a clean one.  0, the entry left short. */
static int list_cut_short(void)
{
    console_print("!!! Patch list cut short by the end of the archive\n");
    run_state.run_failed = 1;
    return came_to(OUTCOME_CUT_SHORT);
}

/* The sub-command list up to PATCH_END, building the new file in temp.
 * Returns 1 with *stored_crc set when PATCH_END was read; 0 when the list
 * was abandoned (a failed copy, or the archive ended first).  *written
 * counts the bytes of the sub-commands that completed. */
static int build_new_file(uint8_t *buffer, int old_file, int temp, const char *temp_path,
                          uint32_t *stored_crc, uint32_t *written)
{
    int archive = run_state.archive_handle;
    *written = 0;
    run_state.crc_register = 0xFFFFFFFFUL;
    while (!is_at_end(archive)) {
        uint16_t code = 0;
        int32_t length = 0;
        int result = COPY_DONE;
        if (read_list_field(&code, 2) != 0)
            break;
        if (code == PATCH_COPY) {
            CopyOperands operands;
            if (read_list_field(&operands, sizeof operands) != 0)
                break;
            require_archive_value(operands.offset);
            require_archive_value(operands.length);
            length = operands.length;
            seek_to(old_file, operands.offset, SEEK_FROM_START);
            result = copy_block(buffer, old_file, temp, length, (int32_t)*written);
        } else if (code == PATCH_INSERT) {
            if (read_list_field(&length, 4) != 0)
                break;
            require_archive_value(length);
            int32_t data_start = file_position(archive);
            result = copy_block(buffer, archive, temp, length, (int32_t)*written);
            if (result != COPY_DONE)
                pass_over(data_start, length);
        } else if (code == PATCH_END) {
            if (read_list_field(stored_crc, 4) != 0)
                break;
            return 1;
        } else if (code <= CMD_END) {
            report_error("Bad ending to patch list ($%04x)\n", code, 0);
        } else {
            report_error("Got illegal commands $%04x\n", code, 0);
        }

        if (result != COPY_DONE) {
            if (result == COPY_READ_FAILED)
                console_print("!!! Error reading patch file\n");
            else
                console_print("!!! Error writing to file: %s\n", temp_path);
            run_state.run_failed = 1;
            pass_over_list();
            static_assert(OUTCOME_WRITE_FAILED - OUTCOME_READ_FAILED ==
                              COPY_WRITE_FAILED - COPY_READ_FAILED,
                          "the outcomes of a failed copy in the order of copy_block's results");
            return came_to((uint8_t)(result - COPY_READ_FAILED + OUTCOME_READ_FAILED));
        }
        *written += (uint32_t)length;
    }
    return list_cut_short();
}

/* The whole entry from its patch header on.  1 when the file holds its new
 * content at the end, 0 when the entry leaves it short of that; what it
 * came to in run_state.patch_outcome. */
static int apply_patch(uint8_t *buffer, const char *temp_path, const char *target_path)
{
    /* Read before the old file is looked at, so that every later path finds
     * the archive at the first sub-command. */
    PatchHeader header;
    if (read_list_field(&header, sizeof header) != 0)
        return list_cut_short();
    require_archive_value(header.old_length);

    int old_file = open_for_reading(target_path);
    if (old_file < 0) {
        console_print("Cannot open '%s' for patching\n", target_path);
        pass_over_list();
        return came_to(OUTCOME_NOT_OPENED);
    }
    uint32_t length;
    uint32_t stored_crc;
    int32_t actual_length = file_length(old_file);
    if (actual_length != header.old_length) {
        uint16_t code = 0;
        int walked = walk_patch_list(&length, &stored_crc, &code);
        int patched =
            walked == LIST_ENDED && holds_new_content(buffer, old_file, length, stored_crc);
        close_handle(old_file);
        if (patched)
            return already_up_to_date(target_path, header.new_time);
        console_print("*WARNING: Can't patch (size changed from %ld to %ld)\n",
                      (long)header.old_length, (long)actual_length);
        stop_if_broken(walked, code);
        return came_to(OUTCOME_SIZE_CHANGED);
    }

    int temp = create_file(temp_path, FA_NORMAL);
    if (temp < 0) {
        close_handle(old_file);
        report_error("Cannot create temp file '%s'\n", temp_path, 1);
        pass_over_list();
        return came_to(OUTCOME_TEMP_REFUSED);
    }

    int complete = build_new_file(buffer, old_file, temp, temp_path, &stored_crc, &length);
    /* A patch that keeps its file's length rebuilds the wrong bytes from a
     * file that holds the new ones already. */
    int patched = complete && stored_crc != run_state.crc_register &&
                  holds_new_content(buffer, old_file, length, stored_crc);
    close_handle(old_file);
    /* The last bytes may reach the temp file only as it closes; a file
     * short of them must never take the old one's place. */
    if (close_handle(temp) != 0 && complete && !patched) {
        console_print("!!! Error writing to file: %s\n", temp_path);
        run_state.run_failed = 1;
        complete = came_to(OUTCOME_WRITE_FAILED);
    }

    if (patched || !complete) {
        remove_file(temp_path);
        return patched && already_up_to_date(target_path, header.new_time);
    }
    if (stored_crc != run_state.crc_register) {
        console_print("Crc Check Failed... patch unsuccessful\n");
        console_print("Patched Crc %8lx != %8lx\n", (unsigned long)run_state.crc_register,
                      (unsigned long)stored_crc);
        run_state.run_failed = 1;
        remove_file(temp_path);
        return came_to(OUTCOME_CRC_FAILED);
    }
    if (run_state.run_failed) {
        /* Something failed earlier in this run: no file is replaced any
         * more, although each is still built and checked. */
        console_print("!!! '%s' not replaced, as an earlier entry failed\n", target_path);
        remove_file(temp_path);
        return came_to(OUTCOME_KEPT);
    }
    /* The rebuilt file has its time before it takes the old one's place, so
     * that no moment leaves the new content with the run's own time.  A
     * target that cannot be given up keeps its content, and the rebuilt
     * file stays in the temp file. */
    set_file_time(temp_path, header.new_time);
    if (replace_file(temp_path, target_path) != 0) {
        console_print("*WARNING (%d): Cannot delete '%s'\n", 477, target_path);
        return came_to(OUTCOME_NOT_PUT);
    }
    run_state.patch_outcome = OUTCOME_PATCHED;
    return 1;
}

void patch_file(const char *target_directory, const char *name)
{
    char temp_path[PATH_BUFFER_SIZE];
    char target_path[PATH_BUFFER_SIZE];
    entry_path(temp_path, target_directory, TEMP_FILE_NAME);
    entry_path(target_path, target_directory, name);

    uint8_t *buffer = (uint8_t *)allocate_work_buffer();
    if (buffer == 0)
        report_error("Cannot allocate %d kbytes for patching\n", WORK_BUFFER_SIZE / 1024, 0);
    if (!apply_patch(buffer, temp_path, target_path))
        run_state.run_incomplete = 1;
    release_work_buffer(buffer);
}
