#include "service/service_install.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/service_name.h"
#include "common/wire_protocol.h"
#include "platform/console.h"
#include "platform/sockets.h"
#include "service/service_events.h"
#include "service/service_list.h"
#include "service/service_log.h"
#include "service/service_names.h"
#include "service/service_state.h"

namespace service {

namespace {

// The least privilege that can open a COM port (any user may) and listen on a TCP port.
constexpr char kAccount[] = "NT AUTHORITY\\LocalService";
// How long remove waits for the service manager to delete a stopped service.
constexpr DWORD kDeleteWaitMs = 5000;

// %ProgramData%\Tevgate, where an operator finds the logs; the host's own folder without it. Found
// once, by install, which hands it to the service on its command line: a service's environment need
// not have the installer's ProgramData.
void FindLogFolder() {
    char programData[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("ProgramData", programData, sizeof programData);
    if (length > 0 && length < sizeof programData) {
        std::snprintf(logFolder, sizeof logFolder, "%s\\Tevgate", programData);
        CreateDirectoryA(logFolder, nullptr);
        return;
    }
    char ownFolder[MAX_PATH];
    if (FindOwnFolder(ownFolder)) {
        ownFolder[std::strlen(ownFolder) - 1] = '\0';
        std::snprintf(logFolder, sizeof logFolder, "%s", ownFolder);
    }
}

// The services entry a host's command line names ("... run <comPort> "<logFolder>" [<entry>]"): its
// last word when that follows the log folder's closing quote, else the built-in one.
void EntryOfCommandLine(const char* commandLine, char (&entry)[kMaxEntryLength + 1]) {
    std::snprintf(entry, sizeof entry, "%s", wire::kServiceName);
    const char* lastQuote = std::strrchr(commandLine, '"');
    if (lastQuote == nullptr) {
        return;
    }
    const char* word = lastQuote + 1 + std::strspn(lastQuote + 1, " ");
    const std::size_t length = std::strcspn(word, " ");
    if (length > 0 && length <= kMaxEntryLength) {
        std::snprintf(entry, sizeof entry, "%.*s", static_cast<int>(length), word);
    }
}

// The TCP port of a services entry, as a number; 0 when the services database has no such entry.
unsigned PortOfEntry(const char* entry) {
    net::ServicePort port = 0;
    return net::LookupService(entry, wire::kProtocolName, &port) ? net::PortNumber(port) : 0;
}

// True when the two entries give the same port: the same name, or names whose ports are the same.
bool SamePort(const char* entry, const char* otherEntry) {
    const unsigned port = PortOfEntry(entry);
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, entry, -1, otherEntry, -1) == CSTR_EQUAL ||
           (port != 0 && port == PortOfEntry(otherEntry));
}

// What FindServiceOnSamePort looks for, and what it found.
struct SamePortSearch {
    const char* entry;
    char (&other)[256];
    char (&otherEntry)[kMaxEntryLength + 1];
    bool found;
};

// Ends the listing at a Tevgate service, other than the one named, whose entry gives the search's port.
bool CheckServicePort(SC_HANDLE, const ENUM_SERVICE_STATUS_PROCESSA& entry,
                      const QUERY_SERVICE_CONFIGA* config, void* context) {
    auto* search = static_cast<SamePortSearch*>(context);
    const char* name = entry.lpServiceName;
    const std::size_t prefix = std::size(kServicePrefix) - 1;
    const std::size_t length = std::strlen(name);
    if (length <= prefix ||
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name, static_cast<int>(prefix), kServicePrefix,
                       static_cast<int>(prefix)) != CSTR_EQUAL ||
        std::strspn(name + prefix, "0123456789") != length - prefix ||
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name, -1, serviceName, -1) == CSTR_EQUAL) {
        return true;
    }
    // A service whose configuration cannot be read is taken to use the built-in entry.
    std::snprintf(search->otherEntry, sizeof search->otherEntry, "%s", wire::kServiceName);
    if (config != nullptr) {
        EntryOfCommandLine(config->lpBinaryPathName, search->otherEntry);
    }
    if (SamePort(search->entry, search->otherEntry)) {
        std::snprintf(search->other, sizeof search->other, "%s", name);
        search->found = true;
        return false;
    }
    return true;
}

// Another Tevgate service already installed, other than the one named, whose gateway would listen on
// the port that `entry` gives; its name and its entry in `other` and `otherEntry`.
bool FindServiceOnSamePort(SC_HANDLE manager, const char* entry, char (&other)[256],
                           char (&otherEntry)[kMaxEntryLength + 1]) {
    SamePortSearch search{entry, other, otherEntry, false};
    return VisitServices(manager, CheckServicePort, &search) && search.found;
}

}  // namespace

