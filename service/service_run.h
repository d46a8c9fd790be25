// The host's run under the service manager: it runs Tevgate.exe in a job object that ends the gateway
// with the host, reports RUNNING once the gateway listens, and starts it again after it ends, with a
// growing wait while runs end at their start, or stops the service when the gateway cannot serve.
#pragma once

namespace service {

// Hands the program's thread to the service manager until the service has stopped; the exit status.
int RunAsService();

}  // namespace service
