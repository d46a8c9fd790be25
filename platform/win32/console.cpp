#include "platform/console.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// libstdc++ makes every C++ printf and fprintf mingw-w64's own, which formats onto the stream one
// character at a time; on an unbuffered stream each character is a system call of its own, on a console
// a console call of its own. The programs are linked with --wrap=__mingw_vfprintf (CMakeLists.txt), so
// that every one of those calls comes here instead and leaves in one piece.
extern "C" {
int __real___mingw_vfprintf(std::FILE* stream, const char* format, std::va_list arguments);
int __wrap___mingw_vfprintf(std::FILE* stream, const char* format, std::va_list arguments);
}

namespace {

// The longest message the programs print, a whole request echoed back, has about 1,060 characters.
constexpr std::size_t kMessageCapacity = 4096;

}  // namespace

// The message is formatted by the same formatter into a buffer, then handed to the C runtime in one
// write, which also makes the text-mode line ends; it has left the program when the call returns, as
// from an unbuffered stream, whatever the stream's buffering. A longer message (a program path of
// thousands of characters) is formatted onto the stream as before, a character at a time.
int __wrap___mingw_vfprintf(std::FILE* stream, const char* format, std::va_list arguments) {
    std::va_list again;
    va_copy(again, arguments);
    char message[kMessageCapacity];
    const int length = __mingw_vsnprintf(message, sizeof message, format, arguments);
    int result = length;
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof message) {
        const std::size_t written = std::fwrite(message, 1, static_cast<std::size_t>(length), stream);
        if (written != static_cast<std::size_t>(length)) {
            result = -1;
        }
    } else {
        result = __real___mingw_vfprintf(stream, format, again);
    }
    va_end(again);
    std::fflush(stream);
    return result;
}

namespace console {

void WriteOutputAsItHappens() {
    // msvcrt buffers a line-buffered stream fully, so only an unbuffered one delivers each message at once.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace console
