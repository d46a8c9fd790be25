// The COM port's number that names a service instance: Tevgate@2 under systemd, TevgateService's
// Tevgate2 on Windows, both serving COM2. Windows numbers COM ports 1 to 256 (Device Manager offers no
// other), written in decimal without a leading zero; a name outside that names no port either platform
// can serve, and is refused before a gateway is started for it. A gateway started by hand takes its
// argument as it is ("COM" followed by it).
#pragma once

#include <cstddef>

namespace port_number {

constexpr unsigned kHighest = 256;
// The digits of kHighest.
constexpr std::size_t kMaxLength = 3;

// True when `text` is such a number.
bool NamesComPort(const char* text);

}  // namespace port_number

// The refusal of a name that is no such number, for the name and port_number::kHighest, behind the
// refusing program's own words.
#define TEV_NO_COM_PORT_FORMAT \
    "%s names no COM port: a port is its number, 1 to %u without a leading zero (2 for COM2)"
