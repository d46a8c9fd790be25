#include "service/service_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "service/service_names.h"

namespace service {

char logFolder[MAX_PATH];

namespace {

// The log is rotated when it has grown to this size; this many older logs are kept.
constexpr DWORD kLogRotateBytes = 1024 * 1024;
constexpr int kOldLogs = 3;

// The longest piece the log takes in one write: a read of the gateway's output behind its time.
constexpr std::size_t kStampLength = sizeof "2026-12-23 17:20:30.712 " - 1;
constexpr std::size_t kOutputPiece = 4096;

HANDLE logFile = INVALID_HANDLE_VALUE;
bool logAtLineStart = true;

// The log's path: generation 0 is the current log, 1 to kOldLogs the older ones.
void LogPath(int generation, char (&path)[MAX_PATH]) {
    if (generation == 0) {
        std::snprintf(path, sizeof path, "%s\\%s.log", logFolder, serviceName);
    } else {
        std::snprintf(path, sizeof path, "%s\\%s.%d.log", logFolder, serviceName, generation);
    }
}

void RotateLogIfFull() {
    LARGE_INTEGER size{};
    if (logFile == INVALID_HANDLE_VALUE || !GetFileSizeEx(logFile, &size) ||
        size.QuadPart < kLogRotateBytes) {
        return;
    }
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

void OpenLog() {
    char path[MAX_PATH];
    LogPath(0, path);
    // Appended to whoever else writes or reads it, and renamed while a reader has it open.
    logFile = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
}

void CloseLog() {
    CloseHandle(logFile);
}

void Log(const char* bytes, DWORD count) {
    char piece[kStampLength + kOutputPiece + 1];
    while (count > 0) {
        std::size_t length = 0;
        if (logAtLineStart) {
            RotateLogIfFull();
            SYSTEMTIME now;
            GetLocalTime(&now);
            length = static_cast<std::size_t>(
                std::snprintf(piece, sizeof piece, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", now.wYear,
                              now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds));
        }
        const char* lineEnd = static_cast<const char*>(std::memchr(bytes, '\n', count));
        DWORD taken = lineEnd == nullptr ? count : static_cast<DWORD>(lineEnd - bytes) + 1;
        if (taken > kOutputPiece) {
            taken = kOutputPiece;
        }
        std::memcpy(piece + length, bytes, taken);
        DWORD written = 0;
        if (logFile != INVALID_HANDLE_VALUE) {
            WriteFile(logFile, piece, static_cast<DWORD>(length + taken), &written, nullptr);
        }
        logAtLineStart = bytes[taken - 1] == '\n';
        bytes += taken;
        count -= taken;
    }
}

void LogLine(const char* format, ...) {
    char line[kOutputPiece];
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
