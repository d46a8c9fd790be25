#include "service/fresh_event.h"

namespace service {

HANDLE CreateFreshEvent(const char* name) {
    // Only a name that exists already sets the error of a successful call.
    SetLastError(0);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name);
    if (event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(event);
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    return event;
}

}  // namespace service
