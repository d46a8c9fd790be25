#include "service/service_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/win32/service_messages.h"
#include "service/service_events.h"
#include "service/service_names.h"

namespace service {

char logFolder[MAX_PATH];

namespace {

// The log is rotated when it has grown to this size; this many older logs are kept.
constexpr DWORD kLogRotateBytes = 1024 * 1024;
constexpr int kOldLogs = 3;

constexpr std::size_t kStampLength = sizeof "2026-12-23 17:20:30.712 " - 1;
// What one write takes: a read of the gateway's output, its lines behind their times. A read of many
// short lines leaves in more than one write.
constexpr std::size_t kWriteCapacity = 16 * 1024;

HANDLE logFile = INVALID_HANDLE_VALUE;
// The current log's size, counted as it is written: asking the system for it costs calls on every line.
unsigned long long logBytes = 0;
bool logAtLineStart = true;
// Set once the loss of lines has been reported, until the log takes a write again.
bool logFailureReported = false;

char pending[kWriteCapacity];
std::size_t pendingLength = 0;

// The log's path: generation 0 is the current log, 1 to kOldLogs the older ones.
void LogPath(int generation, char (&path)[MAX_PATH]) {
    if (generation == 0) {
        std::snprintf(path, sizeof path, "%s\\%s.log", logFolder, serviceName);
    } else {
        std::snprintf(path, sizeof path, "%s\\%s.%d.log", logFolder, serviceName, generation);
    }
}

// The loss is reported once, not for each line that is lost.
void ReportLogFailure(DWORD error) {
    if (logFailureReported) {
        return;
    }
    logFailureReported = true;
    char path[MAX_PATH];
    char text[kSystemTextCapacity];
    char failure[kSystemTextCapacity + 32];
    LogPath(0, path);
    FindSystemText(error, text);
    std::snprintf(failure, sizeof failure, "error %lu - %s", error, text);
    ReportServiceEvent(kLogNotWritten, path, failure);
}

void WritePending() {
    if (pendingLength == 0) {
        return;
    }
    DWORD written = 0;
    if (logFile != INVALID_HANDLE_VALUE &&
        WriteFile(logFile, pending, static_cast<DWORD>(pendingLength), &written, nullptr)) {
        logFailureReported = false;
    } else {
        ReportLogFailure(logFile == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError());
    }
    logBytes += written;
    pendingLength = 0;
}

// At a line's start: a log that could not be opened is tried again, a full one rotated.
void RotateLogIfFull() {
    if (logFile == INVALID_HANDLE_VALUE) {
        OpenLog();
        return;
    }
    if (logBytes + pendingLength < kLogRotateBytes) {
        return;
    }
    WritePending();
    CloseHandle(logFile);
    char older[MAX_PATH];
    char newer[MAX_PATH];
    LogPath(kOldLogs, older);
    DeleteFileA(older);
    for (int generation = kOldLogs - 1; generation >= 0; --generation) {
        LogPath(generation, newer);
        MoveFileExA(newer, older, MOVEFILE_REPLACE_EXISTING);
        std::memcpy(older, newer, sizeof older);
    }
    OpenLog();
}

}  // namespace

void CurrentLogPath(char (&path)[MAX_PATH]) {
    LogPath(0, path);
}

void OpenLog() {
    char path[MAX_PATH];
    LogPath(0, path);
    // Read and renamed while a reader has it open. Written at its end as found at the open, and from
    // there at the file's own position: a handle that may only append has Wine look up the end of the
    // file before every write.
    logFile = CreateFileA(path, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    const LARGE_INTEGER start{};
    LARGE_INTEGER end{};
    logBytes = 0;
    if (logFile == INVALID_HANDLE_VALUE) {
        ReportLogFailure(GetLastError());
    } else if (SetFilePointerEx(logFile, start, &end, FILE_END)) {
        logBytes = static_cast<unsigned long long>(end.QuadPart);
    }
}

void CloseLog() {
    if (logFile != INVALID_HANDLE_VALUE) {
        CloseHandle(logFile);
        logFile = INVALID_HANDLE_VALUE;
    }
}

void Log(const char* bytes, DWORD count) {
    // The lines of one read came together: one time for all of them.
    char stamp[kStampLength + 1];
    bool stamped = false;
    while (count > 0) {
        const char* lineEnd = static_cast<const char*>(std::memchr(bytes, '\n', count));
        DWORD taken = lineEnd == nullptr ? count : static_cast<DWORD>(lineEnd - bytes) + 1;
        if (taken > kWriteCapacity - kStampLength) {
            taken = static_cast<DWORD>(kWriteCapacity - kStampLength);
        }
        // An empty line holds nothing to time: the one behind a system text, which ends in a line break
        // of its own before the message's.
        const bool emptyLine = logAtLineStart && ((taken == 1 && bytes[0] == '\n') ||
                                                  (taken == 2 && bytes[0] == '\r' && bytes[1] == '\n'));
        if (!emptyLine) {
            if (logAtLineStart) {
                RotateLogIfFull();
                if (!stamped) {
                    SYSTEMTIME now;
                    GetLocalTime(&now);
                    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", now.wYear,
                                  now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                                  now.wMilliseconds);
                    stamped = true;
                }
            }
            const std::size_t needed = (logAtLineStart ? kStampLength : 0) + taken;
            if (pendingLength + needed > sizeof pending) {
                WritePending();
            }
            if (logAtLineStart) {
                std::memcpy(pending + pendingLength, stamp, kStampLength);
                pendingLength += kStampLength;
            }
            std::memcpy(pending + pendingLength, bytes, taken);
            pendingLength += taken;
            logAtLineStart = bytes[taken - 1] == '\n';
        }
        bytes += taken;
        count -= taken;
    }
    WritePending();
}

void LogLine(const char* format, ...) {
    char line[kSystemTextCapacity + MAX_PATH + 128];
    int length = std::snprintf(line, sizeof line, "%s: ", kProgram);
    std::va_list arguments;
    va_start(arguments, format);
    length +=
        std::vsnprintf(line + length, sizeof line - static_cast<std::size_t>(length), format, arguments);
    va_end(arguments);
    if (length > static_cast<int>(sizeof line) - 3) {
        length = static_cast<int>(sizeof line) - 3;
    }
    line[length++] = '\r';
    line[length++] = '\n';
    if (!logAtLineStart) {
        Log("\r\n", 2);
    }
    Log(line, static_cast<DWORD>(length));
}

}  // namespace service