int Install() {
    char folder[MAX_PATH];
    if (!FindOwnFolder(folder)) {
        PrintLastError("finding its own folder");
        return 1;
    }
    char binaryPath[2 * MAX_PATH + 32];
    FindLogFolder();
    std::snprintf(binaryPath, sizeof binaryPath, "\"%s%s.exe\" run %s \"%s\"%s%s", folder, kProgram,
                  portArgument, logFolder, servicesEntry[0] != '\0' ? " " : "", servicesEntry);
    const char* entry = servicesEntry[0] != '\0' ? servicesEntry : wire::kServiceName;
    SC_HANDLE manager = OpenSCManagerA(
        nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr) {
        PrintLastError("opening the service manager");
        return 1;
    }
    char other[256];
    char otherEntry[kMaxEntryLength + 1];
    net::NetStartup();
    const bool taken = FindServiceOnSamePort(manager, entry, other, otherEntry);
    // The gateway's own lookup of its entry, as its start makes it.
    net::ServicePort servicePort = 0;
    const bool listed = net::LookupService(entry, wire::kProtocolName, &servicePort);
    const int lookupError = listed ? 0 : net::NetLastError();
    const unsigned port = listed ? net::PortNumber(servicePort) : 0;
    net::NetCleanup();
    if (taken) {
        console::Print(
            "%s: %s not installed: %s is installed already on the port of the services entry %s, which "
            "%s would use too (every gateway listens on the port of its services entry); name another "
            "entry (%s install %s <servicesEntry>), or remove %s first\n",
            kProgram, serviceName, other, otherEntry, serviceName, kProgram, portArgument, other);
        CloseServiceHandle(manager);
        return 1;
    }
    // A gateway whose entry is missing could only end at its start, which stops the service: refused
    // as the gateway would refuse it, in its words.
    if (!listed) {
        char gatewayPath[MAX_PATH + sizeof kGateway];
        std::snprintf(gatewayPath, sizeof gatewayPath, "%s%s", folder, kGateway);
        console::Print("%s: %s not installed: " TEV_UNKNOWN_SERVICE_FORMAT "\n", kProgram, serviceName,
                       gatewayPath, entry, lookupError);
        CloseServiceHandle(manager);
        return 1;
    }
    char displayName[64];
    std::snprintf(displayName, sizeof displayName, "Tevgate gateway to the Oxvel card on %s", portName);
    SC_HANDLE service = CreateServiceA(manager, serviceName, displayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       binaryPath, nullptr, nullptr, nullptr, kAccount, "");
    if (service == nullptr) {
        PrintLastError("creating the service");
        CloseServiceHandle(manager);
        return 1;
    }
    char description[MAX_PATH + 128];
    std::snprintf(description, sizeof description,
                  "Serves the Oxvel card on %s to the network with %s. Log: %s\\%s.log", portName, kGateway,
                  logFolder, serviceName);
    SERVICE_DESCRIPTIONA describing{description};
    ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &describing);
    // Should the host itself fail, the service manager starts it again: after 1 s, each time.
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 1000}};
    SERVICE_FAILURE_ACTIONSA recovery{24 * 60 * 60, nullptr, nullptr, 3, restart};
    const bool recovers = ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &recovery) != 0;
    const DWORD recoveryError = GetLastError();
    // The host's events in the Application log, with their texts from its own message table.
    char messageFile[MAX_PATH + 16];
    std::snprintf(messageFile, sizeof messageFile, "%s%s.exe", folder, kProgram);
    const bool reports = AddEventSource(messageFile);
    const DWORD reportsError = GetLastError();
    console::Print("%s installed: the gateway on %s, started at boot as %s\n", serviceName, portName,
                   kAccount);
    if (servicesEntry[0] != '\0') {
        console::Print("  it listens on the port of the services entry %s (TCP port %u)\n", servicesEntry,
                       port);
    }
    if (!recovers) {
        SetLastError(recoveryError);
        PrintLastError("setting the recovery actions");
    }
    if (!reports) {
        SetLastError(reportsError);
        PrintLastError("registering the event source");
    }
    console::Print("  net start %s   starts it now; its log is %s\\%s.log\n", serviceName, logFolder,
                   serviceName);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
}

