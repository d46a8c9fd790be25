// instance-names: the names of a Tevgate@ instance as the gateway takes them, for the units' check
// (packaging/instance-check), so that the check refuses exactly what the gateway could not serve and
// says it in the gateway's words.
//
// Usage: instance-names GATEWAY INSTANCE   (GATEWAY: the gateway's path, as it names itself)
// The instance must be a COM port's number, and the services entry the gateway looks up
// (wire::ServiceName()) one that its lookup finds. Prints the entry's TCP port and its name, as
// "5025 Oxvellink", and exits 0; else prints why the start is refused, one line, and exits 1. Names
// are printed as data. Its line goes to standard output at info: the check prints it again, at the
// priority it chooses.
#include <cstdio>

#include "common/port_number.h"
#include "common/service_name.h"
#include "common/wire_protocol.h"
#include "platform/console.h"
#include "platform/sockets.h"

int main(int argc, char* argv[]) {
    console::WriteOutputAsItHappens();
    if (argc != 3) {
        console::PrintToStderr(console::Priority::kError, "Usage: instance-names GATEWAY INSTANCE\n");
        return 2;
    }
    const char* gateway = argv[1];
    const char* instance = argv[2];
    int status = 1;
    if (!port_number::NamesComPort(instance)) {
        console::Print("Tevgate@%s not started: " TEV_NO_COM_PORT_FORMAT "\n", instance, instance,
                       port_number::kHighest);
        status = 0;
    }
    // The gateway's own lookup: on Linux the socket library it starts first needs nothing started.
    net::ServicePort port = 0;
    if (status == 1 && !net::LookupService(wire::ServiceName(), wire::kProtocolName, &port)) {
        const int error = net::NetLastError();
        console::Print(TEV_UNKNOWN_SERVICE_FORMAT "\n", gateway, wire::ServiceName(), error);
        status = 0;
    }
    if (status == 1) {
        console::Print("%u %s\n", net::PortNumber(port), wire::ServiceName());
    }
    return status == 1 ? 0 : 1;
}
