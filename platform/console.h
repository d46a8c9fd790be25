// Console output: every message leaves the program in one write as it is printed, whatever the stream
// is connected to (a console, a pipe, a file, a journal), and keeps all its bytes whatever its length,
// outside the journal (below). Under the Windows service host, whose pipe costs Wine a round trip
// through its server on each side of every write, the messages are gathered instead, those of both
// streams in the order printed, and leave together in one write before the program waits (for a
// client, the rest of a request, the card, a pause, the event log), before a message for the other
// stream or one that no longer fits, and at the exit: none waits with the program.
//
// Print writes to standard output at info, PrintToStdout to standard output and PrintToStderr to
// standard error at the priority given, each with the C library's formatting; WriteOutputAsItHappens,
// called once before the first message, sets the streams up for it. Where a stream is the systemd
// journal's (JOURNAL_STREAM names it), every line that leaves on it begins with its message's priority
// as "<N>", which the journal takes off and keeps as the entry's priority, also a line that a newline
// inside a message begins: bytes that a client sent and a message echoes never choose a priority.
// There a message is kept to its first 8,191 bytes, more than any message has. Elsewhere the bytes
// are exactly the message's.
//
// OutputIsLog tells whether standard output goes to a log that takes each line as an entry: the
// journal's stream on Linux, the log of the service host that runs the gateway (TevgateService) on
// Windows. There a message writes the bytes that a client or the card sent in an escaped form, so that
// none of them starts or ends a line.
#pragma once

// GCC checks the formats against its own printf, which the programs get on every platform; clang knows
// that one as plain printf.
#if defined(__clang__)
#define TEV_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define TEV_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#endif

namespace console {

// Syslog's numbers, as the journal reads them.
enum class Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

void WriteOutputAsItHappens();
bool OutputIsLog();
void Print(const char* format, ...) TEV_PRINTF_FORMAT(1, 2);
void PrintToStdout(Priority priority, const char* format, ...) TEV_PRINTF_FORMAT(2, 3);
void PrintToStderr(Priority priority, const char* format, ...) TEV_PRINTF_FORMAT(2, 3);

}  // namespace console
