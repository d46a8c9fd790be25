#include "service/service_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "service/service_log.h"
#include "service/service_names.h"

namespace service {

namespace {

// What the host holds of the gateway's output and of the record, for the run of the service.
struct Kept {
    // The line of the gateway's output that has come so far; `overlong` once it outgrew the room,
    // which no state line does.
    char line[gateway::kStatusCapacity + 2];
    std::size_t length;
    bool overlong;
    // The record's two parts.
    char status[gateway::kStatusCapacity];
    char note[kNoteCapacity];
};
Kept kept;

// The gateway's state lines begin so (gateway/card.cpp), those that name the port with its COM name.
bool IsStateLine(const char* line) {
    const char* general[] = {kGoneLine, kStoppedLine, kStoppingLine, kNotServingLine};
    for (const char* start : general) {
        if (std::strncmp(line, start, std::strlen(start)) == 0) {
            return true;
        }
    }
    char serving[sizeof kWaitingLine + kPortNameCapacity + 2];
    char waiting[sizeof serving];
    std::snprintf(serving, sizeof serving, "%s%s (", kServingLine, portName);
    std::snprintf(waiting, sizeof waiting, "%s%s (", kWaitingLine, portName);
    return std::strncmp(line, serving, std::strlen(serving)) == 0 ||
           std::strncmp(line, waiting, std::strlen(waiting)) == 0;
}

void WriteRecord() {
    char record[kStateRecordCapacity] = {};
    std::snprintf(record, sizeof record, "%s\r\n%s\r\n", kept.status, kept.note);
    char path[MAX_PATH];
    StatePath(logFolder, serviceName, path);
    // Read and replaced while a reader has it open.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, record, sizeof record, &written, nullptr);
    CloseHandle(file);
}

void TakeLine() {
    while (kept.length > 0 && kept.line[kept.length - 1] == '\r') {
        --kept.length;
    }
    kept.line[kept.length] = '\0';
    if (!kept.overlong && IsStateLine(kept.line)) {
        std::memcpy(kept.status, kept.line, kept.length + 1);
        kept.note[0] = '\0';
        WriteRecord();
    }
    kept.length = 0;
    kept.overlong = false;
}

}  // namespace

void StatePath(const char* folder, const char* name, char (&path)[MAX_PATH]) {
    std::snprintf(path, sizeof path, "%s\\%s.state", folder, name);
}

bool FolderOfCommandLine(const char* commandLine, const char* port, char (&folder)[MAX_PATH]) {
    char run[sizeof kProgram + kMaxPortLength + 16];
    std::snprintf(run, sizeof run, "\\%s.exe\" run %s \"", kProgram, port);
    const char* found = std::strstr(commandLine, run);
    const char* start = found != nullptr ? found + std::strlen(run) : nullptr;
    const char* end = start != nullptr ? std::strchr(start, '"') : nullptr;
    if (end == nullptr || static_cast<std::size_t>(end - start) >= sizeof folder) {
        return false;
    }
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(end - start), start);
    return true;
}

unsigned CardService(const char* name, const char* commandLine, char (&folder)[MAX_PATH]) {
    const std::size_t prefix = std::size(kServicePrefix) - 1;
    if (std::strncmp(name, kServicePrefix, prefix) != 0 || !port_number::NamesComPort(name + prefix)) {
        return 0;
    }
    if (!FolderOfCommandLine(commandLine, name + prefix, folder)) {
        return 0;
    }
    return static_cast<unsigned>(std::strtoul(name + prefix, nullptr, 10));
}

void DeleteState(SC_HANDLE service) {
    // Room for any service's configuration, its command line included.
    alignas(QUERY_SERVICE_CONFIGA) static char configuration[8 * 1024];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(configuration);
    DWORD needed = 0;
    char folder[MAX_PATH];
    char path[MAX_PATH];
    if (QueryServiceConfigA(service, config, sizeof configuration, &needed) &&
        FolderOfCommandLine(config->lpBinaryPathName, portArgument, folder)) {
        StatePath(folder, serviceName, path);
        DeleteFileA(path);
    }
}

void TakeGatewayOutput(const char* bytes, DWORD count) {
    while (count > 0) {
        const char* lineEnd = static_cast<const char*>(std::memchr(bytes, '\n', count));
        const DWORD taken = lineEnd == nullptr ? count : static_cast<DWORD>(lineEnd - bytes);
        const std::size_t room = sizeof kept.line - 1 - kept.length;
        if (taken > room) {
            kept.overlong = true;
        }
        const std::size_t copied = taken > room ? room : taken;
        std::memcpy(kept.line + kept.length, bytes, copied);
        kept.length += copied;
        if (lineEnd == nullptr) {
            return;
        }
        TakeLine();
        bytes += taken + 1;
        count -= taken + 1;
    }
}

void NoteHostState(const char* word, const char* text) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::snprintf(kept.note, sizeof kept.note, "%04u-%02u-%02u %02u:%02u:%02u %s%s", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond, word, text);
    if (std::strcmp(word, kNoteStarting) == 0) {
        kept.status[0] = '\0';
        kept.length = 0;
        kept.overlong = false;
    }
    WriteRecord();
}

void ReadState(const char* path, char (&line)[gateway::kStatusCapacity], char (&note)[kNoteCapacity]) {
    line[0] = '\0';
    note[0] = '\0';
    char record[kStateRecordCapacity + 1];
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    // A record written before the system started is of a run the system no longer knows of, as if it
    // had been kept in memory: since the start, in the file time's 100 ns units.
    FILETIME written{};
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const auto units = [](const FILETIME& time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    const unsigned long long bootedAt = units(now) - GetTickCount64() * 10000;
    DWORD count = 0;
    if (!GetFileTime(file, nullptr, nullptr, &written) || units(written) < bootedAt ||
        !ReadFile(file, record, kStateRecordCapacity, &count, nullptr)) {
        count = 0;
    }
    CloseHandle(file);
    record[count] = '\0';
    const char* lineEnd = std::strstr(record, "\r\n");
    if (lineEnd == nullptr) {
        return;
    }
    const char* noteEnd = std::strstr(lineEnd + 2, "\r\n");
    if (noteEnd == nullptr) {
        return;
    }
    std::snprintf(line, sizeof line, "%.*s", static_cast<int>(lineEnd - record), record);
    std::snprintf(note, sizeof note, "%.*s", static_cast<int>(noteEnd - lineEnd - 2), lineEnd + 2);
}

}  // namespace service
