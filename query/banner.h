// The two lines that open every accepted run of Tevquery: the date, then the time of day, each from its
// own reading of the local clock. The formatting is kept apart from the clock so it can be checked on
// any given time.
#pragma once

#include <cstddef>
#include <ctime>

namespace query {

constexpr std::size_t kDateLineCapacity = 128;
constexpr std::size_t kTimeOfDayCapacity = 128;

// "Today is Wednesday, day 01 of September in the year 1999.\n" in the "C" locale; a line saying the
// date is unknown when `localTime` is null.
void FormatDateLine(const std::tm* localTime, char (&line)[kDateLineCapacity]);
// "14:03:09" on the 24-hour clock; "--:--:--" when `localTime` is null.
void FormatTimeOfDay(const std::tm* localTime, char (&text)[kTimeOfDayCapacity]);

void PrintBanner();

}  // namespace query
