// TevgateService: keeps Tevgate.exe serving a card as a Windows service.
//
// `TevgateService install <comPort>` registers the service Tevgate<comPort>, started at boot under the
// least privileged account that can open a COM port and listen, and restarted by the service manager
// should the host itself fail; `TevgateService remove <comPort>` stops and removes it. Started by the
// service manager (`run <comPort> <logFolder>`, the command line install registers), the host reports
// RUNNING, then runs `Tevgate.exe <comPort>` from its own folder in a job object that ends the gateway
// with the host, however the host ends, and starts it again after it ends: after one second, and after
// a wait that doubles up to a minute while runs keep ending within ten seconds of their start. The
// gateway's standard output and standard error, and the host's own lines, go to one log per service,
// each line behind the local time to the millisecond, rotated by size. The host never opens the port.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/console.h"

namespace {

constexpr char kProgram[] = "TevgateService";
constexpr char kServicePrefix[] = "Tevgate";
constexpr char kGateway[] = "Tevgate.exe";
// The least privilege that can open a COM port (any user may) and listen on a TCP port.
constexpr char kAccount[] = "NT AUTHORITY\\LocalService";

// A COM port's number: digits only, as a service name and a file name take them.
constexpr std::size_t kMaxPortLength = 10;
constexpr std::size_t kNameCapacity = std::size(kServicePrefix) + kMaxPortLength;

constexpr DWORD kFirstWaitMs = 1000;
constexpr DWORD kLongestWaitMs = 60000;
// A run shorter than this ended at its start: an adapter that is not there, a missing services entry.
constexpr DWORD kShortRunMs = 10000;
// How long remove waits for the service to stop, and the hint the host gives while it stops.
constexpr DWORD kStopWaitMs = 15000;

// The log is rotated when it has grown to this size; this many older logs are kept.
constexpr DWORD kLogRotateBytes = 1024 * 1024;
constexpr int kOldLogs = 3;

char serviceName[kNameCapacity];
char portArgument[kMaxPortLength + 1];

SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS serviceStatus{};
// Set by the control handler, on the dispatcher's thread; the host's own thread sees it and ends.
HANDLE stopRequested = nullptr;
// Ends the gateway whenever the host ends: the system closes the handle with the process.
HANDLE gatewayJob = nullptr;
// The gateway that runs, for a stop to end should it be outside the job; the lock keeps the handle
// from being closed while the control handler uses it.
CRITICAL_SECTION gatewayLock;
HANDLE gatewayProcess = nullptr;

HANDLE logFile = INVALID_HANDLE_VALUE;
char logFolder[MAX_PATH];
bool logAtLineStart = true;

void PrintUsage() {
    console::Print("%s: keeps Tevgate.exe serving the Oxvel card as a Windows service\n", kProgram);
    console::Print("Usage: %s install <comPort>   register the service Tevgate<comPort>, started at boot\n",
                   kProgram);
    console::Print("       %s remove <comPort>    stop and remove it\n", kProgram);
    console::Print("Run both from an elevated command prompt. RUNNING.txt says more.\n");
}

// Prints "TevgateService: <what> failed: error N - text" for the last error.
void PrintToStdout(const char* what) {
    const DWORD error = GetLastError();
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length != 0 && text != nullptr) {
        console::Print("%s: %s failed: error %lu - %s", kProgram, what, error, text);
        LocalFree(text);
    } else {
        console::Print("%s: %s failed: error %lu\n", kProgram, what, error);
    }
    if (error == ERROR_ACCESS_DENIED) {
        console::Print("%s: run it from an elevated command prompt (Run as administrator)\n", kProgram);
    }
}

bool TakePort(const char* argument) {
    const std::size_t length = std::strlen(argument);
    if (length == 0 || length > kMaxPortLength || std::strspn(argument, "0123456789") != length) {
        console::Print("%s: the COM port is its number, 1 to %zu digits: %s\n", kProgram, kMaxPortLength,
                       argument);
        return false;
    }
    std::memcpy(portArgument, argument, length + 1);
    std::snprintf(serviceName, sizeof serviceName, "%s%s", kServicePrefix, portArgument);
    return true;
}

