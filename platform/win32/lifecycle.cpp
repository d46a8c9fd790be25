// Stop requests from the console (Ctrl-C, Ctrl-Break) and from a service host's event; the state
// told as events in the Application log under the service host's source. Windows hands no listener
// over and has no notify socket.
//
// The host's stop event is a named one that the gateway opens by the name the host passes: a handle
// number would stop the gateway on whatever object that number is in the gateway, an event of its own
// among them, and the system cannot tell an event's maker from its handle. The host makes the name
// hard to guess and refuses one that exists already, so no other program holds an event by that name
// before it; a name that opens no event is ignored with a line saying so.
//
// The system runs a console handler, and a wait's callback, on a thread of its own. While the gateway
// waits for a client, that thread closes the listening socket, which ends the blocking accept (or the
// select of a wait with an end) at once;
// while an exchange is served it only sets the request, which the gateway reads once the exchange is
// over. A listener closed here is closed again at the gateway's shutdown, which then fails harmlessly:
// no socket is made in between that could take its number.
#include "platform/lifecycle.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/win32/gathered_output.h"
#include "platform/win32/service_host_variable.h"
#include "platform/win32/service_messages.h"

namespace lifecycle {
namespace {

// The longest event name the system takes, with the companion's suffix.
constexpr std::size_t kEventNameCapacity = MAX_PATH;

volatile LONG stopRequests = 0;
// 1 while the gateway waits in accept on `waitingListener`.
volatile LONG waitingForClient = 0;
net::SocketHandle waitingListener = net::kInvalidSocket;
HANDLE stopWait = nullptr;
// Set with the first stop request, so that a pause ends at once.
HANDLE stopRequestSet = nullptr;
// The state the last event told, so that a refresh of the figures alone tells nothing.
bool stateTold = false;
GatewayState toldState = GatewayState::kServing;

// True for the first request; a later one is for the caller to end the process.
bool RequestStop() {
    if (InterlockedIncrement(&stopRequests) != 1) {
        return false;
    }
    if (stopRequestSet != nullptr) {
        SetEvent(stopRequestSet);
    }
    if (InterlockedCompareExchange(&waitingForClient, 0, 1) == 1) {
        net::CloseSocket(waitingListener);
    }
    return true;
}

BOOL WINAPI OnConsoleControl(DWORD control) {
    if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    // FALSE hands a second request to the system's own handler, which ends the process at once.
    return RequestStop() ? TRUE : FALSE;
}

VOID CALLBACK OnStopEvent(void*, BOOLEAN) {
    RequestStop();
}

}  // namespace

void WatchForStop() {
    stopRequestSet = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    const char* named = std::getenv(kStopEventVariable);
    if (named == nullptr || named[0] == '\0') {
        return;
    }
    // The host's stop event and its companion, which the gateway sets once it watches the first.
    char watchedName[kEventNameCapacity];
    HANDLE stopEvent = nullptr;
    HANDLE watched = nullptr;
    DWORD error = ERROR_INVALID_NAME;
    if (std::strlen(named) + std::strlen(kWatchedSuffix) < sizeof watchedName) {
        std::snprintf(watchedName, sizeof watchedName, "%s%s", named, kWatchedSuffix);
        stopEvent = OpenEventA(SYNCHRONIZE, FALSE, named);
        error = GetLastError();
        watched = stopEvent != nullptr ? OpenEventA(EVENT_MODIFY_STATE, FALSE, watchedName) : nullptr;
        error = watched != nullptr ? 0 : stopEvent != nullptr ? GetLastError() : error;
    }
    if (watched == nullptr) {
        console::PrintToStdout(console::Priority::kWarning,
                               "%s names no stop event of the service host (error %lu): ignored, only Ctrl-C "
                               "or Ctrl-Break stops the gateway\n",
                               kStopEventVariable, error);
        if (stopEvent != nullptr) {
            CloseHandle(stopEvent);
        }
        return;
    }
    // A host whose gateway does not say it watches ends it at once on a stop: without the callback the
    // stop would wait out the host's whole grace and then cut the exchange all the same.
    if (!RegisterWaitForSingleObject(&stopWait, stopEvent, OnStopEvent, nullptr, INFINITE,
                                     WT_EXECUTEONLYONCE) ||
        !SetEvent(watched)) {
        console::PrintToStdout(console::Priority::kError,
                               "the service host's stop event cannot be watched (error %lu): a stop of the "
                               "service ends the gateway at once\n",
                               GetLastError());
    }
    CloseHandle(watched);
}

bool StopRequested() {
    return InterlockedCompareExchange(&stopRequests, 0, 0) != 0;
}

// The port is opened for synchronous transfers, so it gives nothing that a wait could watch beside the
// listener: WaitCommEvent would block the one thread on it, and an overlapped wait needs a handle opened
// for one. The card's state looks at the port itself instead, every DeviceCheckPeriodMs.
net::SocketHandle AcceptUnlessStopped(net::SocketHandle listener, long waitMs, serial::DeviceHandle,
                                      bool* noClient) {
    *noClient = false;
    waitingListener = listener;
    InterlockedExchange(&waitingForClient, 1);
    if (StopRequested()) {
        InterlockedExchange(&waitingForClient, 0);
        return net::kInvalidSocket;
    }
    // Only a wait that must end is a select of its own: under Wine each costs two more server round
    // trips. A stop that closes the listener meanwhile ends it too, and the accept then fails.
    if (waitMs >= 0 && net::WaitReadable(listener, waitMs) == 0) {
        // Unless the stop's thread took the wait meanwhile to close the listener: that is a stop.
        *noClient = InterlockedExchange(&waitingForClient, 0) == 1;
        return net::kInvalidSocket;
    }
    const net::SocketHandle connection = net::Accept(listener);
    InterlockedExchange(&waitingForClient, 0);
    return connection;
}

// Often enough that a card gone is noticed within a second; under Wine each look costs a wait's select.
long DeviceCheckPeriodMs() {
    return 500;
}

void PauseUnlessStopped(long milliseconds) {
    console::WriteGathered();
    // Without its event only the wait is left: a stop that comes meanwhile is seen when it is over.
    if (stopRequestSet == nullptr) {
        Sleep(static_cast<DWORD>(milliseconds));
    } else {
        WaitForSingleObject(stopRequestSet, static_cast<DWORD>(milliseconds));
    }
}

HandedListener TakeHandedListener() {
    return {Handing::kNone, net::kInvalidSocket, 0};
}

bool UnderServiceManager() {
    return win32::ServiceHostName() != nullptr;
}

bool StatusLineShown() {
    return false;
}

// One line per change of state in the gateway's output, which the host logs, and the same text as an
// event under the event source of the service that TEVGATE_SERVICE_HOST names. A gateway that cannot
// serve ends, and the host reports that end: at most one event a restart, none at its longest wait,
// which an event of each such gateway's own would undo.
void NotifyState(GatewayState state, const char* status) {
    const char* source = win32::ServiceHostName();
    if (source == nullptr || (stateTold && state == toldState)) {
        return;
    }
    stateTold = true;
    toldState = state;
    if (state == GatewayState::kNotServing) {
        console::PrintToStdout(console::Priority::kError, "%s\n", status);
        return;
    }
    const bool withoutCard = state == GatewayState::kWithoutCard;
    console::PrintToStdout(withoutCard ? console::Priority::kWarning : console::Priority::kInfo, "%s\n",
                           status);
    // The line is in the log before its event, and before the event log's service is waited for.
    console::WriteGathered();
    const DWORD id = withoutCard ? kNoticeWarning : kNoticeInformation;
    const WORD type = withoutCard ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE;
    const HANDLE eventSource = RegisterEventSourceA(nullptr, source);
    const char* strings[] = {status};
    if (eventSource == nullptr || !ReportEventA(eventSource, type, 0, id, nullptr, 1, 0, strings, nullptr)) {
        console::PrintToStdout(console::Priority::kWarning,
                               "the state cannot be reported in the Application log under %s (error %lu): "
                               "it is in the service's log only\n",
                               source, GetLastError());
    }
    if (eventSource != nullptr) {
        DeregisterEventSource(eventSource);
    }
}

// The service has no status line that a notice during the exchange could bring up to date, and the
// stop's thread would have to share the line and the event with the gateway's own: the stop is told
// once the exchange is over, as the gateway ends.
void HoldStopNotice(const char*) {}

void ReleaseStopNotice() {}

}  // namespace lifecycle
