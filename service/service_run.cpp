#include "service/service_run.h"

#include <windows.h>
// After windows.h, which it needs: RtlGenRandom, the system's random bytes.
#include <ntsecapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/service_name.h"
#include "common/wire_protocol.h"
#include "platform/lifecycle.h"
#include "platform/sockets.h"
#include "platform/win32/service_host_variable.h"
#include "platform/win32/service_messages.h"
#include "service/fresh_event.h"
#include "service/service_events.h"
#include "service/service_log.h"
#include "service/service_names.h"
#include "service/service_state.h"

namespace service {

namespace {

constexpr DWORD kFirstWaitMs = 1000;
constexpr DWORD kLongestWaitMs = 60000;
// A run shorter than this ended at its start: a port that is bound, say (a gateway serves on without
// its card).
constexpr DWORD kShortRunMs = 10000;
// The service is RUNNING once its gateway listens (it says so by setting the stop event's companion,
// which it does right after it listens and watches the stop event); until then START_PENDING. Under
// Wine 8 StartService, and so `net start`, returns at the service's first report, START_PENDING
// included, and gives up after about 10 s without one; Windows' `net start` waits while the
// checkpoint grows. So the first report waits for the gateway's listening up to kFirstReportMs, which
// covers a start with a card that answers its greeting: a connect made once `net start` has returned
// is accepted on both. A slower start is START_PENDING, a checkpoint every kCheckPointMs within the
// wait hint, until the gateway listens.
constexpr DWORD kFirstReportMs = 1000;
constexpr DWORD kCheckPointMs = 1000;
constexpr DWORD kStartWaitHintMs = 3 * kCheckPointMs;
// Runs in a row that ended before they listened after which the host gives up: before the service was
// ever RUNNING, whatever ended them; later, only a port another program holds. The waits between
// them are the restarts' (1, 2, 4 and 8 s).
constexpr DWORD kStartTries = 5;
// The service's own exit codes, with ERROR_SERVICE_SPECIFIC_ERROR, for a gateway that cannot serve
// however often it is started: `sc query` shows them as SERVICE_EXIT_CODE.
constexpr DWORD kEntryMissing = 1;
constexpr DWORD kPortHeld = 2;
constexpr DWORD kNeverServed = 3;
// The most a read of the gateway's output takes.
constexpr std::size_t kOutputPiece = 4096;
// How long a stop lets the gateway finish the exchange in flight and end: the longest exchange (the
// client's whole request limit, the longest command's write and the reply's read, each tried twice), and
// a second for its shutdown (its last line and event, the port and the listener closed, its process's
// end): 23,980 ms.
constexpr DWORD kGatewayShutdownMs = 1000;
constexpr DWORD kStopGraceMs = static_cast<DWORD>(gateway::kLongestExchangeMs) + kGatewayShutdownMs;
// After the grace the host ends the gateway, writes its last line and event and reports STOPPED: all
// within the wait hint it gave for the stop, which `TevgateService stop` and `remove` wait too.
constexpr DWORD kHostEndMs = 3000;
static_assert(kStopGraceMs + kHostEndMs <= kStopWaitMs,
              "the stop's wait must cover the grace and the host's end");
// Why the gateway could not be started: the host's line for it, without its name in front.
constexpr std::size_t kFailureCapacity = 2 * MAX_PATH + kSystemTextCapacity;

// The project's tests only: the DWORD value TimeDivisor in the service's Parameters key divides the
// host's four times above (the waits between starts, the short run and the stop's grace), so that a
// test sees the minute's wait in a second. Absent, or 0, it is 1; above kMostTimeDivisor it is that:
// the shortest wait between starts stays 16 ms, and the grace is never below kLeastStopGraceMs, so
// that no setting makes the host start the gateway in a spin or cut every exchange a stop meets.
constexpr char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters";
constexpr char kTimeDivisorValue[] = "TimeDivisor";
constexpr DWORD kMostTimeDivisor = 60;
constexpr DWORD kLeastStopGraceMs = 1000;
DWORD timeDivisor = 1;

// One of the host's times under the test's divisor: at least 1 ms.
DWORD Divided(DWORD milliseconds) {
    return std::max<DWORD>(1, milliseconds / timeDivisor);
}

SERVICE_STATUS_HANDLE statusHandle = nullptr;
// The status last reported, under its lock: the host's thread, the control handler and the start's
// callbacks report it.
CRITICAL_SECTION statusLock;
SERVICE_STATUS serviceStatus{};
// The start's checkpoints, and the wait that reports RUNNING once the gateway listens.
HANDLE startTimer = nullptr;
HANDLE listeningWait = nullptr;
// Set by the control handler, on the dispatcher's thread; the host's own thread sees it and ends.
HANDLE stopRequested = nullptr;
// Set by a stop for the gateway, which opens it by the name in TEVGATE_STOP_EVENT: it finishes the
// exchange in flight, if any, and ends. Its companion is set by the gateway once it watches it; a
// gateway that has not set it (still starting, or unable to watch) is ended at once by a stop.
HANDLE gatewayStop = nullptr;
HANDLE gatewayWatches = nullptr;
HANDLE stopTimer = nullptr;
// Ends the gateway whenever the host ends: the system closes the handle with the process. Null when
// it could not be made; the gateway then outlives a host that fails.
HANDLE gatewayJob = nullptr;
// The gateway that runs, for a stop to end should it be outside the job; the lock keeps the handle
// from being closed while the control handler uses it.
CRITICAL_SECTION gatewayLock;
HANDLE gatewayProcess = nullptr;

// The log's path, which the events name, and whether restarts are reported (see ReportRestart).
char logPath[MAX_PATH];
bool restartsQuiet = false;
bool jobFailureReported = false;

// The order in which a service's states follow each other: 0 before the first report.
int StateOrder(DWORD state) {
    switch (state) {
        case SERVICE_START_PENDING:
            return 1;
        case SERVICE_RUNNING:
            return 2;
        case SERVICE_STOP_PENDING:
            return 3;
        case SERVICE_STOPPED:
            return 4;
        default:
            return 0;
    }
}

// Reports `state`, a pending one with its next checkpoint, unless the service is past it already: a
// start's checkpoint or its RUNNING that comes after the stop's report is dropped. A stop is taken
// while the service starts too. `specificExitCode`: STOPPED with one of the service's own codes.
void ReportStatus(DWORD state, DWORD waitHint, DWORD specificExitCode = 0) {
    EnterCriticalSection(&statusLock);
    if (StateOrder(state) >= StateOrder(serviceStatus.dwCurrentState)) {
        serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        serviceStatus.dwCurrentState = state;
        serviceStatus.dwControlsAccepted = state == SERVICE_START_PENDING || state == SERVICE_RUNNING
                                               ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                                               : 0;
        serviceStatus.dwWin32ExitCode = specificExitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
        serviceStatus.dwServiceSpecificExitCode = specificExitCode;
        serviceStatus.dwWaitHint = waitHint;
        ++serviceStatus.dwCheckPoint;
        if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
            serviceStatus.dwCheckPoint = 0;
        }
        SetServiceStatus(statusHandle, &serviceStatus);
    }
    LeaveCriticalSection(&statusLock);
}

VOID CALLBACK OnStartCheckPoint(void*, BOOLEAN) {
    ReportStatus(SERVICE_START_PENDING, kStartWaitHintMs);
}

// The timer of the checkpoints was made before the gateway was started, so it is there to end: no
// checkpoint follows RUNNING. Its callback, should it run now, is not waited for (a null event).
VOID CALLBACK OnGatewayListening(void*, BOOLEAN) {
    ReportStatus(SERVICE_RUNNING, 0);
    if (startTimer != nullptr) {
        DeleteTimerQueueTimer(nullptr, startTimer, nullptr);
        startTimer = nullptr;
    }
}

// The gateway is the only process of its job: ending it ends the job's work, in the job or not.
void EndGatewayNow() {
    EnterCriticalSection(&gatewayLock);
    if (gatewayProcess != nullptr) {
        TerminateProcess(gatewayProcess, ERROR_PROCESS_ABORTED);
    }
    LeaveCriticalSection(&gatewayLock);
}

VOID CALLBACK OnStopGraceOver(void*, BOOLEAN) {
    EndGatewayNow();
}

// On the dispatcher's thread: a stop or the system's shutdown has the gateway finish the exchange in
// flight and end, or ends it when it has not within the grace; the host's thread then finds the
// gateway gone and the stop requested, and reports STOPPED.
DWORD WINAPI HandleControl(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        ReportStatus(SERVICE_STOP_PENDING, kStopWaitMs);
        SetEvent(stopRequested);
        // Without the event, a gateway that watches it, or the timer that bounds the wait, the gateway
        // is ended at once.
        if (gatewayStop == nullptr || !SetEvent(gatewayStop) ||
            WaitForSingleObject(gatewayWatches, 0) != WAIT_OBJECT_0 ||
            (stopTimer == nullptr &&
             !CreateTimerQueueTimer(&stopTimer, nullptr, OnStopGraceOver, nullptr,
                                    std::max(kLeastStopGraceMs, Divided(kStopGraceMs)), 0,
                                    WT_EXECUTEONLYONCE))) {
            EndGatewayNow();
        }
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// What the gateway finds in its environment: the service it runs for, the name of the stop event it
// watches and, for a services entry of its own, the entry's name. The error when the events cannot be
// made, and a stop then ends the gateway at once; 0 otherwise.
DWORD PrepareGatewayEnvironment() {
    SetEnvironmentVariableA(win32::kServiceHostVariable, serviceName);
    if (servicesEntry[0] != '\0') {
        SetEnvironmentVariableA("TEVGATE_SERVICE", servicesEntry);
    }
    // A name no other program can have made first: the service, the host's process and 64 random bits.
    unsigned long long nonce = 0;
    if (!RtlGenRandom(&nonce, sizeof nonce)) {
        return GetLastError();
    }
    char name[96];
    char watchesName[sizeof name + sizeof lifecycle::kWatchedSuffix];
    std::snprintf(name, sizeof name, "%s.stop.%lu.%016llx", serviceName, GetCurrentProcessId(), nonce);
    std::snprintf(watchesName, sizeof watchesName, "%s%s", name, lifecycle::kWatchedSuffix);
    HANDLE made[2] = {};
    const char* names[2] = {name, watchesName};
    DWORD error = 0;
    for (int i = 0; i < 2 && error == 0; ++i) {
        made[i] = CreateFreshEvent(names[i]);
        error = made[i] == nullptr ? GetLastError() : 0;
    }
    if (error == 0 && !SetEnvironmentVariableA(lifecycle::kStopEventVariable, name)) {
        error = GetLastError();
    }
    if (error != 0) {
        for (HANDLE event : made) {
            if (event != nullptr) {
                CloseHandle(event);
            }
        }
        return error;
    }
    gatewayStop = made[0];
    gatewayWatches = made[1];
    return 0;
}

// The test's divisor of the host's times, when the service's Parameters key has one.
void ReadTimeDivisor() {
    char key[sizeof kParametersKey + kNameCapacity];
    std::snprintf(key, sizeof key, kParametersKey, serviceName);
    DWORD divisor = 0;
    DWORD size = sizeof divisor;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, key, kTimeDivisorValue, RRF_RT_REG_DWORD, nullptr, &divisor,
                     &size) == ERROR_SUCCESS &&
        divisor > 0) {
        timeDivisor = std::min(divisor, kMostTimeDivisor);
    }
}

