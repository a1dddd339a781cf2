/* The patcher's entry routine: the whole run over the archive behind the
 * program.  argv[0] is the program's own path, opened as the archive;
 * with exactly one argument, that argument is the target directory,
 * without one the current directory is, and two or more stop the run.
 * Returns the exit status of a run that completes: 0 when every entry took
 * effect, EXIT_INCOMPLETE otherwise; fatal stops end the process
 * themselves. */
#ifndef VORN_RUN_ENTRY_H
#define VORN_RUN_ENTRY_H

int patcher_entry(int argc, char **argv);

#endif