// The folder this program was started from, with its closing backslash.
bool FindOwnFolder(char (&folder)[MAX_PATH]) {
    const DWORD length = GetModuleFileNameA(nullptr, folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    char* lastSlash = std::strrchr(folder, '\\');
    if (lastSlash == nullptr) {
        return false;
    }
    lastSlash[1] = '\0';
    return true;
}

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

// The log's path: generation 0 is the current log, 1 to kOldLogs the older ones.
void LogPath(int generation, char (&path)[MAX_PATH]) {
    if (generation == 0) {
        std::snprintf(path, sizeof path, "%s\\%s.log", logFolder, serviceName);
    } else {
        std::snprintf(path, sizeof path, "%s\\%s.%d.log", logFolder, serviceName, generation);
    }
}

void OpenLog() {
    char path[MAX_PATH];
    LogPath(0, path);
    // Appended to whoever else writes or reads it, and renamed while a reader has it open.
    logFile = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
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

// The longest piece the log takes in one write: a read of the gateway's output behind its time.
constexpr std::size_t kStampLength = sizeof "2026-12-23 17:20:30.712 " - 1;
constexpr std::size_t kOutputPiece = 4096;

// Writes what the gateway or the host wrote as it came, each line behind the local time, each piece in
// one write.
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

// One line of the host's own, with the program's name in front.
__attribute__((format(printf, 1, 2))) void LogLine(const char* format, ...) {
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

void ReportStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
    serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    serviceStatus.dwCurrentState = state;
    serviceStatus.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    serviceStatus.dwWin32ExitCode = exitCode;
    serviceStatus.dwWaitHint = waitHint;
    ++serviceStatus.dwCheckPoint;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
        serviceStatus.dwCheckPoint = 0;
    }
    SetServiceStatus(statusHandle, &serviceStatus);
}

// On the dispatcher's thread: a stop or the system's shutdown ends the gateway at once; the host's
// thread then finds the gateway gone and the stop requested, and reports STOPPED.
DWORD WINAPI HandleControl(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitMs);
        SetEvent(stopRequested);
        TerminateJobObject(gatewayJob, ERROR_PROCESS_ABORTED);
        EnterCriticalSection(&gatewayLock);
        if (gatewayProcess != nullptr) {
            TerminateProcess(gatewayProcess, ERROR_PROCESS_ABORTED);
        }
        LeaveCriticalSection(&gatewayLock);
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

bool StopIsRequested() {
    return WaitForSingleObject(stopRequested, 0) == WAIT_OBJECT_0;
}

// Runs the gateway once, its output into the log, until it ends; its exit status, or false when it
// could not be started.
bool RunGatewayOnce(DWORD* exitStatus) {
    char commandLine[MAX_PATH + 32];
    char folder[MAX_PATH];
    if (!FindOwnFolder(folder)) {
        LogLine("cannot find its own folder: error %lu", GetLastError());
        return false;
    }
    std::snprintf(commandLine, sizeof commandLine, "\"%s%s\" %s", folder, kGateway, portArgument);

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE outputRead = nullptr;
    HANDLE outputWrite = nullptr;
    if (!CreatePipe(&outputRead, &outputWrite, &inherited, 0)) {
        LogLine("cannot make the gateway's output pipe: error %lu", GetLastError());
        return false;
    }
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = outputWrite;
    startup.hStdError = outputWrite;
    PROCESS_INFORMATION gateway{};
    // Suspended until it is in the job, so that no moment of it runs outside.
    const BOOL started =
        CreateProcessA(nullptr, commandLine, nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                       nullptr, folder, &startup, &gateway);
    CloseHandle(outputWrite);
    if (!started) {
        LogLine("cannot start %s: error %lu", commandLine, GetLastError());
        CloseHandle(outputRead);
        return false;
    }
    if (!AssignProcessToJobObject(gatewayJob, gateway.hProcess)) {
        LogLine("cannot put the gateway in its job: error %lu; a stop ends it, the host's own end does not",
                GetLastError());
    }
    EnterCriticalSection(&gatewayLock);
    gatewayProcess = gateway.hProcess;
    LeaveCriticalSection(&gatewayLock);
    LogLine("started %s (process %lu)", commandLine, gateway.dwProcessId);
    ResumeThread(gateway.hThread);
    CloseHandle(gateway.hThread);
    // A stop that came before the gateway could be ended by it.
    if (StopIsRequested()) {
        TerminateProcess(gateway.hProcess, ERROR_PROCESS_ABORTED);
    }

    // Until the gateway, the only writer, has ended.
    char output[kOutputPiece];
    DWORD count = 0;
    while (ReadFile(outputRead, output, sizeof output, &count, nullptr) && count > 0) {
        Log(output, count);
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

void WINAPI ServiceMain(DWORD, char**) {
    statusHandle = RegisterServiceCtrlHandlerExA(serviceName, HandleControl, nullptr);
    if (statusHandle == nullptr) {
        return;
    }
    stopRequested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&gatewayLock);
    gatewayJob = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(gatewayJob, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    ReportStatus(SERVICE_RUNNING, NO_ERROR, 0);

    CreateDirectoryA(logFolder, nullptr);
    OpenLog();
    LogLine("%s is running: it serves COM%s with %s", serviceName, portArgument, kGateway);
    DWORD waitMs = kFirstWaitMs;
    while (!StopIsRequested()) {
        const DWORD startedAt = GetTickCount();
        DWORD exitStatus = 0;
        const bool ran = RunGatewayOnce(&exitStatus);
        if (StopIsRequested()) {
            break;
        }
        // Runs that end at their start wait longer each time; a run that lasted starts the count anew.
        const bool shortRun = !ran || GetTickCount() - startedAt < kShortRunMs;
        if (!shortRun) {
            waitMs = kFirstWaitMs;
        }
        if (ran) {
            LogLine("%s ended with status %ld; starting it again in %lu ms", kGateway,
                    static_cast<long>(exitStatus), waitMs);
        } else {
            LogLine("starting it again in %lu ms", waitMs);
        }
        if (WaitForSingleObject(stopRequested, waitMs) == WAIT_OBJECT_0) {
            break;
        }
        if (shortRun) {
            waitMs = waitMs >= kLongestWaitMs / 2 ? kLongestWaitMs : waitMs * 2;
        }
    }
    LogLine("%s stopped", serviceName);
    CloseHandle(logFile);
    ReportStatus(SERVICE_STOPPED, NO_ERROR, 0);
}

// Another Tevgate service already installed, other than the one named; its name in `other`.
bool FindOtherService(SC_HANDLE manager, char (&other)[256]) {
    // Large enough for a few hundred services a call; more are fetched in further calls.
    alignas(ENUM_SERVICE_STATUSA) static char entries[64 * 1024];
    DWORD resume = 0;
    for (;;) {
        DWORD needed = 0;
        DWORD count = 0;
        const BOOL done = EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL,
                                              reinterpret_cast<ENUM_SERVICE_STATUSA*>(entries),
                                              sizeof entries, &needed, &count, &resume);
        if (!done && GetLastError() != ERROR_MORE_DATA) {
            return false;
        }
        const auto* found = reinterpret_cast<const ENUM_SERVICE_STATUSA*>(entries);
        for (DWORD i = 0; i < count; ++i) {
            const char* name = found[i].lpServiceName;
            const std::size_t prefix = std::size(kServicePrefix) - 1;
            const std::size_t length = std::strlen(name);
            if (length > prefix &&
                CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name, static_cast<int>(prefix),
                               kServicePrefix, static_cast<int>(prefix)) == CSTR_EQUAL &&
                std::strspn(name + prefix, "0123456789") == length - prefix &&
                CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name, -1, serviceName, -1) != CSTR_EQUAL) {
                std::snprintf(other, sizeof other, "%s", name);
                return true;
            }
        }
        if (done) {
            return false;
        }
    }
}