bool StopIsRequested() {
    return WaitForSingleObject(stopRequested, 0) == WAIT_OBJECT_0;
}

// Logs why the gateway could not be started, and keeps it for the Application log.
TEV_PRINTF_FORMAT(2, 3) void TellStartFailure(char (&failure)[kFailureCapacity], const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(failure, sizeof failure, format, arguments);
    va_end(arguments);
    LogLine("%s", failure);
}

// A job that cannot hold the gateway: said once, in the log and as a warning event, for the run of the
// service.
void ReportJobFailure(const char* what, DWORD error) {
    if (jobFailureReported) {
        return;
    }
    jobFailureReported = true;
    char line[128];
    std::snprintf(line, sizeof line, "%s: error %lu; a stop ends it, the host's own end does not", what,
                  error);
    LogLine("%s", line);
    ReportServiceEvent(kNoticeWarning, line);
}

// Runs the gateway once, its output into the log, until it ends; its exit status, or false when it
// could not be started, with the reason in `failure`.
bool RunGatewayOnce(DWORD* exitStatus, char (&failure)[kFailureCapacity]) {
    char commandLine[MAX_PATH + 32];
    char folder[MAX_PATH];
    if (!FindOwnFolder(folder)) {
        TellStartFailure(failure, "cannot find its own folder: error %lu", GetLastError());
        return false;
    }
    std::snprintf(commandLine, sizeof commandLine, "\"%s%s\" %s", folder, kGateway, portArgument);

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE outputRead = nullptr;
    HANDLE outputWrite = nullptr;
    if (!CreatePipe(&outputRead, &outputWrite, &inherited, 0)) {
        TellStartFailure(failure, "cannot make the gateway's output pipe: error %lu", GetLastError());
        return false;
    }
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = outputWrite;
    startup.hStdError = outputWrite;
    PROCESS_INFORMATION gateway{};
    // This gateway says anew that it watches the stop event.
    if (gatewayWatches != nullptr) {
        ResetEvent(gatewayWatches);
    }
    NoteHostState(kNoteStarting, "");
    // Suspended until it is in the job, so that no moment of it runs outside.
    const BOOL started =
        CreateProcessA(nullptr, commandLine, nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                       nullptr, folder, &startup, &gateway);
    CloseHandle(outputWrite);
    if (!started) {
        TellStartFailure(failure, "cannot start %s: error %lu", commandLine, GetLastError());
        CloseHandle(outputRead);
        return false;
    }
    if (gatewayJob != nullptr && !AssignProcessToJobObject(gatewayJob, gateway.hProcess)) {
        ReportJobFailure("cannot put the gateway in its job", GetLastError());
    }
    EnterCriticalSection(&gatewayLock);
    gatewayProcess = gateway.hProcess;
    LeaveCriticalSection(&gatewayLock);
    LogLine("started %s (process %lu)", commandLine, gateway.dwProcessId);
    ResumeThread(gateway.hThread);
    CloseHandle(gateway.hThread);
    // A stop that came before the gateway could be ended by it: it serves no one yet.
    if (StopIsRequested()) {
        TerminateProcess(gateway.hProcess, ERROR_PROCESS_ABORTED);
    }

    // Until the gateway, the only writer, has ended.
    char output[kOutputPiece];
    DWORD count = 0;
    while (ReadFile(outputRead, output, sizeof output, &count, nullptr) && count > 0) {
        Log(output, count);
        TakeGatewayOutput(output, count);
    }
    CloseHandle(outputRead);
    WaitForSingleObject(gateway.hProcess, INFINITE);
    GetExitCodeProcess(gateway.hProcess, exitStatus);
    EnterCriticalSection(&gatewayLock);
    gatewayProcess = nullptr;
    LeaveCriticalSection(&gatewayLock);
    CloseHandle(gateway.hProcess);
    return true;
}

