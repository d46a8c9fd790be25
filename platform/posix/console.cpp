#include "platform/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room for the longest message, a whole request echoed back with every byte escaped (4,131 characters);
// a longer one is formatted onto the stream directly, every byte kept, except on the journal's stream
// (below).
constexpr std::size_t kMessageCapacity = 8192;

// On the journal's stream every line begins with "<N>", so a message whose every byte begins a line
// needs four bytes for each of its own.
constexpr std::size_t kPriorityLength = 3;
char journalLines[kMessageCapacity * (kPriorityLength + 1)];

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

// journald ends a line at a newline and at a zero byte, and takes a "<N>" at the start of any line as
// its priority.
bool EndsLine(char byte) {
    return byte == '\n' || byte == '\0';
}

// The message with the program's priority in front of every line it begins: a newline among a client's
// echoed bytes starts a line too, and its bytes must not choose that line's priority.
std::size_t JournalLines(const char* message, std::size_t length, console::Priority priority,
                         bool atLineStart) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (atLineStart) {
            journalLines[written++] = '<';
            journalLines[written++] = static_cast<char>('0' + static_cast<int>(priority));
            journalLines[written++] = '>';
        }
        journalLines[written++] = message[i];
        atLineStart = EndsLine(message[i]);
    }
    return written;
}

TEV_PRINTF_FORMAT(3, 0)
void PrintTo(Stream* stream, console::Priority priority, const char* format, std::va_list arguments) {
    std::va_list again;
    va_copy(again, arguments);
    char message[kMessageCapacity];
    const int formatted = std::vsnprintf(message, sizeof message, format, arguments);
    if (formatted > 0) {
        const bool fits = static_cast<std::size_t>(formatted) < sizeof message;
        // On the journal's stream a longer message keeps what fits: every line it holds must carry the
        // program's priority, and journald splits a line this long anyway.
        const std::size_t length = fits ? static_cast<std::size_t>(formatted) : sizeof message - 1;
        if (stream->journal) {
            std::fwrite(journalLines, 1, JournalLines(message, length, priority, stream->atLineStart),
                        stream->file);
        } else if (fits) {
            std::fwrite(message, 1, length, stream->file);
        } else {
            std::vfprintf(stream->file, format, again);
        }
        stream->atLineStart = EndsLine(message[length - 1]);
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

bool OutputIsLog() {
    return output.journal;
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