int Install() {
    char folder[MAX_PATH];
    if (!FindOwnFolder(folder)) {
        PrintToStdout("finding its own folder");
        return 1;
    }
    char binaryPath[2 * MAX_PATH + 32];
    FindLogFolder();
    std::snprintf(binaryPath, sizeof binaryPath, "\"%s%s.exe\" run %s \"%s\"", folder, kProgram, portArgument,
                  logFolder);
    SC_HANDLE manager = OpenSCManagerA(
        nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr) {
        PrintToStdout("opening the service manager");
        return 1;
    }
    char other[256];
    if (FindOtherService(manager, other)) {
        console::Print(
            "%s: %s not installed: %s is installed already, and one computer serves one card "
            "(every gateway listens on the port of the one Oxvellink services entry); "
            "remove it first\n",
            kProgram, serviceName, other);
        CloseServiceHandle(manager);
        return 1;
    }
    char displayName[64];
    std::snprintf(displayName, sizeof displayName, "Tevgate gateway to the Oxvel card on COM%s",
                  portArgument);
    SC_HANDLE service = CreateServiceA(manager, serviceName, displayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       binaryPath, nullptr, nullptr, nullptr, kAccount, "");
    if (service == nullptr) {
        PrintToStdout("creating the service");
        CloseServiceHandle(manager);
        return 1;
    }
    char description[MAX_PATH + 128];
    std::snprintf(description, sizeof description,
                  "Serves the Oxvel card on COM%s to the network with %s. Log: %s\\%s.log", portArgument,
                  kGateway, logFolder, serviceName);
    SERVICE_DESCRIPTIONA describing{description};
    ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &describing);
    // Should the host itself fail, the service manager starts it again: after 1 s, each time.
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 1000}};
    SERVICE_FAILURE_ACTIONSA recovery{24 * 60 * 60, nullptr, nullptr, 3, restart};
    const bool recovers = ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &recovery) != 0;
    console::Print("%s installed: the gateway on COM%s, started at boot as %s\n", serviceName, portArgument,
                   kAccount);
    if (!recovers) {
        PrintToStdout("setting the recovery actions");
    }
    console::Print("  net start %s   starts it now; its log is %s\\%s.log\n", serviceName, logFolder,
                   serviceName);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
}

