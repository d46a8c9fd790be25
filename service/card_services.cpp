#include "service/card_services.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "service/service_install.h"
#include "service/service_list.h"
#include "service/service_names.h"
#include "service/service_state.h"

namespace service {

namespace {

// Where StopAll notes the services it found running, for StartAgain: a key of the program's own that
// no installer writes, so that the removal of the older programs during an upgrade leaves it. The
// installer also reads it: while it is there, an upgrade is under way (tevgate.wxs.in).
constexpr char kSettingsKey[] = "SOFTWARE\\Tevgate";
constexpr char kStartAgainValue[] = "StartAgain";
// The services' numbers, each behind a blank, or "none": never empty, so that the installer sees it.
constexpr char kNoService[] = "none";
constexpr std::size_t kPortListCapacity = port_number::kHighest * (kMaxPortLength + 1) + 1;
// As long as Windows Installer waits for a service it starts.
constexpr DWORD kStartWaitMs = 30000;

// Which COM ports have a service: cards[n] for Tevgate<n>; cards[0] stands for every other service.
using CardSet = bool[port_number::kHighest + 1];

// Marks a card service that install made (CardService) in the CardSet behind `context`.
bool MarkCardService(SC_HANDLE, const ENUM_SERVICE_STATUS_PROCESSA& entry,
                     const QUERY_SERVICE_CONFIGA* config, void* context) {
    char folder[MAX_PATH];
    if (config != nullptr) {
        (*static_cast<CardSet*>(
            context))[CardService(entry.lpServiceName, config->lpBinaryPathName, folder)] = true;
    }
    return true;
}

// Opens the service manager and lists the card services; false, with its message, when either fails.
bool ListCardServices(CardSet& cards) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr) {
        PrintLastError("opening the service manager");
        return false;
    }
    const bool listed = VisitServices(manager, MarkCardService, &cards);
    if (!listed) {
        PrintLastError("listing the services");
    }
    CloseServiceHandle(manager);
    return listed;
}

// Takes the number `port` as the program's COM port, as its command line would give it.
void TakeCard(unsigned port) {
    char number[kMaxPortLength + 1];
    std::snprintf(number, sizeof number, "%u", port);
    TakePort(number);
}

// The services StopAll noted, added to `cards`; nothing when none are noted.
void ReadNotedServices(CardSet& cards) {
    char list[kPortListCapacity] = "";
    DWORD size = sizeof list - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kSettingsKey, kStartAgainValue, RRF_RT_REG_SZ, nullptr, list,
                     &size) != ERROR_SUCCESS) {
        return;
    }
    for (const char* word = list + std::strspn(list, " "); *word != '\0'; word += std::strspn(word, " ")) {
        const std::size_t length = std::strcspn(word, " ");
        char number[kMaxPortLength + 1];
        if (length < sizeof number) {
            std::snprintf(number, sizeof number, "%.*s", static_cast<int>(length), word);
            if (port_number::NamesComPort(number)) {
                cards[std::strtoul(number, nullptr, 10)] = true;
            }
        }
        word += length;
    }
}

// Notes `cards` for StartAgain; false, with its message, when the registry refuses.
bool NoteServices(const CardSet& cards) {
    char list[kPortListCapacity] = "";
    std::size_t length = 0;
    for (unsigned port = 1; port <= port_number::kHighest; ++port) {
        if (cards[port]) {
            length +=
                static_cast<std::size_t>(std::snprintf(list + length, sizeof list - length, " %u", port));
        }
    }
    if (length == 0) {
        length = static_cast<std::size_t>(std::snprintf(list, sizeof list, "%s", kNoService));
    }
    HKEY key = nullptr;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS) {
        result = RegSetValueExA(key, kStartAgainValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(list),
                                static_cast<DWORD>(length + 1));
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(result));
        PrintLastError("noting the services that run");
        return false;
    }
    return true;
}

