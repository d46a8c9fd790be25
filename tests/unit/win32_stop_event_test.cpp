// The service host's stop event for the gateway and the gateway's watch of it: the host refuses a name
// that another program made first, and a stop that comes while the gateway pauses ends the pause at
// once. Run under Wine; each check prints its name before it runs, so that a hang names it, and a
// wrong answer prints what it saw and fails.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "platform/lifecycle.h"
#include "service/fresh_event.h"

namespace {

struct FreshCase {
    const char* what;
    // Whether another program made an event of the name first.
    bool madeFirst;
};

constexpr FreshCase kFreshCases[] = {
    {"a fresh name is taken", false},
    {"an event another program made first is refused", true},
};

int wrong = 0;

void Check(bool holds, const char* what) {
    if (!holds) {
        std::printf("  wrong: %s\n", what);
        ++wrong;
    }
}

void CheckFreshEvent(const FreshCase& c, int index) {
    std::printf("%s\n", c.what);
    char name[64];
    std::snprintf(name, sizeof name, "TevgateTest.fresh.%lu.%d", GetCurrentProcessId(), index);
    const HANDLE first = c.madeFirst ? CreateEventA(nullptr, TRUE, FALSE, name) : nullptr;
    Check(!c.madeFirst || first != nullptr, "the other program's event was made");
    const HANDLE made = service::CreateFreshEvent(name);
    const DWORD error = GetLastError();
    if (c.madeFirst) {
        Check(made == nullptr && error == ERROR_ALREADY_EXISTS, "the name was refused: ERROR_ALREADY_EXISTS");
        CloseHandle(first);
    } else {
        Check(made != nullptr && WaitForSingleObject(made, 0) == WAIT_TIMEOUT,
              "a new event, not set, was made");
    }
    if (made != nullptr) {
        CloseHandle(made);
    }
}

DWORD WINAPI SetAfterAWhile(void* event) {
    Sleep(100);
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

DWORD PauseTakes(long milliseconds) {
    const DWORD startedAt = GetTickCount();
    lifecycle::PauseUnlessStopped(milliseconds);
    return GetTickCount() - startedAt;
}

// The gateway's side, as under the host: the host's two events, their name in the gateway's
// environment, the gateway watching; a pause lasts its time until the host sets the stop event.
void CheckStopEndsPause() {
    std::printf("a stop during a pause ends it at once\n");
    char name[64];
    char watchedName[sizeof name + sizeof lifecycle::kWatchedSuffix];
    std::snprintf(name, sizeof name, "TevgateTest.stop.%lu", GetCurrentProcessId());
    std::snprintf(watchedName, sizeof watchedName, "%s%s", name, lifecycle::kWatchedSuffix);
    const HANDLE stop = service::CreateFreshEvent(name);
    const HANDLE watched = service::CreateFreshEvent(watchedName);
    char variable[sizeof lifecycle::kStopEventVariable + sizeof name];
    std::snprintf(variable, sizeof variable, "%s=%s", lifecycle::kStopEventVariable, name);
    // The C runtime's copy of the environment, which the gateway reads.
    Check(stop != nullptr && watched != nullptr && _putenv(variable) == 0, "the host's events were made");
    lifecycle::WatchForStop();
    Check(WaitForSingleObject(watched, 0) == WAIT_OBJECT_0, "the gateway says that it watches");

    const DWORD unstopped = PauseTakes(300);
    std::printf("  a pause of 300 ms without a stop took %lu ms\n", unstopped);
    Check(unstopped >= 250 && !lifecycle::StopRequested(), "a pause without a stop lasts its time");

    const HANDLE setter = CreateThread(nullptr, 0, SetAfterAWhile, stop, 0, nullptr);
    const DWORD stopped = PauseTakes(5000);
    std::printf("  a pause of 5000 ms with a stop after 100 ms took %lu ms\n", stopped);
    Check(stopped >= 50 && stopped <= 1500 && lifecycle::StopRequested(), "the stop ended the pause");
    // A pause once the stop has come ends at once.
    Check(PauseTakes(5000) <= 500, "a pause after the stop ends at once");
    if (setter != nullptr) {
        WaitForSingleObject(setter, INFINITE);
        CloseHandle(setter);
    }
}

}  // namespace

int main() {
    // Each name leaves at once, also into a pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    for (int i = 0; i < static_cast<int>(std::size(kFreshCases)); ++i) {
        CheckFreshEvent(kFreshCases[i], i);
    }
    CheckStopEndsPause();
    std::printf("%d checks wrong\n", wrong);
    return wrong == 0 ? 0 : 1;
}
