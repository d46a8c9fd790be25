// Start, and every card's service at once, for an installer and for an operator of several cards: each
// service named Tevgate<comPort> that install made, stopped, started again or removed with the single
// service's commands (service_install.h).
#pragma once

namespace service {

// Each prints what it did for each service, or why it failed; the program's exit status, 1 when any
// service failed.
// Starts the service this program names and waits until it is RUNNING (net start may return while it
// is still starting).
int Start();
// Notes the services that run, then stops every card's service and waits until each is STOPPED.
int StopAll();
// Starts again the services that the last StopAll found running and waits until each runs; forgets
// them once all run.
int StartAgain();
// Stops and removes every card's service.
int RemoveAll();

}  // namespace service
