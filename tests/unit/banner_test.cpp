/*
 * Formats calendar times filled in by hand and compares the text with the exact wording expected,
 * so no result depends on the system clock or the time zone. At builds the time, and DateLine and
 * TimeOfDay each run one formatter into a buffer of its declared capacity and hand back a string.
 * The last test calls the formatters directly, since it has no time to pass.
 */
#include "query/banner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace query;

// Takes the year and month as people write them and shifts them to what tm holds: At(1999, 9, 1,
// 3) stores tm_year 99 and tm_mon 8. The weekday counts from 0 for Sunday and is not worked out
// from the date, so a caller must give the right one.
std::tm At(int year, int month, int day, int weekday, int hour = 12, int minute = 0, int second = 0) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_wday = weekday;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

std::string DateLine(const std::tm& time) {
    char line[kDateLineCapacity];
    FormatDateLine(&time, line);
    return line;
}

std::string TimeOfDay(const std::tm& time) {
    char text[kTimeOfDayCapacity];
    FormatTimeOfDay(&time, text);
    return text;
}

TEST(Banner, DateLineNamesDayAndMonthInFull) {
    const struct {
        std::tm time;
        std::string line;
    } cases[] = {
        {At(1999, 9, 1, 3), "Today is Wednesday, day 01 of September in the year 1999.\n"},
        {At(2026, 5, 3, 0), "Today is Sunday, day 03 of May in the year 2026.\n"},
        {At(2026, 5, 4, 1), "Today is Monday, day 04 of May in the year 2026.\n"},
        {At(2026, 5, 29, 5), "Today is Friday, day 29 of May in the year 2026.\n"},
        {At(2000, 2, 29, 2), "Today is Tuesday, day 29 of February in the year 2000.\n"},
        {At(2026, 12, 31, 4), "Today is Thursday, day 31 of December in the year 2026.\n"},
        {At(2027, 1, 9, 6), "Today is Saturday, day 09 of January in the year 2027.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateLine(c.time), c.line);
    }
}

// The weekday need not be the date's real one here, as every name of a day is paired with every
// name of a month. The longest line, with Wednesday and September, is 58 characters including its
// line feed.
TEST(Banner, EveryDateLineFitsItsBufferWhole) {
    for (int weekday = 0; weekday < 7; ++weekday) {
        for (int month = 1; month <= 12; ++month) {
            const std::string line = DateLine(At(9999, month, 28, weekday));
            EXPECT_LT(line.size(), kDateLineCapacity);
            EXPECT_EQ(line.rfind("Today is ", 0), 0u) << line;
            const std::string end = " in the year 9999.\n";
            // Must stop the test when it fails: the subtraction below is unsigned, so a shorter
            // line would give a huge position and substr would throw.
            ASSERT_GT(line.size(), end.size());
            EXPECT_EQ(line.substr(line.size() - end.size()), end) << line;
        }
    }
}

TEST(Banner, TimeOfDayOnTheTwentyFourHourClock) {
    EXPECT_EQ(TimeOfDay(At(2026, 1, 1, 4, 0, 0, 0)), "00:00:00");
    EXPECT_EQ(TimeOfDay(At(2026, 1, 1, 4, 23, 59, 59)), "23:59:59");
    EXPECT_EQ(TimeOfDay(At(2026, 1, 1, 4, 13, 0, 0)), "13:00:00");
    EXPECT_EQ(TimeOfDay(At(1999, 9, 1, 3, 14, 3, 9)), "14:03:09");
}

// A null pointer is what localtime gives for a time it cannot convert.
TEST(Banner, UnconvertibleTimeGivesAPlainLine) {
    char line[kDateLineCapacity];
    char text[kTimeOfDayCapacity];
    FormatDateLine(nullptr, line);
    FormatTimeOfDay(nullptr, text);
    EXPECT_STREQ(line, "Today is unknown: the system clock is outside the calendar.\n");
    EXPECT_STREQ(text, "--:--:--");
}

}  // namespace
