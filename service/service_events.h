// The service's events in the Application log, under an event source of the service's own name, whose
// texts are the message table built into this program (platform/win32/service_messages.mc). Install
// registers the source, remove deletes it; the host reports through it while it runs.
#pragma once

#include <windows.h>

namespace service {

// The registry key of the source, with the program's path as its message file; false, with the last
// error set, when it cannot be made or deleted. Removing a source that is not there succeeds.
bool AddEventSource(const char* messageFile);
bool RemoveEventSource();

void OpenEventSource();
void CloseEventSource();
// Reports the event `id` of the message table with up to three insertion strings (%1 to %3), as an
// error, a warning or information, as the message table's severity for it says.
void ReportServiceEvent(DWORD id, const char* first = nullptr, const char* second = nullptr,
                        const char* third = nullptr);

}  // namespace service
