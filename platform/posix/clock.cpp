/*
 * Reads monotonic time, which wall-clock changes leave alone, in whole milliseconds, rounded down.
 */
#include "platform/clock.h"

#include <ctime>

namespace steady {

long long NowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace steady