// One event per restart, for the gateway's end (`failure` null) or its failed start. Once the wait is
// at its longest, one event says so, and the next comes when a run has lasted: a gateway that cannot
// start for days does not fill the Application log.
void ReportRestart(const char* failure, long exitStatus, DWORD waitMs, bool atLongestWait) {
    if (restartsQuiet) {
        return;
    }
    char status[32];
    char wait[16];
    std::snprintf(wait, sizeof wait, "%lu", waitMs);
    if (atLongestWait) {
        restartsQuiet = true;
        if (failure == nullptr) {
            std::snprintf(status, sizeof status, "ended with status %ld", exitStatus);
        }
        ReportServiceEvent(kGatewayKeepsEnding, failure != nullptr ? failure : status, wait, logPath);
        return;
    }
    std::snprintf(status, sizeof status, "%ld", exitStatus);
    if (failure == nullptr) {
        ReportServiceEvent(kGatewayEnded, status, wait, logPath);
    } else {
        ReportServiceEvent(kGatewayNotStarted, failure, wait, logPath);
    }
}

// Why a gateway that ended before it listened cannot serve however often it is started again: one of
// the service's own exit codes, with the cause in `cause`; 0 while a restart may still cure it.
// `heldInARow`: the runs in a row, this one included, that ended as a lost bind does; `shortInARow`
// those that ended before they listened, whatever ended them.
DWORD CannotServe(bool ran, bool served, DWORD exitStatus, const char* failure, DWORD heldInARow,
                  DWORD shortInARow, char (&cause)[kFailureCapacity]) {
    const char* entry = servicesEntry[0] != '\0' ? servicesEntry : wire::kServiceName;
    char folder[MAX_PATH];
    // The gateway's own lookup, as its start makes it; its words when it finds nothing.
    net::NetStartup();
    net::ServicePort port = 0;
    const bool found = net::LookupService(entry, wire::kProtocolName, &port);
    const int lookupError = found ? 0 : net::NetLastError();
    net::NetCleanup();
    if (ran && !found && FindOwnFolder(folder)) {
        char gatewayPath[MAX_PATH + sizeof kGateway];
        std::snprintf(gatewayPath, sizeof gatewayPath, "%s%s", folder, kGateway);
        std::snprintf(cause, sizeof cause, TEV_UNKNOWN_SERVICE_FORMAT, gatewayPath, entry, lookupError);
        return kEntryMissing;
    }
    if (heldInARow >= kStartTries) {
        std::snprintf(cause, sizeof cause,
                      "another program holds TCP port %u of the %s service: %s could not bind it in %lu "
                      "starts in a row",
                      net::PortNumber(port), entry, kGateway, heldInARow);
        return kPortHeld;
    }
    if (!served && shortInARow >= kStartTries && ran) {
        std::snprintf(cause, sizeof cause,
                      "%s ended before it listened in %lu starts in a row, the last with status %ld",
                      kGateway, shortInARow, static_cast<long>(exitStatus));
        return kNeverServed;
    }
    if (!served && shortInARow >= kStartTries) {
        std::snprintf(cause, sizeof cause, "%s could not be started in %lu tries in a row, the last: %s",
                      kGateway, shortInARow, failure);
        return kNeverServed;
    }
    return 0;
}

