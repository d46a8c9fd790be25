// `TevgateService status [--json]`: one row for each card service that install made, Tevgate<comPort>
// with this program's command line, in the order of the COM numbers: what the service manager says of
// it and what the gateway last told (its state record, service_state.h), in the columns and the JSON
// keys of the Linux tevgate-status.
#pragma once

namespace service {

// Prints the table, or the JSON array; the exit status of a monitoring plugin: 0 every service counted
// (set to start automatically, or not stopped) serving, 1 one waiting, gone or stopping, 2 one failed,
// or stopped while set to start automatically, 3 when the service manager cannot be asked.
int ShowStatus(bool json);

}  // namespace service