// Forgets the noted services, and the program's key with them.
void ForgetNotedServices() {
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kSettingsKey, kStartAgainValue);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSettingsKey);
}

// The state of the service this program names; 0 when it cannot be queried.
DWORD StateOfService(SC_HANDLE manager) {
    SERVICE_STATUS status{};
    SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        return 0;
    }
    const DWORD state = QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
    CloseServiceHandle(service);
    return state;
}

// Starts the service this program names and waits until it runs: 0 once it does, 1 with its message.
int StartAndWait(SC_HANDLE manager) {
    char what[kNameCapacity + 16];
    std::snprintf(what, sizeof what, "starting %s", serviceName);
    SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_START | SERVICE_QUERY_STATUS);
    if (service == nullptr ||
        (!StartServiceA(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)) {
        PrintLastError(what);
        if (service != nullptr) {
            CloseServiceHandle(service);
        }
        return 1;
    }
    SERVICE_STATUS status{};
    const DWORD startedAt = GetTickCount();
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_START_PENDING &&
           GetTickCount() - startedAt < kStartWaitMs) {
        Sleep(100);
    }
    CloseServiceHandle(service);
    if (status.dwCurrentState != SERVICE_RUNNING) {
        console::Print("%s: %s is not running after its start: its state is %lu (4 RUNNING)\n", kProgram,
                       serviceName, status.dwCurrentState);
        return 1;
    }
    console::Print("%s is running\n", serviceName);
    return 0;
}

}  // namespace

int Start() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        PrintLastError("opening the service manager");
        return 1;
    }
    const int result = StartAndWait(manager);
    CloseServiceHandle(manager);
    return result;
}

int StopAll() {
    CardSet cards{};
    if (!ListCardServices(cards)) {
        return 1;
    }
    // Noted before any stop, with those noted by a stop before that nothing started again: a stop
    // that fails half-way still leaves every service that ran to be started again.
    CardSet running{};
    ReadNotedServices(running);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    bool any = false;
    for (unsigned port = 1; port <= port_number::kHighest; ++port) {
        if (cards[port]) {
            any = true;
            TakeCard(port);
            const DWORD state = manager != nullptr ? StateOfService(manager) : 0;
            running[port] =
                running[port] || (state != 0 && state != SERVICE_STOPPED && state != SERVICE_STOP_PENDING);
        }
    }
    if (manager != nullptr) {
        CloseServiceHandle(manager);
    }
    if (!any) {
        console::Print("%s: no card's service is installed\n", kProgram);
        return 0;
    }
    int result = NoteServices(running) ? 0 : 1;
    for (unsigned port = 1; port <= port_number::kHighest; ++port) {
        if (cards[port]) {
            TakeCard(port);
            result |= Stop();
        }
    }
    return result;
}

int StartAgain() {
    CardSet noted{};
    ReadNotedServices(noted);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        PrintLastError("opening the service manager");
        return 1;
    }
    int result = 0;
    bool any = false;
    for (unsigned port = 1; port <= port_number::kHighest; ++port) {
        if (noted[port]) {
            any = true;
            TakeCard(port);
            result |= StartAndWait(manager);
        }
    }
    CloseServiceHandle(manager);
    if (!any) {
        console::Print("%s: no service to start again: none was running at the last \"stop all\"\n",
                       kProgram);
    }
    // Kept while any would not start, for another try.
    if (result == 0) {
        ForgetNotedServices();
    }
    return result;
}

int RemoveAll() {
    CardSet cards{};
    if (!ListCardServices(cards)) {
        return 1;
    }
    int result = 0;
    bool any = false;
    for (unsigned port = 1; port <= port_number::kHighest; ++port) {
        if (cards[port]) {
            any = true;
            TakeCard(port);
            result |= Remove();
        }
    }
    if (!any) {
        console::Print("%s: no card's service is installed\n", kProgram);
    }
    // No service is left to start again.
    if (result == 0) {
        ForgetNotedServices();
    }
    return result;
}

}  // namespace service