void WINAPI ServiceMain(DWORD, char**) {
    InitializeCriticalSection(&statusLock);
    statusHandle = RegisterServiceCtrlHandlerExA(serviceName, HandleControl, nullptr);
    if (statusHandle == nullptr) {
        return;
    }
    stopRequested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&gatewayLock);
    gatewayJob = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // A job that would not end the gateway with the host is no use: none is kept.
    const DWORD jobError =
        gatewayJob == nullptr ? GetLastError()
        : SetInformationJobObject(gatewayJob, JobObjectExtendedLimitInformation, &limits, sizeof limits)
            ? 0
            : GetLastError();
    if (jobError != 0 && gatewayJob != nullptr) {
        CloseHandle(gatewayJob);
        gatewayJob = nullptr;
    }
    ReadTimeDivisor();
    const DWORD stopEventError = PrepareGatewayEnvironment();
    // Without the companion event nothing says when the gateway listens: RUNNING at once.
    if (gatewayWatches == nullptr ||
        !RegisterWaitForSingleObject(&listeningWait, gatewayWatches, OnGatewayListening, nullptr, INFINITE,
                                     WT_EXECUTEONLYONCE) ||
        !CreateTimerQueueTimer(&startTimer, nullptr, OnStartCheckPoint, nullptr, kFirstReportMs,
                               kCheckPointMs, WT_EXECUTEDEFAULT)) {
        ReportStatus(SERVICE_RUNNING, 0);
    }

    OpenEventSource();
    CreateDirectoryA(logFolder, nullptr);
    OpenLog();
    CurrentLogPath(logPath);
    LogLine("%s is running: it serves %s with %s", serviceName, portName, kGateway);
    ReportServiceEvent(kServiceStarted, serviceName, portName, logPath);
    if (servicesEntry[0] != '\0') {
        LogLine("the gateway listens on the port of the services entry %s", servicesEntry);
    }
    if (timeDivisor > 1) {
        LogLine("the test setting TimeDivisor divides its waits by %lu", timeDivisor);
    }
    if (stopEventError != 0) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "cannot hand the gateway its stop event: error %lu; a stop ends it at once",
                      stopEventError);
        LogLine("%s", line);
        ReportServiceEvent(kNoticeWarning, line);
    }
    if (jobError != 0) {
        ReportJobFailure("cannot make the gateway's job", jobError);
    }
    const DWORD firstWaitMs = Divided(kFirstWaitMs);
    const DWORD longestWaitMs = Divided(kLongestWaitMs);
    DWORD waitMs = firstWaitMs;
    // Whether a gateway has listened since the service started, and the runs in a row that ended
    // before they listened: all of them, and those that lost their bind.
    bool served = gatewayWatches == nullptr;
    DWORD shortInARow = 0;
    DWORD heldInARow = 0;
    DWORD cannotServe = 0;
    char cause[kFailureCapacity] = "";
    while (!StopIsRequested()) {
        const DWORD startedAt = GetTickCount();
        DWORD exitStatus = 0;
        char failure[kFailureCapacity] = "";
        const bool ran = RunGatewayOnce(&exitStatus, failure);
        if (StopIsRequested()) {
            break;
        }
        const bool listened =
            gatewayWatches == nullptr || WaitForSingleObject(gatewayWatches, 0) == WAIT_OBJECT_0;
        served = served || listened;
        shortInARow = listened ? 0 : shortInARow + 1;
        // The one end of the gateway with status 0 before it listens is a bind that failed.
        heldInARow = ran && !listened && exitStatus == 0 ? heldInARow + 1 : 0;
        cannotServe =
            listened ? 0 : CannotServe(ran, served, exitStatus, failure, heldInARow, shortInARow, cause);
        if (cannotServe != 0) {
            break;
        }
        // Runs that end at their start wait longer each time; a run that lasted starts the count anew.
        const bool shortRun = !ran || GetTickCount() - startedAt < Divided(kShortRunMs);
        if (!shortRun) {
            waitMs = firstWaitMs;
            restartsQuiet = false;
        }
        if (ran) {
            LogLine("%s ended with status %ld; starting it again in %lu ms", kGateway,
                    static_cast<long>(exitStatus), waitMs);
            char ended[64];
            std::snprintf(ended, sizeof ended, "%s ended with status %ld", kGateway,
                          static_cast<long>(exitStatus));
            NoteHostState(kNoteRestarting, ended);
        } else {
            LogLine("starting it again in %lu ms", waitMs);
            NoteHostState(kNoteRestarting, failure);
        }
        ReportRestart(ran ? nullptr : failure, static_cast<long>(exitStatus), waitMs,
                      shortRun && waitMs == longestWaitMs);
        if (WaitForSingleObject(stopRequested, waitMs) == WAIT_OBJECT_0) {
            break;
        }
        if (shortRun) {
            waitMs = waitMs >= longestWaitMs / 2 ? longestWaitMs : waitMs * 2;
        }
    }
    // The start's callbacks are over before the last report; once the wait's is, startTimer is read
    // after its last change.
    if (listeningWait != nullptr) {
        UnregisterWaitEx(listeningWait, INVALID_HANDLE_VALUE);
    }
    if (startTimer != nullptr) {
        DeleteTimerQueueTimer(nullptr, startTimer, INVALID_HANDLE_VALUE);
    }
    if (cannotServe != 0) {
        LogLine("%s stopped: %s", serviceName, cause);
        NoteHostState(kNoteEnded, cause);
        ReportServiceEvent(kServiceCannotServe, serviceName, cause, logPath);
    } else {
        LogLine("%s stopped", serviceName);
        NoteHostState(kNoteStopped, "");
        ReportServiceEvent(kServiceStopped, serviceName);
    }
    CloseLog();
    CloseEventSource();
    ReportStatus(SERVICE_STOPPED, 0, cannotServe);
}

}  // namespace

int RunAsService() {
    SERVICE_TABLE_ENTRYA services[] = {{serviceName, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(services)) {
        PrintLastError("connecting to the service manager (the service manager starts it; see install)");
        return 1;
    }
    return 0;
}

}  // namespace service