int Remove() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        PrintToStdout("opening the service manager");
        return 1;
    }
    SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (service == nullptr) {
        PrintToStdout("opening the service");
        CloseServiceHandle(manager);
        return 1;
    }
    SERVICE_STATUS status{};
    if (ControlService(service, SERVICE_CONTROL_STOP, &status) ||
        GetLastError() == ERROR_SERVICE_NOT_ACTIVE) {
        const DWORD startedAt = GetTickCount();
        while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
               GetTickCount() - startedAt < kStopWaitMs) {
            Sleep(100);
        }
    }
    int result = 0;
    if (DeleteService(service)) {
        console::Print("%s stopped and removed\n", serviceName);
    } else {
        PrintToStdout("removing the service");
        result = 1;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}

int RunAsService() {
    SERVICE_TABLE_ENTRYA services[] = {{serviceName, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(services)) {
        PrintToStdout("connecting to the service manager (the service manager starts it; see install)");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    console::WriteOutputAsItHappens();
    if (argc == 4 && std::strcmp(argv[1], "run") == 0 && TakePort(argv[2]) &&
        std::strlen(argv[3]) < sizeof logFolder) {
        std::memcpy(logFolder, argv[3], std::strlen(argv[3]) + 1);
        return RunAsService();
    }
    if (argc != 3 || !TakePort(argv[2])) {
        PrintUsage();
        return 1;
    }
    if (std::strcmp(argv[1], "install") == 0) {
        return Install();
    }
    if (std::strcmp(argv[1], "remove") == 0) {
        return Remove();
    }
    PrintUsage();
    return 1;
}
