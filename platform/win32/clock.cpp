#include "platform/clock.h"

#include <windows.h>

namespace steady {

long long NowMilliseconds() {
    // The performance counter never wraps or goes back, and its frequency is fixed at boot.
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return counter.QuadPart / frequency.QuadPart * 1000 +
           counter.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart;
}

}  // namespace steady
