// How TevgateService tells a program that it runs it: TEVGATE_SERVICE_HOST names the service, whose
// log takes the program's output and whose event source takes its events. Seen by the Windows backend
// only, so that the console layer can ask without the gateway's dealings with the service coming in.
#pragma once

#include <cstdlib>

namespace win32 {

constexpr char kServiceHostVariable[] = "TEVGATE_SERVICE_HOST";

// The service that TevgateService runs this program for, or nullptr when it does not run it.
inline const char* ServiceHostName() {
    const char* named = std::getenv(kServiceHostVariable);
    return named != nullptr && named[0] != '\0' ? named : nullptr;
}

}  // namespace win32
