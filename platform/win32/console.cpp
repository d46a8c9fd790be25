#include "platform/console.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/win32/gathered_output.h"
#include "platform/win32/service_host_variable.h"

namespace {

// libstdc++ gives C++ mingw-w64's own printf, which formats onto the stream a character at a time: on an
// unbuffered stream each character would be a system call of its own, on a console a console call of its
// own. So both streams are buffered and each message is flushed as soon as it is formatted (or gathered,
// below): it leaves in one write, with the text-mode line ends the C runtime makes. The longest message, a
// whole request echoed back with every byte escaped, has 4,132 characters with its line end; a longer one
// would leave in pieces of the buffer's size, every byte kept.
constexpr std::size_t kMessageCapacity = 8192;
char outputBuffer[kMessageCapacity];
char errorBuffer[kMessageCapacity];
// The service host writes the gateway's output into its log, a line at a time.
bool outputIsLog = false;

// Under the service host every write of the gateway's pipe, and the host's read of it, is a round trip
// through Wine's server: there the messages gather here, those of both streams in the order printed, and
// leave together before the gateway waits (WriteGathered), before a message for the other stream or one
// that would not fit, and at the exit. Elsewhere each message leaves as it is printed.
struct Gathered {
    char bytes[kMessageCapacity];
    std::size_t length;
    std::FILE* stream;
};
Gathered gathered{};

TEV_PRINTF_FORMAT(2, 0)
void Gather(std::FILE* stream, const char* format, std::va_list arguments) {
    if (gathered.stream != stream) {
        console::WriteGathered();
        gathered.stream = stream;
    }
    std::va_list again;
    va_copy(again, arguments);
    const std::size_t room = sizeof gathered.bytes - gathered.length;
    const int needed = std::vsnprintf(gathered.bytes + gathered.length, room, format, arguments);
    if (needed >= 0 && static_cast<std::size_t>(needed) < room) {
        gathered.length += static_cast<std::size_t>(needed);
    } else if (needed >= 0) {
        console::WriteGathered();
        if (static_cast<std::size_t>(needed) < sizeof gathered.bytes) {
            gathered.length = static_cast<std::size_t>(
                std::vsnprintf(gathered.bytes, sizeof gathered.bytes, format, again));
        } else {
            std::vfprintf(stream, format, again);
            std::fflush(stream);
        }
    }
    va_end(again);
}

TEV_PRINTF_FORMAT(2, 0)
void PrintTo(std::FILE* stream, const char* format, std::va_list arguments) {
    if (outputIsLog) {
        Gather(stream, format, arguments);
        return;
    }
    std::vfprintf(stream, format, arguments);
    std::fflush(stream);
}

// The body of each entry point below: a variadic function cannot hand its own arguments on to another,
// so each takes them up itself and formats them onto its stream.
#define TEV_PRINT_ARGUMENTS_TO(stream, format) \
    std::va_list arguments;                    \
    va_start(arguments, format);               \
    PrintTo(stream, format, arguments);        \
    va_end(arguments)

}  // namespace

namespace console {

void WriteOutputAsItHappens() {
    // msvcrt buffers a line-buffered stream fully, so the flush after each message is what delivers it.
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    std::setvbuf(stderr, errorBuffer, _IOFBF, sizeof errorBuffer);
    outputIsLog = win32::ServiceHostName() != nullptr;
    // The C runtime runs it as the program ends, before it closes the streams.
    std::atexit(WriteGathered);
}

bool AnythingGathered() {
    return gathered.length > 0;
}

void WriteGathered() {
    if (gathered.length > 0) {
        std::fwrite(gathered.bytes, 1, gathered.length, gathered.stream);
        std::fflush(gathered.stream);
        gathered.length = 0;
    }
}

bool OutputIsLog() {
    return outputIsLog;
}

// The journal is a systemd one: on Windows every priority is plain text.
void Print(const char* format, ...) {
    TEV_PRINT_ARGUMENTS_TO(stdout, format);
}

void PrintToStdout(Priority, const char* format, ...) {
    TEV_PRINT_ARGUMENTS_TO(stdout, format);
}

void PrintToStderr(Priority, const char* format, ...) {
    TEV_PRINT_ARGUMENTS_TO(stderr, format);
}

}  // namespace console
