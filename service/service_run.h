// The host's run under the service manager: it reports RUNNING, runs Tevgate.exe in a job object that
// ends the gateway with the host, and starts it again after it ends, with a growing wait while runs end
// at their start.
#pragma once

namespace service {

// Hands the program's thread to the service manager until the service has stopped; the exit status.
int RunAsService();

}  // namespace service
