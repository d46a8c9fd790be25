// What every part of TevgateService shares: its names, the COM port it serves, its own folder, and the
// system's text for a failed Win32 call.
#pragma once

#include <windows.h>

#include <cstddef>
#include <iterator>

#include "common/port_number.h"
#include "gateway/exchange_time.h"
#include "platform/serial_device.h"

namespace service {

constexpr char kProgram[] = "TevgateService";
constexpr char kServicePrefix[] = "Tevgate";
constexpr char kGateway[] = "Tevgate.exe";

// A COM port's number, as the gateway's service instances are named on every platform.
constexpr std::size_t kMaxPortLength = port_number::kMaxLength;
constexpr std::size_t kNameCapacity = std::size(kServicePrefix) + kMaxPortLength;
constexpr std::size_t kPortNameCapacity = std::size(serial::kComPrefix) + kMaxPortLength;
// The longest system text for an error number that is kept; a longer one is cut.
constexpr std::size_t kSystemTextCapacity = 512;

// How long stop and remove wait for the service to stop, and the hint the host gives while it stops:
// the longest exchange, which a stop lets finish, and 5 s for the gateway's shutdown and the host's own
// end after it (service_run.cpp's stop grace lies between the two): 27,980 ms.
constexpr DWORD kStopWaitMs = static_cast<DWORD>(gateway::kLongestExchangeMs) + 5000;

// Tevgate<comPort>, <comPort> and COM<comPort>, set once from the command line.
extern char serviceName[kNameCapacity];
extern char portArgument[kMaxPortLength + 1];
// The services entry the gateway listens on when it is not the built-in one (TEVGATE_SERVICE); empty
// for the built-in one.
constexpr std::size_t kMaxEntryLength = 63;
extern char servicesEntry[kMaxEntryLength + 1];
extern char portName[kPortNameCapacity];

// Takes the COM port's number from the command line; false, with its message, when it is none
// (port_number::NamesComPort).
bool TakePort(const char* argument);
// Takes a services entry's name from the command line: a word of letters, digits, '-', '_' and '.',
// as a services file holds it; false, with its message, when it is none.
bool TakeServicesEntry(const char* argument);
// The folder this program was started from, with its closing backslash.
bool FindOwnFolder(char (&folder)[MAX_PATH]);
// The system's text for an error number, without the line break it ends in; empty when it has none.
void FindSystemText(DWORD error, char (&text)[kSystemTextCapacity]);
// Prints "TevgateService: <what> failed: error N - text" for the last error.
void PrintLastError(const char* what);

}  // namespace service
