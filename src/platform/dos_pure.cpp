#include "platform/dos_pure.h"

#include "common/dos_names.h"
#include "common/text.h"

/* ---- time zone and file times ------------------------------------------ */

enum { SECONDS_PER_HOUR = 3600, SECONDS_PER_DAY = 86400 };

/* 1980-01-01 00:00:00, the first time a DOS file can carry, counted from
 * 1970-01-01 00:00:00. */
#define DOS_EPOCH 315532800UL

static int is_letter(char c)
{
    c = ascii_upper(c);
    return c >= 'A' && c <= 'Z';
}

static int is_zone_name(const char *text)
{
    return is_letter(text[0]) && is_letter(text[1]) && is_letter(text[2]);
}

int parse_time_zone(const char *text, TimeZone *zone)
{
    zone->west_seconds = 5 * SECONDS_PER_HOUR;
    zone->has_daylight = 1;
    if (text == 0 || !is_zone_name(text))
        return -1;
    const char *p = text + 3;
    int32_t sign = 1;
    if (*p == '+' || *p == '-')
        sign = *p++ == '-' ? -1 : 1;
    int32_t hours = 0;
    int digits = 0;
    for (; digits < 2 && *p >= '0' && *p <= '9'; p++, digits++)
        hours = hours * 10 + (*p - '0');
    if (digits == 0 || hours > 23)
        return -1;
    /* What follows the daylight zone's letters (a rule, in later
     * conventions) is not read: the daylight rule is the one below. */
    uint8_t has_daylight = 0;
    if (*p != '\0') {
        if (!is_zone_name(p))
            return -1;
        has_daylight = 1;
    }
    zone->west_seconds = sign * hours * SECONDS_PER_HOUR;
    zone->has_daylight = has_daylight;
    return 0;
}

static uint32_t is_leap(uint32_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

static uint32_t days_in_year(uint32_t year)
{
    return 365 + is_leap(year);
}

/* month from 1 to 12 */
static uint32_t days_in_month(uint32_t year, uint32_t month)
{
    static const uint8_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return lengths[month - 1] + (month == 2 ? is_leap(year) : 0);
}

/* The year in which the day numbered day (from 1970-01-01) falls; day is
 * left as the day's number within that year. */
static uint32_t split_year(uint32_t *day)
{
    uint32_t year = 1970;
    for (; *day >= days_in_year(year); year++)
        *day -= days_in_year(year);
    return year;
}

/* The number (from 1970-01-01) of the first day of month in year. */
static uint32_t first_of_month(uint32_t year, uint32_t month)
{
    uint32_t day = 0;
    for (uint32_t y = 1970; y < year; y++)
        day += days_in_year(y);
    for (uint32_t m = 1; m < month; m++)
        day += days_in_month(year, m);
    return day;
}

/* Day 0, 1970-01-01, was a Thursday. */
static uint32_t weekday(uint32_t day)
{
    return (day + 4) % 7; /* 0 for Sunday */
}

/* The number of the n-th Sunday of month, or with n = 0 of its last. */
static uint32_t sunday_of(uint32_t year, uint32_t month, uint32_t n)
{
    uint32_t first = first_of_month(year, month);
    if (n == 0) {
        uint32_t last = first + days_in_month(year, month) - 1;
        return last - weekday(last);
    }
    return first + (7 - weekday(first)) % 7 + 7 * (n - 1);
}

/* standard: local standard time, in seconds from 1970. */
static int in_daylight_time(uint32_t standard)
{
    uint32_t day = standard / SECONDS_PER_DAY;
    uint32_t year = split_year(&day);
    uint32_t start;
    uint32_t end;
    if (year < 1987) {
        start = sunday_of(year, 4, 0);
        end = sunday_of(year, 10, 0);
    } else if (year < 2007) {
        start = sunday_of(year, 4, 1);
        end = sunday_of(year, 10, 0);
    } else {
        start = sunday_of(year, 3, 2);
        end = sunday_of(year, 11, 1);
    }
    /* Daylight time's 2:00 on the last day is standard time's 1:00. */
    return standard >= start * SECONDS_PER_DAY + 2 * SECONDS_PER_HOUR &&
           standard < end * SECONDS_PER_DAY + 1 * SECONDS_PER_HOUR;
}

DosFileTime dos_time_of_local(uint32_t local_seconds)
{
    if (local_seconds < DOS_EPOCH)
        local_seconds = DOS_EPOCH;
    uint32_t day = local_seconds / SECONDS_PER_DAY;
    uint32_t second = local_seconds % SECONDS_PER_DAY;
    uint32_t year = split_year(&day);
    uint32_t month = 1;
    for (; day >= days_in_month(year, month); month++)
        day -= days_in_month(year, month);
    DosFileTime result;
    result.date = (uint16_t)((year - 1980) << 9 | month << 5 | (day + 1));
    result.time =
        (uint16_t)((second / SECONDS_PER_HOUR) << 11 | (second / 60 % 60) << 5 | (second % 60) / 2);
    return result;
}

DosFileTime dos_time_of_archive(int32_t archive_time, const TimeZone *zone)
{
    /* Two days before 1980 lie before it in every zone; such times, and all
     * before 1970 that would wrap round when shifted, get DOS's earliest. */
    if (archive_time < (int32_t)(DOS_EPOCH - 2 * SECONDS_PER_DAY))
        return dos_time_of_local(0);
    uint32_t local = (uint32_t)archive_time - (uint32_t)zone->west_seconds;
    if (zone->has_daylight && in_daylight_time(local))
        local += SECONDS_PER_HOUR;
    return dos_time_of_local(local);
}

/* ---- command line -------------------------------------------------------- */

int split_command_tail(char *tail, char **words, int max_words)
{
    int length = (uint8_t)tail[0];
    if (length > 126)
        length = 126;
    char *text = tail + 1;
    text[length] = '\0';
    int count = 0;
    int in_word = 0;
    for (char *p = text;; p++) {
        char c = *p;
        if (c == '\0' || c == '\r' || c == ' ' || c == '\t') {
            *p = '\0';
            in_word = 0;
            if (c == '\0' || c == '\r')
                break;
        } else if (!in_word) {
            if (count == max_words)
                break;
            words[count++] = p;
            in_word = 1;
        }
    }
    return count;
}
