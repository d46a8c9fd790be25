// The host's stop event for the gateway, and its companion, are named events that the host itself
// makes: a program that had made one of the names first could set it, stopping the gateway or saying
// that it watches, so such a name is refused. A header of its own, so that a Windows unit test can hand
// it a name that exists already.
#pragma once

#include <windows.h>

namespace service {

// A new manual-reset event, not set, under `name`; nullptr with the last error set when it cannot be
// made, ERROR_ALREADY_EXISTS when an event of that name exists already (the handle to it is closed).
HANDLE CreateFreshEvent(const char* name);

}  // namespace service
