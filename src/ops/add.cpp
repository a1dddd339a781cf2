#include "ops/ops.h"

#include "common/constants.h"
#include "common/report_error.h"
#include "common/run_state.h"
#include "common/text.h"
#include "ops/copy.h"
#include "platform/platform.h"

static int is_separator(char c)
{
    return c == '\\' || c == '/';
}

/* Makes every directory on the file's path that cannot be entered, outermost
 * first, so that each is made after its parent.  Each prefix is tried from
 * the directory that was current when the walk began, so a relative target
 * directory works like an absolute one.  A separator at the start or behind
 * a drive's colon names a root and ends no prefix; the last component is
 * the file itself.  DOS's file services take `/` as well as `\`, so both
 * end a prefix. */
static void make_missing_directories(const char *path)
{
    char saved[PATH_BUFFER_SIZE];
    char prefix[PATH_BUFFER_SIZE];
    if (current_directory(saved) != 0)
        saved[0] = '\0';
    for (size_t i = 1; path[i] != '\0'; i++) {
        if (!is_separator(path[i]) || path[i - 1] == ':')
            continue;
        for (size_t k = 0; k < i; k++)
            prefix[k] = path[k];
        prefix[i] = '\0';
        if (change_directory(prefix) != 0) {
            console_print("Creating Directory: '%s'\n", prefix);
            make_directory(prefix);
        }
        change_directory(saved);
    }
}

/* The entry from its data on, written to temp_path and put in place only
 * once all of it is there, so that no moment leaves the file cut short or
 * without its old content.  1 when the file holds the entry's content at
 * the end, 0 when it does not. */
static int write_entry(uint8_t *buffer, const char *path, const char *temp_path, int32_t size,
                       ArchiveTime time)
{
    if (can_create_file(path) != 0) {
        make_missing_directories(path);
        if (can_create_file(path) != 0) {
            report_error("Cannot create file '%s'\n", path, 1);
            seek_to(run_state.archive_handle, size, SEEK_FROM_CURRENT);
            return 0;
        }
    }
    /* An empty file cannot be cut short: it is made in its place, where a
     * temp file and a rename would only cost the disk a second file. */
    const char *written = size == 0 ? path : temp_path;
    int file = create_file(written, FA_NORMAL);
    if (file < 0) {
        report_error(size == 0 ? "Cannot create file '%s'\n" : "Cannot create temp file '%s'\n",
                     written, 1);
        seek_to(run_state.archive_handle, size, SEEK_FROM_CURRENT);
        return 0;
    }

    int32_t data_start = file_position(run_state.archive_handle);
    int result = copy_block(buffer, run_state.archive_handle, file, size, 0);
    /* The last bytes may reach the file only as it closes. */
    if (close_handle(file) != 0 && result == COPY_DONE)
        result = COPY_WRITE_FAILED;
    if (result == COPY_DONE) {
        /* The time first, as for a patch: the file never stands in its
         * place with the run's own time. */
        set_file_time(written, time);
        if (written == path || replace_file(temp_path, path) == 0)
            return 1;
    }
    if (result == COPY_READ_FAILED)
        console_print("!!! Error reading patch file\n");
    else
        console_print("!!! Error writing to file: %s\n", path);
    remove_file(written);
    run_state.run_failed = 1;
    /* The copy may have stopped inside the entry's data: the next command
     * follows the whole of it. */
    pass_over(data_start, size);
    return 0;
}

void add_file(const char *target_directory, const char *name, int32_t size, ArchiveTime time)
{
    char path[PATH_BUFFER_SIZE];
    char temp_path[PATH_BUFFER_SIZE];
    entry_path(path, target_directory, name);
    entry_path(temp_path, target_directory, TEMP_FILE_NAME);

    uint8_t *buffer = (uint8_t *)allocate_work_buffer();
    if (buffer == 0)
        report_error("Cannot allocate %d bytes\n", WORK_BUFFER_SIZE, 0);
    if (!write_entry(buffer, path, temp_path, size, time))
        run_state.run_incomplete = 1;
    release_work_buffer(buffer);
}
