// Which services entry both programs look up for their TCP port.
//
// "Oxvellink" unless the environment variable TEVGATE_SERVICE names another entry: so one computer
// serves several cards, each gateway on the port of its own entry, and a client reaches each card by
// the name of its entry. An empty TEVGATE_SERVICE counts as unset.
#pragma once

namespace wire {

const char* ServiceName();
// True when ServiceName() is the built-in "Oxvellink".
bool IsBuiltInServiceName();

}  // namespace wire

// The gateway's refusal of a services entry that its lookup does not find, for the program's name as
// it was started, ServiceName() and the lookup's error number; shared with the units' check of an
// instance, which says why the gateway would refuse it before it is started.
#define TEV_UNKNOWN_SERVICE_FORMAT "%s: unknown service %s: error code is %d - check SERVICES file"
