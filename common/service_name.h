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
