#include "run/entry.h"

#include "archive/archive.h"
#include "common/constants.h"
#include "common/report_error.h"
#include "common/run_state.h"
#include "common/text.h"
#include "ops/copy.h"
#include "ops/ops.h"
#include "platform/platform.h"
#include "run/recover.h"
#include "run/stamp.h"

/* The notice behind the product name on the banner line. */
#define MAKER_NOTICE " 1.0 - (c) 2026 the Vorn developers"

// Fills buffer with the next entry's name. Callers use it without a test of their own, because
// each result but NAME_OK ends in a report that stops the run.
static void read_entry_name(char *buffer)
{
    uint16_t length = 0;
    switch (read_counted_name(buffer, &length)) {
    case NAME_OK:
        return;
    case NAME_CUT_SHORT:
        report_archive_cut_short();
        return;
    case NAME_MALFORMED:
        report_error("Bad name in patch archive (length %d)\n", length, 0);
        return;
    default:
        report_error("Name '%s' leaves the target directory\n", buffer, 0);
        return;
    }
}

static void read_operand(void *field, uint16_t width)
{
    if (read_field(field, width) != 0)
        report_archive_cut_short();
}

/* A second directory would be ignored, and the patch applied to the first
 * alone or to the wrong one: nothing is changed before the user says which
 * one is meant. */
static void choose_target_directory(int argc, char **argv, char *target)
{
    if (argc > 2)
        report_error("Give one target directory only, not also '%s'\n", argv[2], 0);
    if (argc == 2) {
        if (text_copy(target, PATH_BUFFER_SIZE, argv[1]) != 0)
            report_error("Path of '%s' is too long\n", argv[1], 0);
    } else if (current_directory(target) != 0) {
        report_error("Cannot find directory '%s'\n", ".", 0);
    }
}

// A stamp of 0 lets any patch through; otherwise the patch must be the very next one, so a stamp
// of 4 admits only patch 5.
static void apply_patch_number_gate(const char *target, uint16_t patch_number)
{
    int16_t stamp = read_patch_number(target);
    if (stamp == -1)
        report_error("Cannot find directory '%s'\n", target, 0);
    // The cast brings numbers above 32767 back: a stored 40000 reads as -25536, and one more than
    // that becomes 40001.
    uint16_t next = (uint16_t)(stamp + 1);
    if (stamp != 0 && next != patch_number)
        report_error("Directory already patched, next patch will be xxxxx%03d\n", next, 1);
}

static void run_commands(const char *target, char *name)
{
    // The archive must stand at a command code on each turn. Running out of archive ends the loop
    // just as CMD_END does.
    int archive = run_state.archive_handle;
    while (!is_at_end(archive)) {
        uint16_t code = 0;
        ArchiveTime time = 0;
        int32_t size = 0;
        read_operand(&code, 2);
        switch (code) {
        case CMD_ADD:
            read_entry_name(name);
            read_operand(&time, 4);
            read_operand(&size, 4);
            require_archive_value(size);
            console_print("Add   : %s\n", name);
            add_file(target, name, size, time);
            break;
        case CMD_DELETE:
            read_entry_name(name);
            delete_file(target, name);
            break;
        case CMD_PATCH:
            read_entry_name(name);
            console_print("Patch : %s\n", name);
            // The sub-commands behind the name are left in the archive for patch_file to read.
            patch_file(target, name);
            break;
        case CMD_END:
            return;
        case CMD_TOUCH:
            read_entry_name(name);
            console_print("Touch : %s\n", name);
            read_operand(&time, 4);
            touch_file(target, name, time);
            break;
        case CMD_PURGE:
            read_entry_name(name);
            purge_files(target, name);
            break;
        default:
            report_error("Got illegal command %x\n", code, 0);
        }
    }
}

int patcher_entry(int argc, char **argv)
{
    char name[PATH_BUFFER_SIZE];
    char target[PATH_BUFFER_SIZE];
    const char *program = argv[0];

    run_state.archive_path = program;
    run_state.archive_handle = -1;
    if (text_copy(name, sizeof name, program) == 0)
        run_state.archive_handle = open_for_reading(name);
    if (run_state.archive_handle < 0) {
        console_print("*ERROR (%d): Cannot open database '%s'\n", 497, program);
        end_process(EXIT_FATAL);
    }

    /* A header cut short is no archive either: its magic or its number is
     * missing. */
    ArchiveHeader header;
    seek_to(run_state.archive_handle, ARCHIVE_OFFSET, SEEK_FROM_START);
    if (read_field(&header, sizeof header) != 0 || header.magic[0] != ARCHIVE_MAGIC_LOW ||
        header.magic[1] != ARCHIVE_MAGIC_HIGH)
        report_error("File '%s' NOT a VORN Database\n", name, 0);

    choose_target_directory(argc, argv, target);
    /* Before the stamp is read: a second run must not see a stamp the first
     * is about to rewrite, and a run waiting at the gate's question already
     * holds the directory.  Nothing has been changed yet. */
    if (enter_target_directory(target) != 0)
        report_error("Directory '%s' is being patched by another run\n", target, 0);
    apply_patch_number_gate(target, header.patch_number);

    console_print("Vorn Self Extracting Patcher" MAKER_NOTICE "\n");
    console_print("Patching Directory: '%s'\n", target);
    build_crc_table();
    run_state.run_failed = 0;
    run_state.run_incomplete = 0;
    recover_temp_file(target, name);

    run_commands(target, name);

    /* The stamp is the directory's record of its release: it is written
     * once the release is on the disk, and a run that could not write it has
     * not brought the directory where it says. */
    if (flush_changes() != 0)
        run_state.run_incomplete = 1;
    if (write_patch_number(target, header.patch_number) != 0)
        run_state.run_incomplete = 1;
    close_handle(run_state.archive_handle);
    run_state.archive_handle = -1;
    console_print("VORN Self Extraction Complete.%*s\n", 32, "");
    return run_state.run_failed || run_state.run_incomplete ? EXIT_INCOMPLETE : 0;
}
