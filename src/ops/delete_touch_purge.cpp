#include "ops/ops.h"

#include "common/constants.h"
#include "common/dos_names.h"
#include "common/report_error.h"
#include "common/run_state.h"
#include "common/text.h"
#include "platform/platform.h"

void delete_file(const char *target_directory, const char *name)
{
    char path[PATH_BUFFER_SIZE];
    entry_path(path, target_directory, name);
    if (remove_file(path) == 0) {
        console_print("Delete: %s\n", name);
        return;
    }
    /* A file that is gone already is what the entry asks for; one that is
     * still there (read-only, or what is no file at all) is not, nor is a
     * name the run cannot look for. */
    if (!no_file_at(path))
        run_state.run_incomplete = 1;
}

void touch_file(const char *target_directory, const char *name, ArchiveTime time)
{
    char path[PATH_BUFFER_SIZE];
    entry_path(path, target_directory, name);
    if (set_file_time(path, time) != 0)
        run_state.run_incomplete = 1;
}

int purge_spares(const char *name)
{
    size_t length = text_length(name);
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return 1;
    if (length >= 7 && text_equal_nocase(name + length - 4, ".VOR"))
        return 1;
    return text_equal_nocase(name, STAMP_FILE_NAME);
}

void purge_files(const char *target_directory, const char *pattern)
{
    char search[PATH_BUFFER_SIZE];
    char subdirectory[PATH_BUFFER_SIZE];
    char removal[PATH_BUFFER_SIZE];
    entry_path(search, target_directory, pattern);

    /* The pattern's directory part, up to and including its last separator;
     * the search accepts `/` as well as `\`, so the cut does too. */
    size_t cut = 0;
    for (size_t i = 0; pattern[i] != '\0'; i++)
        if (pattern[i] == '\\' || pattern[i] == '/')
            cut = i + 1;
    for (size_t i = 0; i < cut; i++)
        subdirectory[i] = pattern[i];
    subdirectory[cut] = '\0';

    /* A directory the run may not list may hold matches it cannot
     * remove. */
    FindRecord record;
    int found = find_first(search, 0, &record);
    if (found == FIND_DENIED)
        run_state.run_incomplete = 1;
    if (found != 0)
        return;
    do {
        if (purge_spares(record.name))
            continue;
        /* The removal path always puts a `\` behind the target directory,
         * even one that ends in `\`.  An empty target directory is the
         * current one, where the search ran: a leading `\` would name the
         * root of the drive instead. */
        removal[0] = '\0';
        if (target_directory[0] != '\0' &&
            (text_append(removal, sizeof removal, target_directory) != 0 ||
             text_append(removal, sizeof removal, "\\") != 0))
            report_error("Path of '%s' is too long\n", record.name, 0);
        if (text_append(removal, sizeof removal, subdirectory) != 0 ||
            text_append(removal, sizeof removal, record.name) != 0)
            report_error("Path of '%s' is too long\n", record.name, 0);
        if (remove_file(removal) == 0)
            console_print("Delete: %s\n", record.name);
        else
            run_state.run_incomplete = 1;
    } while (find_next(&record) == 0);
}
