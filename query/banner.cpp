/*
 * Turns a local time into the date line and the time of day, with fixed text for a time that could
 * not be converted, and prints both through the console layer. The date text carries its own
 * newline; the time text has none, and PrintBanner adds it.
 */
#include "query/banner.h"

#include <cstdio>

#include "platform/console.h"

namespace query {
namespace {
constexpr const char* kDateFormat = "Today is %A, day %d of %B in the year %Y.\n";
constexpr const char* kUnknownDate = "Today is unknown: the system clock is outside the calendar.\n";
constexpr const char* kUnknownTimeOfDay = "--:--:--";
}  // namespace

void FormatDateLine(const std::tm* localTime, char (&line)[kDateLineCapacity]) {
    if (localTime == nullptr) {
        std::snprintf(line, sizeof line, "%s", kUnknownDate);
        return;
    }
    // The program never sets a locale, so strftime names days and months in the "C" locale's English.
    std::strftime(line, sizeof line, kDateFormat, localTime);
}

void FormatTimeOfDay(const std::tm* localTime, char (&text)[kTimeOfDayCapacity]) {
    if (localTime == nullptr) {
        std::snprintf(text, sizeof text, "%s", kUnknownTimeOfDay);
        return;
    }
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", localTime->tm_hour, localTime->tm_min,
                  localTime->tm_sec);
}

void PrintBanner() {
    char dateLine[kDateLineCapacity];
    const std::time_t dateReading = std::time(nullptr);
    // localtime may return the same static storage at each call, so this result is formatted
    // before the clock is converted again below.
    FormatDateLine(std::localtime(&dateReading), dateLine);
    console::Print("%s", dateLine);

    char timeOfDay[kTimeOfDayCapacity];
    const std::time_t timeReading = std::time(nullptr);
    FormatTimeOfDay(std::localtime(&timeReading), timeOfDay);
    console::Print("OS time:\t\t\t\t%s\n", timeOfDay);
}

}  // namespace query
