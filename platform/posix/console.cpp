#include "platform/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room for the longest message, a whole request echoed back, about 1,060 characters; a longer one is
// formatted onto the stream directly, every byte kept.
constexpr std::size_t kMessageCapacity = 4096;

struct Stream {
    std::FILE* file;
    int descriptor;
    // The journal's own stream, and whether the next byte begins a line.
    bool journal;
    bool atLineStart;
};
Stream output{stdout, STDOUT_FILENO, false, true};
Stream error{stderr, STDERR_FILENO, false, true};

// JOURNAL_STREAM is "device:inode" of the stream that systemd connected to the journal.
bool IsJournal(int descriptor) {
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat opened {};
    if (named == nullptr || fstat(descriptor, &opened) != 0) {
        return false;
    }
    char own[64];
    std::snprintf(own, sizeof own, "%llu:%llu", static_cast<unsigned long long>(opened.st_dev),
                  static_cast<unsigned long long>(opened.st_ino));
    return std::strcmp(named, own) == 0;
}

TEV_PRINTF_FORMAT(3, 0)
void PrintTo(Stream* stream, console::Priority priority, const char* format, std::va_list arguments) {
    if (stream->journal && stream->atLineStart) {
        std::fprintf(stream->file, "<%d>", static_cast<int>(priority));
    }
    std::va_list again;
    va_copy(again, arguments);
    char message[kMessageCapacity];
    const int length = std::vsnprintf(message, sizeof message, format, arguments);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof message) {
        std::fwrite(message, 1, static_cast<std::size_t>(length), stream->file);
        if (length > 0) {
            stream->atLineStart = message[length - 1] == '\n';
        }
    } else {
        std::vfprintf(stream->file, format, again);
        stream->atLineStart = true;
    }
    va_end(again);
}

}  // namespace

namespace console {

void WriteOutputAsItHappens() {
    // Each message ends in a newline, so line buffering delivers every one as it is written, with its
    // priority in the same write.
    static char outputBuffer[BUFSIZ];
    static char errorBuffer[BUFSIZ];
    std::setvbuf(stdout, outputBuffer, _IOLBF, sizeof outputBuffer);
    std::setvbuf(stderr, errorBuffer, _IOLBF, sizeof errorBuffer);
    output.journal = IsJournal(output.descriptor);
    error.journal = IsJournal(error.descriptor);
}

void Print(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    PrintTo(&output, Priority::kInfo, format, arguments);
    va_end(arguments);
}

void PrintToStdout(Priority priority, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    PrintTo(&output, priority, format, arguments);
    va_end(arguments);
}

void PrintToStderr(Priority priority, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    PrintTo(&error, priority, format, arguments);
    va_end(arguments);
}

}  // namespace console