namespace {

// The service manager's name for a state, as sc query prints it.
const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_START_PENDING:
            return "START_PENDING";
        case SERVICE_STOP_PENDING:
            return "STOP_PENDING";
        case SERVICE_RUNNING:
            return "RUNNING";
        default:
            return "neither running nor stopped";
    }
}

bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
    DWORD size = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                                sizeof *status, &size) != 0;
}

// Asks the service to stop, unless it is stopping already, and waits until it has, up to kStopWaitMs:
// true once it is STOPPED, also when it was not running; false, with its message, when the service
// manager refuses or the service is still running after the wait.
bool StopAndWait(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    SERVICE_STATUS control{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &control)) {
        const DWORD error = GetLastError();
        // A service that is stopping already takes no further control (1061): it is waited for all the
        // same.
        const bool stopping = error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && QueryStatus(service, &status) &&
                              status.dwCurrentState == SERVICE_STOP_PENDING;
        if (error != ERROR_SERVICE_NOT_ACTIVE && !stopping) {
            SetLastError(error);
            PrintLastError("stopping the service");
            return false;
        }
    }
    const DWORD startedAt = GetTickCount();
    bool known = QueryStatus(service, &status);
    for (DWORD waited = 0; known && status.dwCurrentState != SERVICE_STOPPED && waited < kStopWaitMs;
         waited = GetTickCount() - startedAt) {
        Sleep(std::min<DWORD>(100, kStopWaitMs - waited));
        known = QueryStatus(service, &status);
    }
    if (!known) {
        PrintLastError("asking the service's state");
        return false;
    }
    if (status.dwCurrentState != SERVICE_STOPPED) {
        console::Print(
            "%s: %s has not stopped within %lu s: it is still %s, its host %s.exe (process %lu) and the "
            "gateway it runs are still running; its log says what they do\n",
            kProgram, serviceName, kStopWaitMs / 1000, StateName(status.dwCurrentState), kProgram,
            status.dwProcessId);
        return false;
    }
    return true;
}

// Opens the service manager and this program's service with `access`: false, with its message and
// nothing left open, when either cannot be opened.
bool OpenOwnService(DWORD access, SC_HANDLE* manager, SC_HANDLE* service) {
    *manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (*manager == nullptr) {
        PrintLastError("opening the service manager");
        return false;
    }
    *service = OpenServiceA(*manager, serviceName, access);
    if (*service == nullptr) {
        PrintLastError("opening the service");
        CloseServiceHandle(*manager);
        return false;
    }
    return true;
}

}  // namespace

int Stop() {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    if (!OpenOwnService(SERVICE_STOP | SERVICE_QUERY_STATUS, &manager, &service)) {
        return 1;
    }
    const bool stopped = StopAndWait(service);
    if (stopped) {
        console::Print("%s is stopped\n", serviceName);
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return stopped ? 0 : 1;
}

int Remove() {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    if (!OpenOwnService(SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | DELETE, &manager,
                        &service)) {
        return 1;
    }
    // A service deleted while it runs stays "marked for delete" (1072) until it stops, and an install
    // meanwhile fails: one that does not stop is left as it is.
    bool done = StopAndWait(service);
    if (done && !DeleteService(service)) {
        PrintLastError("removing the service");
        done = false;
    }
    if (done) {
        DeleteState(service);
    }
    CloseServiceHandle(service);
    // The service manager deletes it once no handle is left open to it, ours closed above.
    const DWORD deletedAt = GetTickCount();
    SC_HANDLE left = nullptr;
    for (DWORD waited = 0;
         done && (left = OpenServiceA(manager, serviceName, SERVICE_QUERY_STATUS)) != nullptr &&
         waited < kDeleteWaitMs;
         waited = GetTickCount() - deletedAt) {
        CloseServiceHandle(left);
        left = nullptr;
        Sleep(std::min<DWORD>(100, kDeleteWaitMs - waited));
    }
    if (left != nullptr) {
        CloseServiceHandle(left);
        console::Print(
            "%s: %s is marked for delete: another program holds it open (the Services console, say); it "
            "is gone once that is closed\n",
            kProgram, serviceName);
        done = false;
    } else if (done && GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        PrintLastError("seeing the service gone");
        done = false;
    }
    // Its events stay in the Application log; without the source Event Viewer no longer shows their text.
    if (done && !RemoveEventSource()) {
        PrintLastError("removing the event source");
        done = false;
    }
    if (done) {
        console::Print("%s stopped and removed\n", serviceName);
    }
    CloseServiceHandle(manager);
    return done ? 0 : 1;
}

}  // namespace service
