/* The parts of the DOS backend that are plain computation: the time-zone
 * rules behind file times, and the command tail's words.  They touch no DOS service, so the very
 * same source also builds natively, where the tests call it directly. */
#ifndef VORN_PLATFORM_DOS_PURE_H
#define VORN_PLATFORM_DOS_PURE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

/* ---- time zone and file times ------------------------------------------ */

/* A zone as DOS runtimes take it from the TZ variable: the standard time's
 * offset west of UTC, and whether daylight saving applies. */
typedef struct TimeZone {
    int32_t west_seconds;
    uint8_t has_daylight;
} TimeZone;

/* Reads a TZ value of the form SSS[+|-]h[h][DDD...]: three letters naming
 * the standard zone, its hours west of UTC (0 to 23, negative east of it),
 * and optionally the letters naming the daylight zone (at least three;
 * whatever follows them is not read).  Anything else, and an absent value (a
 * null pointer), gives the default EST5EDT; the result then is -1,
 * otherwise 0. */
int parse_time_zone(const char *text, TimeZone *zone);

/* A DOS file time: date (years since 1980 << 9 | month << 5 | day) and
 * time (hours << 11 | minutes << 5 | seconds / 2). */
typedef struct DosFileTime {
    uint16_t date;
    uint16_t time;
} DosFileTime;

/* The DOS date and time of a civil time given as seconds since 1970-01-01
 * 00:00:00 of the same clock.  Times before 1980-01-01 00:00:00, which DOS
 * cannot store, give that earliest time; odd seconds are dropped. */
DosFileTime dos_time_of_local(uint32_t local_seconds);

/* The local DOS file time of an ArchiveTime (seconds since 1970-01-01
 * 00:00:00 UTC) in zone.  Daylight saving, when the zone has it, follows
 * the United States' rules, as DOS runtimes applied them to every zone:
 *   before 1987: last Sunday of April to last Sunday of October,
 *   1987-2006:   first Sunday of April to last Sunday of October,
 *   from 2007:   second Sunday of March to first Sunday of November,
 * one hour ahead from 2:00 standard time on the first day until 2:00
 * daylight time on the last. */
DosFileTime dos_time_of_archive(int32_t archive_time, const TimeZone *zone);

/* ---- command line -------------------------------------------------------- */

/* Splits the command tail as the program segment prefix holds it (a length
 * byte, the text, a carriage return; 128 bytes) into words at spaces and
 * tabs, in place: each word is NUL-terminated inside tail and stored in
 * words, at most max_words of them.  The text ends at the length (at most
 * 126) or at a carriage return, whichever comes first.  Returns the number
 * of words. */
int split_command_tail(char *tail, char **words, int max_words);

#endif
