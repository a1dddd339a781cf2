/* Test seams of the Linux backend, compiled in only when the backend is
 * built with VORN_PLATFORM_SEAMS (the library vorn_platform_native_seams);
 * the stub and vorn never have them.  In the manner of a test VFS they sit
 * behind the platform interface, so the core runs unchanged above them. */
#ifndef VORN_PLATFORM_NATIVE_SEAMS_H
#define VORN_PLATFORM_NATIVE_SEAMS_H

#if !defined(VORN_PLATFORM_SEAMS)
#error "native_seams.h is for builds of the backend with VORN_PLATFORM_SEAMS"
#endif

/* What end_process does instead of ending the process: the handler must
 * not return (a test longjmps back to where it started the run).  A null
 * handler restores the normal end. */
typedef void (*EndHandler)(int status);
void set_end_handler(EndHandler handler);

/* The kinds of platform call that can be made to fail. */
typedef enum FaultKind {
    FAULT_READ,     /* read_block: a short read (count 0) */
    FAULT_WRITE,    /* write_block: a short write, as on a full disk */
    FAULT_CREATE,   /* create_file fails */
    FAULT_OPEN,     /* open_for_reading fails */
    FAULT_REMOVE,   /* remove_file fails */
    FAULT_RENAME,   /* rename_file / replace_file fails */
    FAULT_SET_TIME, /* set_file_time fails */
    FAULT_ALLOCATE, /* allocate_work_buffer gives nothing */
    FAULT_KINDS
} FaultKind;

/* The nth call (counted from 1, from the last reset) of kind fails; with
 * persistent, that call and every later one of that kind. */
void set_fault(FaultKind kind, unsigned nth, int persistent);

/* At the nth platform call of any kind (counted from 1), end the process
 * at once with _exit, as a crash or power cut would: nothing flushed,
 * nothing closed, no lock released by the program itself. */
void set_crash_at(unsigned nth);

/* The last system call of the layer that failed since the last reset, as
 * a line of text: its number, the host path being worked on, and errno's
 * text; empty when none failed. */
const char *last_failure(void);

/* Calls made since the last reset: of one kind, and of any kind. */
unsigned fault_calls(FaultKind kind);
unsigned platform_calls(void);

/* Forgets faults, counters and the end handler; closes every handle the
 * backend still has open and releases the work buffer, so that the next
 * run in the same process starts clean.  Returns how many handles were
 * still open and whether the work buffer was still taken (open handles +
 * 1000 * taken), which a test expects to be 0 after a run that returned
 * normally. */
unsigned reset_platform(void);

#endif
