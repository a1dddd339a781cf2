/* The stub's start-up: the program's own full path as word 0, then the
 * run. */
#include "platform/platform.h"
#include "run/entry.h"

int main(int argc, char **argv)
{
    argv[0] = (char *)program_path(argc > 0 ? argv[0] : "");
    return patcher_entry(argc, argv);
}
