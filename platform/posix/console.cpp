#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

namespace console {

void WriteOutputAsItHappens() {
    // Each message ends in a newline, so line buffering delivers every one as it is written. Standard
    // error is unbuffered, and the C library formats each message on it whole before writing it.
    static char outputBuffer[BUFSIZ];
    std::setvbuf(stdout, outputBuffer, _IOLBF, sizeof outputBuffer);
}

void Print(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stdout, format, arguments);
    va_end(arguments);
}

void PrintError(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

}  // namespace console
