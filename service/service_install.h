// Install, stop and remove: the service Tevgate<comPort> in the service manager, with the command line
// that runs the host, its account, its description and its recovery.
#pragma once

namespace service {

// Each prints what it did or why it failed; the program's exit status.
int Install();
// Stops the service and waits until it is STOPPED (net stop may return while it is still stopping).
int Stop();
int Remove();

}  // namespace service
