/*
 * Registers and deletes the service's event source in the registry, and reports events through a
 * handle kept for the process. The registry half needs only serviceName, which must be set first
 * as the key is built from it. Reporting needs OpenEventSource before it and CloseEventSource
 * after it; outside that span events are dropped without an error.
 */
#include "service/service_events.h"

#include <cstdio>
#include <cstring>

#include "service/service_names.h"

namespace service {

namespace {

constexpr char kApplicationSources[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr std::size_t kSourceKeyCapacity = sizeof kApplicationSources + kNameCapacity;
// The event types the source reports: errors, warnings and information.
constexpr DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// Null before opening, after closing and when registering failed; ReportServiceEvent then does
// nothing.
HANDLE eventSource = nullptr;

void SourceKey(char (&key)[kSourceKeyCapacity]) {
    std::snprintf(key, sizeof key, "%s%s", kApplicationSources, serviceName);
}

}  // namespace

bool AddEventSource(const char* messageFile) {
    char key[kSourceKeyCapacity];
    SourceKey(key);
    HKEY source = nullptr;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                  nullptr, &source, nullptr);
    // Each step runs only if the one before succeeded, so result keeps the first failure.
    if (result == ERROR_SUCCESS) {
        result = RegSetValueExA(source, "EventMessageFile", 0, REG_EXPAND_SZ,
                                reinterpret_cast<const BYTE*>(messageFile),
                                static_cast<DWORD>(std::strlen(messageFile) + 1));
    }
    if (result == ERROR_SUCCESS) {
        result = RegSetValueExA(source, "TypesSupported", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&kTypesSupported), sizeof kTypesSupported);
    }
    if (source != nullptr) {
        RegCloseKey(source);
    }
    // Registry functions return their error instead of setting it, so it is stored for callers
    // that ask GetLastError. This comes after RegCloseKey, which could otherwise overwrite it.
    SetLastError(static_cast<DWORD>(result));
    return result == ERROR_SUCCESS;
}

bool RemoveEventSource() {
    char key[kSourceKeyCapacity];
    SourceKey(key);
    const LONG result = RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
    SetLastError(static_cast<DWORD>(result));
    // A missing key counts as success, so a removal can be repeated.
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

void OpenEventSource() {
    eventSource = RegisterEventSourceA(nullptr, serviceName);
}

void CloseEventSource() {
    if (eventSource != nullptr) {
        DeregisterEventSource(eventSource);
        eventSource = nullptr;
    }
}

void ReportServiceEvent(DWORD id, const char* first, const char* second, const char* third) {
    if (eventSource == nullptr) {
        return;
    }
    const char* strings[] = {first, second, third};
    WORD count = 0;
    // Counting ends at the first null: with first given and second null, count is 1 and third is
    // ignored even if set.
    while (count < 3 && strings[count] != nullptr) {
        ++count;
    }
    // The severity in a message's two top bits: 1 information, 2 warning, 3 error.
    const DWORD severity = id >> 30;
    // An id of 0xC0000005 gives 3, an error; 0x80000005 gives 2, a warning. Severity 0 is reported
    // as information, like 1.
    const WORD type = severity == 3   ? EVENTLOG_ERROR_TYPE
                      : severity == 2 ? EVENTLOG_WARNING_TYPE
                                      : EVENTLOG_INFORMATION_TYPE;
    ReportEventA(eventSource, type, 0, id, nullptr, count, 0, strings, nullptr);
}

}  // namespace service
