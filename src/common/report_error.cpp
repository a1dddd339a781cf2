/*
 * Prints an error and settles whether the run goes on. Both report_error overloads end in
 * ask_or_stop, which returns on a yes and otherwise closes the archive and ends the process. The
 * two archive checks pass 0 for ask, so a broken archive cannot be continued.
 */
#include "common/report_error.h"

#include "common/constants.h"
#include "common/run_state.h"
#include "platform/platform.h"

/* Only 0x79 goes on: Y, Enter, Escape, function keys and the end of input
 * all stop the run. */
static void ask_or_stop(int ask)
{
    if (ask) {
        console_print("\nDo you wish to continue anyway?");
        // The question has no line feed, so it is flushed before the wait for a key.
        console_flush();
        if (read_key() == 'y')
            return;
        console_print("\n");
    }
    close_handle(run_state.archive_handle);
    end_process(EXIT_FATAL);
}

void report_error(const char *message, const char *argument, int ask)
{
    console_print("*ERROR: ");
    console_print(message, argument);
    ask_or_stop(ask);
}

void report_error(const char *message, int argument, int ask)
{
    console_print("*ERROR: ");
    console_print(message, argument);
    ask_or_stop(ask);
}

void require_archive_value(int32_t value)
{
    if (value < 0)
        report_error("Length or offset of 2 GiB or more in patch archive '%s'\n",
                     run_state.archive_path, 0);
}

void report_archive_cut_short(void)
{
    report_error("Patch archive '%s' ends inside an entry\n", run_state.archive_path, 0);
}
