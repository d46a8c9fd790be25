// What the card's state (gateway/card.cpp) deals with, for its unit tests, linked in place of the real
// ones: a serial link whose opens succeed or fail as the test says and whose device goes and comes back
// when the test says, the device layer's names (every "COMn" maps to /dev/fake/COMn), a clock that moves
// only when the test moves it, and a service manager that keeps every notice with the time it came, the
// stop's notice that it holds, and whether its wait for a client watches the port.
#pragma once

#include <string>
#include <vector>

#include "platform/lifecycle.h"

namespace fake_card_surroundings {

struct Notice {
    long long at;
    lifecycle::GatewayState state;
    std::string status;
};

// The clock at 0, every open succeeding, the port open and its device there, a wait that watches the
// port, no stop, no notice and no try yet.
void Reset();
// From now on every open fails with `message` (a link's message, with its line end); `lasts`: for a
// reason that lasts as long as the run.
void FailOpens(const char* message, bool lasts);
// From now on every open succeeds.
void SucceedOpens();
// Whether the link finds the port open (serial_link::PortOpen), as a transfer leaves it: closed when it
// found the device gone, open when it found it there or opened it again.
void KeepPortOpen(bool open);
// The port's device goes, and serial_link::ClosePortIfGone finds it so; it comes back, and the next
// serial_link::ReopenComPort opens it.
void UnplugDevice();
void PlugDeviceBack();
// How often the card must look at the port itself (lifecycle::DeviceCheckPeriodMs): below 0 where the
// wait for a client watches it, as on Linux.
void SetDeviceCheckPeriod(long milliseconds);
void AdvanceClock(long long milliseconds);
// From now on a stop is requested (lifecycle::StopRequested).
void RequestStop();
// When the link was asked to try the open again (serial_link::RetryOpenComPort).
const std::vector<long long>& Retries();
// When the port was looked at (serial_link::ClosePortIfGone), and opened again without a greeting
// (serial_link::ReopenComPort).
const std::vector<long long>& Checks();
const std::vector<long long>& Reopens();
const std::vector<Notice>& Notices();
// The status that a stop would send at once (lifecycle::HoldStopNotice); empty when none is held.
const std::string& HeldStopNotice();

}  // namespace fake_card_surroundings
