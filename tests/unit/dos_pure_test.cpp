// The DOS backend's pure parts, compiled for the host from the very source
// the stub is built from: the time-zone rules that give
// DOS files their local times (which DOSBox does not store), and the split
// of the command tail into words.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/dos_pure.h"

namespace {

// ---- time zones --------------------------------------------------------------

TEST(DosTimeZone, ReadsTzAsDosRuntimesDoAndFallsBackToEst5Edt)
{
    struct Case {
        const char* tz;
        int result;
        std::int32_t west_seconds;
        bool daylight;
    };
    constexpr std::int32_t h = 3600;
    const std::vector<Case> cases = {
        {"EST5EDT", 0, 5 * h, true},
        {"PST8PDT", 0, 8 * h, true},
        {"est5edt", 0, 5 * h, true},
        {"EST+5EDT", 0, 5 * h, true},
        {"EST05EDT", 0, 5 * h, true},
        {"UTC0", 0, 0, false},
        {"GMT0BST", 0, 0, true},
        {"JST-9", 0, -9 * h, false},
        {"NZS-12NZD", 0, -12 * h, true},
        {"ABC23", 0, 23 * h, false},
        {"EST5", 0, 5 * h, false},
        // Letters behind the daylight zone's three are not read.
        {"CET-1CEST", 0, -1 * h, true},
        {"EST5EDT,M3.2.0,M11.1.0", 0, 5 * h, true},
        // Not a TZ value: the default zone.
        {nullptr, -1, 5 * h, true},
        {"", -1, 5 * h, true},
        {"EST", -1, 5 * h, true},
        {"UTC", -1, 5 * h, true},
        {"ES5EDT", -1, 5 * h, true},
        {"5EST", -1, 5 * h, true},
        {"ABC24", -1, 5 * h, true},
        {"EST123", -1, 5 * h, true},
        {"EST-", -1, 5 * h, true},
        {"EST5ED", -1, 5 * h, true},
        {"UTC0 ", -1, 5 * h, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz != nullptr ? c.tz : "(none)");
        TimeZone zone = {12345, 7};
        EXPECT_EQ(parse_time_zone(c.tz, &zone), c.result);
        EXPECT_EQ(zone.west_seconds, c.west_seconds);
        EXPECT_EQ(zone.has_daylight != 0, c.daylight);
    }
}

// ---- file times ----------------------------------------------------------------

struct Civil {
    int year, month, day, hour, minute, second;
};

// The DOS fields of a civil time, packed as the format defines them: the
// seconds halved, an odd one dropped.
DosFileTime dos(const Civil& c)
{
    return {static_cast<std::uint16_t>((c.year - 1980) << 9 | c.month << 5 | c.day),
            static_cast<std::uint16_t>(c.hour << 11 | c.minute << 5 | c.second / 2)};
}

// Seconds since 1970 of a civil time, by the host's C library.
std::int64_t seconds_of(const Civil& c)
{
    std::tm tm = {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    return timegm(&tm);
}

void expect_dos_time(DosFileTime got, DosFileTime expected)
{
    EXPECT_EQ(got.date, expected.date);
    EXPECT_EQ(got.time, expected.time);
}

TEST(DosFileTimes, CivilTimeMatchesTheHostCalendarOverTheWholeRange)
{
    // Every 1000003 seconds (a little over 11.5 days, a prime, so that every
    // time of day and every day of the month comes round) from 1980 to the
    // end of 32-bit seconds in 2106, against the host's gmtime.
    for (std::int64_t t = 315532800; t <= UINT32_MAX; t += 1000003) {
        const std::time_t host = static_cast<std::time_t>(t);
        std::tm tm = {};
        gmtime_r(&host, &tm);
        const Civil civil = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                             tm.tm_hour,        tm.tm_min,     tm.tm_sec};
        SCOPED_TRACE(t);
        expect_dos_time(dos_time_of_local(static_cast<std::uint32_t>(t)), dos(civil));
    }
}

TEST(DosFileTimes, EdgesOfTheDosRangeAndOfTheCalendar)
{
    struct Case {
        const char* what;
        std::uint32_t local;
        Civil expected;
    };
    const std::vector<Case> cases = {
        {"the first DOS time", 315532800u, {1980, 1, 1, 0, 0, 0}},
        {"an odd second is dropped", 315532801u, {1980, 1, 1, 0, 0, 0}},
        {"the last second before DOS times", 315532799u, {1980, 1, 1, 0, 0, 0}},
        {"1970 itself", 0u, {1980, 1, 1, 0, 0, 0}},
        {"the end of 1980, a leap year",
         static_cast<std::uint32_t>(seconds_of({1980, 12, 31, 23, 59, 59})),
         {1980, 12, 31, 23, 59, 59}},
        {"2000-02-29, a leap day of a century",
         static_cast<std::uint32_t>(seconds_of({2000, 2, 29, 12, 0, 0})),
         {2000, 2, 29, 12, 0, 0}},
        {"2100 has no leap day",
         static_cast<std::uint32_t>(seconds_of({2100, 2, 28, 23, 59, 59}) + 1),
         {2100, 3, 1, 0, 0, 0}},
        {"the last 32-bit second, in 2106", UINT32_MAX, {2106, 2, 7, 6, 28, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_dos_time(dos_time_of_local(c.local), dos(c.expected));
    }
}

TEST(DosFileTimes, ArchiveTimesBecomeLocalTimeWithTheUnitedStatesDaylightRules)
{
    TimeZone eastern;
    TimeZone utc;
    TimeZone tokyo;
    TimeZone no_daylight;
    TimeZone london;
    ASSERT_EQ(parse_time_zone("EST5EDT", &eastern), 0);
    ASSERT_EQ(parse_time_zone("UTC0", &utc), 0);
    ASSERT_EQ(parse_time_zone("JST-9", &tokyo), 0);
    ASSERT_EQ(parse_time_zone("EST5", &no_daylight), 0);
    ASSERT_EQ(parse_time_zone("GMT0BST", &london), 0);

    struct Case {
        const char* what;
        const TimeZone* zone;
        std::int64_t archive_time;  // seconds since 1970, UTC
        Civil local;
    };
    auto utc_at = [](const Civil& c) { return seconds_of(c); };
    const std::vector<Case> cases = {
        // The ends of the range an ArchiveTime gives.
        {"the first DOS time in the default zone", &eastern, 315550800, {1980, 1, 1, 0, 0, 0}},
        {"a second before it", &eastern, 315550799, {1980, 1, 1, 0, 0, 0}},
        {"1970", &eastern, 0, {1980, 1, 1, 0, 0, 0}},
        {"before 1970", &eastern, -1, {1980, 1, 1, 0, 0, 0}},
        {"the most negative ArchiveTime", &tokyo, INT32_MIN, {1980, 1, 1, 0, 0, 0}},
        {"the last ArchiveTime in UTC", &utc, INT32_MAX, {2038, 1, 19, 3, 14, 7}},
        {"the last ArchiveTime west of UTC", &eastern, INT32_MAX, {2038, 1, 18, 22, 14, 7}},
        {"the last ArchiveTime east of UTC", &tokyo, INT32_MAX, {2038, 1, 19, 12, 14, 7}},
        {"east of UTC across New Year",
         &tokyo,
         utc_at({1999, 12, 31, 20, 0, 0}),
         {2000, 1, 1, 5, 0, 0}},
        // From 2007: second Sunday of March, first Sunday of November.
        {"2023: before the spring change",
         &eastern,
         utc_at({2023, 3, 12, 6, 59, 59}),
         {2023, 3, 12, 1, 59, 59}},
        {"2023: the spring change",
         &eastern,
         utc_at({2023, 3, 12, 7, 0, 0}),
         {2023, 3, 12, 3, 0, 0}},
        {"2023: the last daylight second",
         &eastern,
         utc_at({2023, 11, 5, 5, 59, 59}),
         {2023, 11, 5, 1, 59, 59}},
        {"2023: back to standard time",
         &eastern,
         utc_at({2023, 11, 5, 6, 0, 0}),
         {2023, 11, 5, 1, 0, 0}},
        {"2007: the first year of the new rule",
         &eastern,
         utc_at({2007, 3, 11, 7, 0, 0}),
         {2007, 3, 11, 3, 0, 0}},
        // 1987 to 2006: first Sunday of April, last Sunday of October.
        {"2006: the spring change", &eastern, utc_at({2006, 4, 2, 7, 0, 0}), {2006, 4, 2, 3, 0, 0}},
        {"2006: a second before it",
         &eastern,
         utc_at({2006, 4, 2, 6, 59, 59}),
         {2006, 4, 2, 1, 59, 59}},
        {"2006: still standard time in March",
         &eastern,
         utc_at({2006, 3, 20, 12, 0, 0}),
         {2006, 3, 20, 7, 0, 0}},
        {"2006: back to standard time",
         &eastern,
         utc_at({2006, 10, 29, 6, 0, 0}),
         {2006, 10, 29, 1, 0, 0}},
        {"1987: the first year of April's first Sunday",
         &eastern,
         utc_at({1987, 4, 5, 7, 0, 0}),
         {1987, 4, 5, 3, 0, 0}},
        // Before 1987: last Sunday of April, last Sunday of October.
        {"1986: still standard time on the first Sunday of April",
         &eastern,
         utc_at({1986, 4, 6, 12, 0, 0}),
         {1986, 4, 6, 7, 0, 0}},
        {"1986: the spring change",
         &eastern,
         utc_at({1986, 4, 27, 7, 0, 0}),
         {1986, 4, 27, 3, 0, 0}},
        {"1980: the spring change",
         &eastern,
         utc_at({1980, 4, 27, 7, 0, 0}),
         {1980, 4, 27, 3, 0, 0}},
        {"1980: back to standard time",
         &eastern,
         utc_at({1980, 10, 26, 6, 0, 0}),
         {1980, 10, 26, 1, 0, 0}},
        // The rule follows the zone's own standard time, and applies to
        // every zone with daylight letters, as DOS runtimes did.
        {"Pacific summer", nullptr, utc_at({2000, 7, 1, 12, 0, 0}), {2000, 7, 1, 5, 0, 0}},
        {"a daylight zone at UTC", &london, utc_at({2023, 7, 1, 12, 0, 0}), {2023, 7, 1, 13, 0, 0}},
        {"a zone without daylight letters in summer",
         &no_daylight,
         utc_at({2023, 7, 1, 12, 0, 0}),
         {2023, 7, 1, 7, 0, 0}},
    };
    TimeZone pacific;
    ASSERT_EQ(parse_time_zone("PST8PDT", &pacific), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TimeZone* zone = c.zone != nullptr ? c.zone : &pacific;
        expect_dos_time(dos_time_of_archive(static_cast<std::int32_t>(c.archive_time), zone),
                        dos(c.local));
    }
}

// ---- the command tail ------------------------------------------------------------

TEST(DosCommandTail, SplitsAtSpacesAndTabsWithinItsLength)
{
    struct Case {
        const char* what;
        std::string tail;  // the length byte is computed unless given
        int length;        // -1: the text's own length
        int max_words;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"one argument behind the space DOS keeps", " C:\\T", -1, 8, {"C:\\T"}},
        {"none", "", -1, 8, {}},
        {"only blanks", "  \t ", -1, 8, {}},
        {"spaces and tabs between and around", "  A  B\tC ", -1, 8, {"A", "B", "C"}},
        {"the length cuts the text", " AB CD", 3, 8, {"AB"}},
        {"a carriage return before the length ends it", " AB\rCD", 6, 8, {"AB"}},
        {"no more words than there is room for", " A B C", -1, 2, {"A", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<char, 128> tail{};
        const int length = c.length < 0 ? static_cast<int>(c.tail.size()) : c.length;
        tail[0] = static_cast<char>(length);
        c.tail.copy(tail.data() + 1, c.tail.size());
        tail[1 + c.tail.size()] = '\r';
        std::vector<char*> words(8, nullptr);
        const int count = split_command_tail(tail.data(), words.data(), c.max_words);
        ASSERT_EQ(count, static_cast<int>(c.words.size()));
        for (int i = 0; i < count; i++)
            EXPECT_EQ(words[i], c.words[i]);
    }
}

TEST(DosCommandTail, ALengthBeyondTheTailsRoomIsCutTo126)
{
    // A length byte no DOS would write, over a buffer full of letters: the
    // word ends inside the 128 bytes.
    for (int length : {127, 255}) {
        SCOPED_TRACE(length);
        std::array<char, 129> tail;
        tail.fill('A');
        tail[0] = static_cast<char>(length);
        tail[128] = '!';  // a guard byte behind the tail
        char* word = nullptr;
        ASSERT_EQ(split_command_tail(tail.data(), &word, 1), 1);
        EXPECT_EQ(std::string(word), std::string(126, 'A'));
        EXPECT_EQ(tail[128], '!');
    }
}

}  // namespace
